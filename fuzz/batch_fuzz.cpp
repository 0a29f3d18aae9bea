// A payout file's check: batch::CheckFile over any bytes.
//
// Properties:
// - a refused file has its cause in both languages and nothing else filled;
// - a checked one is in one of the three encodings, holds at most the row
//   bound, its rows in line order after the header, its findings in line
//   order with a known code and words in both languages;
// - every row without an error holds what the order form sends: ids without
//   control characters, a well-formed amount above zero, a three-letter
//   currency; the totals are exactly those rows' amounts added by currency,
//   and the largest amount is the largest of them;
// - the rows' cells written back as CSV (every cell quoted) read back the same.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "batch/check.h"
#include "batch/fields.h"
#include "batch/money.h"
#include "fuzz_check.h"

namespace {

const std::set<std::string> kCodes = {"required",
                                      "amount",
                                      "currency",
                                      "length",
                                      "control",
                                      "columns",
                                      "quote",
                                      "duplicate_request_id",
                                      "journal_request_id",
                                      "same_receiver_amount"};

std::string quoted(const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        for (char c : cells[i]) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);
    // The journal "holds" every request id that ends in '7'.
    const batch::JournalHolds holds = [](const std::string&, const std::string& r) { return r.ends_with('7'); };
    const batch::Checked c = batch::CheckFile(bytes, {"M1", "P1"}, holds);

    if (c.refusal) {
        FUZZ_CHECK(!c.refusal_code.empty() && !c.refusal_zh.empty() && !c.refusal_en.empty());
        FUZZ_CHECK(*c.refusal == c.refusal_zh + " " + c.refusal_en);
        FUZZ_CHECK(c.rows.empty() && c.findings.empty() && c.columns.empty() && c.totals.empty());
        FUZZ_CHECK(c.encoding.empty());
        return 0;
    }
    FUZZ_CHECK(c.encoding == "UTF-8" || c.encoding == "UTF-8 with BOM" || c.encoding == "GB18030");
    FUZZ_CHECK(!c.rows.empty() && c.rows.size() <= batch::kMaxRows);
    FUZZ_CHECK(c.header_line >= 1 && !c.columns.empty());
    int last = c.header_line;
    for (const batch::Row& r : c.rows) {
        FUZZ_CHECK(r.line > last);
        last = r.line;
    }
    int previous = 0;
    for (const batch::Finding& f : c.findings) {
        FUZZ_CHECK(f.line >= previous && f.line >= c.header_line && f.line <= last);
        previous = f.line;
        FUZZ_CHECK(kCodes.count(f.code) == 1);
        FUZZ_CHECK(!f.zh.empty() && !f.en.empty());
    }

    const std::vector<int> bad = batch::LinesInError(c);
    std::map<std::string, std::pair<batch::Cents, std::size_t>> sums;
    batch::Cents largest = 0;
    for (const batch::Row& r : c.rows) {
        if (std::binary_search(bad.begin(), bad.end(), r.line)) continue;
        for (const std::string* id : {&r.merchant_id, &r.partner_id, &r.receiver_id, &r.request_id}) {
            FUZZ_CHECK(!batch::has_control(*id));
            FUZZ_CHECK(batch::form_length(*id) <= batch::kIdMaxLength);
        }
        FUZZ_CHECK(!r.receiver_id.empty() && !r.merchant_id.empty() && !r.partner_id.empty());
        FUZZ_CHECK(!batch::has_control(r.remark) && batch::form_length(r.remark) <= batch::kRemarkMaxLength);
        FUZZ_CHECK(batch::amount_well_formed(r.amount) && batch::amount_positive(r.amount));
        FUZZ_CHECK(batch::currency_well_formed(r.currency));
        FUZZ_CHECK(!r.request_id.ends_with('7'));
        const auto cents = batch::parse_cents(r.amount);
        FUZZ_CHECK(cents.has_value());
        auto& [sum, count] = sums[r.currency];
        sum += *cents;
        ++count;
        if (*cents > largest) largest = *cents;
    }
    FUZZ_CHECK(c.totals.size() == sums.size());
    for (const batch::CurrencyTotal& t : c.totals) {
        const auto it = sums.find(t.currency);
        FUZZ_CHECK(it != sums.end());
        FUZZ_CHECK(t.rows == it->second.second);
        FUZZ_CHECK(t.total == batch::format_cents(it->second.first));
        FUZZ_CHECK(t.capital.empty() == (t.currency != "CNY" || batch::capital_cny(t.total).empty()));
    }
    FUZZ_CHECK(c.largest_amount == (sums.empty() ? std::string() : batch::format_cents(largest)));

    std::string again = quoted(c.columns);
    for (const batch::Row& r : c.rows) again += quoted(r.cells);
    const batch::Checked back = batch::CheckFile(again, {"M1", "P1"}, holds);
    FUZZ_CHECK(!back.refusal);
    FUZZ_CHECK(back.columns == c.columns);
    FUZZ_CHECK(back.rows.size() == c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) FUZZ_CHECK(back.rows[i].cells == c.rows[i].cells);
    return 0;
}
