#include "support/sample_run.h"

namespace support {

journal::NewRun SampleRun(int queued, const std::string& prefix, int first_id) {
    journal::NewRun run;
    run.merchant_id = "M1";
    run.partner_id = "P1";
    run.file_name = "pay.csv";
    run.encoding = "UTF-8";
    run.columns = {"receiverId", "amount"};
    for (int i = 1; i <= queued + 1; ++i) {
        journal::RunRow r;
        r.line = i + 1;
        r.merchant_id = "M1";
        r.partner_id = "P1";
        r.receiver_id = "RC" + std::to_string(i);
        r.amount = std::to_string(i) + ".50";
        r.currency = "CNY";
        r.request_id = prefix + std::to_string(first_id + i - 1);
        r.cells = {r.receiver_id, r.amount};
        r.state = i <= queued ? "queued" : "dropped";
        run.rows.push_back(r);
    }
    return run;
}

}  // namespace support
