/*
 * Turns an uploaded payout file and the operator's confirmation into a run ready to be stored, or
 * into a refusal with a status and a reason in two languages. ConfirmRun checks the file again,
 * holds the dropped and acknowledged lines against its findings, then builds the rows while
 * summing cents per currency. The typed row count and totals are compared with those sums, and
 * missing request ids are made last, once the set of ids holds those the file brought. The run is
 * handed back to the caller, and the journal is only consulted here for known ids.
 */
#include "gomod/batch_confirm.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <set>

#include <openssl/evp.h>

#include "batch/check.h"
#include "models/record_json.h"
#include "platform/platform.h"
#include "text/ascii.h"

namespace gomod {

namespace {

bool has(const std::vector<int>& lines, int line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

Confirmed refuse(int status, std::string zh, std::string en) {
    Confirmed c;
    c.status = status;
    c.why_zh = std::move(zh);
    c.why_en = std::move(en);
    return c;
}

// A request id as the order page makes one (local date and time to the
// second), with eight random digits: ten thousand rows made in one second
// still differ, and each is checked against the run and the journal.
std::string new_request_id() {
    const std::tm t = platform::local_calendar(std::time(nullptr));
    unsigned char random[4] = {};
    platform::random_bytes(random, sizeof random);
    // The casts keep the top bytes from being shifted into an int's sign bit. Four bytes reach at
    // most 4294967295, and the remainder is below 100000000, so it fits the eight digits printed
    // below.
    const unsigned long n =
        ((unsigned long)random[0] << 24 | (unsigned long)random[1] << 16 | random[2] << 8 | random[3]) % 100000000ul;
    char buf[64];
    // Fourteen digits of time and eight of n, zero-padded so every id has the same length: 4 March
    // 2025, 05:06:07 with n = 42 gives 2025030405060700000042.
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%08lu", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, n);
    return buf;
}

// The SHA-256 of the file's bytes in lowercase hex; "" when it cannot be made.
std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, so the byte 0x3a comes out as "3a".
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 0xf];
    }
    return out;
}

// Whether a finding stands in the way: an error whose row is not dropped, a
// warning neither dropped nor acknowledged.
std::string unresolved(const batch::Finding& f, const Confirmation& c) {
    const std::string at = "line " + std::to_string(f.line) + (f.column.empty() ? "" : ", column " + f.column);
    // An error with no line of its own (0 or below) concerns no single row, so dropping rows
    // cannot clear it.
    if (!f.warning && (f.line <= 0 || !has(c.dropped, f.line))) return at + ": " + f.en;
    if (f.warning && !has(c.dropped, f.line) && !has(c.acknowledged, f.line))
        return at + ": " + f.en + " (a warning to acknowledge)";
    return "";
}

// Both maps are filled together, key for key, which is why totals_json may use rows.at without a
// check. Being ordered maps, they also fix the currency order the typed totals must follow.
struct Totals {
    std::map<std::string, std::int64_t> cents;  // by currency
    std::map<std::string, std::int64_t> rows;
};

std::string totals_json(const Totals& t) {
    std::string out = "[";
    for (const auto& [currency, cents] : t.cents) {
        if (out.size() > 1) out += ",";
        out += "{\"currency\":";
        models::append_json_string(out, currency);
        out += ",\"total\":\"" + journal::amount_of(cents) + "\",\"rows\":" + std::to_string(t.rows.at(currency)) + "}";
    }
    return out + "]";
}

// The totals above the threshold, in currency order, as they must be typed.
std::vector<std::string> large_totals(const Totals& t, std::int64_t threshold) {
    // Strictly above: with a threshold of 10000000 cents, a total of 100,000.00 is not asked for
    // and 100,000.01 is.
    std::vector<std::string> out;
    for (const auto& [currency, cents] : t.cents)
        if (cents > threshold) out.push_back(journal::amount_of(cents));
    return out;
}

// "100,000.01; 250.00": one total per currency above the threshold, in
// currency order, thousands separators and spaces allowed.
bool typed_totals_match(const std::string& typed, const std::vector<std::string>& wanted) {
    std::vector<std::int64_t> got;
    std::string plain;
    // Runs one step past the end so the last total is read without a closing ";". "100,000.01;
    // 250.00" becomes 10000001 and then 25000 cents.
    for (size_t i = 0; i <= typed.size(); ++i) {
        if (i < typed.size() && typed[i] != ';') {
            if (typed[i] != ' ' && typed[i] != ',') plain += typed[i];
            continue;
        }
        // Empty pieces are skipped, so a trailing or doubled ";" does no harm.
        if (plain.empty()) continue;
        auto cents = journal::cents_of(plain);
        if (!cents) return false;
        got.push_back(*cents);
        plain.clear();
    }
    // Compared position by position in cents: the right totals in another currency order do not
    // match.
    if (got.size() != wanted.size()) return false;
    for (size_t i = 0; i < wanted.size(); ++i)
        if (got[i] != *journal::cents_of(wanted[i])) return false;
    return true;
}

}  // namespace

// On false, out may still hold the entries read before the bad one, so use it only when the result
// is true.
bool ReadLines(std::string_view text, std::vector<int>& out) {
    out.clear();
    ascii::CommaList entries(text);
    for (std::string_view entry; entries.next(entry);) {
        if (entry.empty()) continue;
        int line = 0;
        auto r = std::from_chars(entry.data(), entry.data() + entry.size(), line);
        // The whole entry must be a number: "3x" stops before the x and is refused, as are a value
        // too big for an int and any line below 2.
        if (r.ec != std::errc() || r.ptr != entry.data() + entry.size() || line < 2) return false;
        out.push_back(line);
    }
    return true;
}

Confirmed ConfirmRun(const Settings& settings, const std::string& journal_path, std::string_view file,
                     const Confirmation& c) {
    // The callback can only answer yes or no, so a failed journal read is left here and looked at
    // as soon as the check returns. Until then the findings may rest on lookups that failed.
    base::Error read_err;
    auto journal_holds = [&](const std::string& merchant, const std::string& request) {
        return journal::RequestIdKnown(journal_path, merchant, request, read_err);
    };
    const batch::Checked checked = batch::CheckFile(file, {c.merchant_id, c.partner_id}, journal_holds);
    if (read_err) return refuse(500, "日志无法读取", "the journal could not be read: " + *read_err);
    if (checked.refusal) return refuse(400, checked.refusal_zh, checked.refusal_en);
    std::set<int> lines;
    for (const batch::Row& r : checked.rows) lines.insert(r.line);
    // A dropped line that matches no row would otherwise pass unnoticed, and the row the operator
    // meant would stay in the run.
    for (int line : c.dropped)
        if (!lines.count(line))
            return refuse(400, "删除的行不在文件中", "line " + std::to_string(line) + " is no row of the file");
    for (const batch::Finding& f : checked.findings)
        if (std::string why = unresolved(f, c); !why.empty())
            return refuse(409, "文件仍有未处理的问题，未创建批次", "the run was not made: " + why);

    Confirmed out;
    journal::NewRun& run = out.run;
    run.merchant_id = c.merchant_id;
    run.partner_id = c.partner_id;
    run.file_name = c.file_name;
    run.file_sha256 = sha256_hex(file);
    // Without it a second confirmation of the file could not be caught.
    if (run.file_sha256.empty()) return refuse(500, "无法计算文件摘要", "the file's SHA-256 could not be made");
    run.send_again = c.send_again;
    run.encoding = checked.encoding;
    run.columns = checked.columns;
    Totals totals;
    // Ids are unique per merchant, hence the merchant id in the key.
    std::set<std::string> ids;
    for (const batch::Row& r : checked.rows) {
        journal::RunRow row;
        row.line = r.line;
        row.merchant_id = r.merchant_id;
        row.partner_id = r.partner_id;
        row.receiver_id = r.receiver_id;
        row.amount = r.amount;
        row.currency = r.currency;
        row.remark = r.remark;
        row.request_id = r.request_id;
        row.cells = r.cells;
        // Dropped rows stay in the run under their own state, but their amounts are neither parsed
        // nor counted.
        row.state = has(c.dropped, r.line) ? "dropped" : "queued";
        if (row.state == "queued") {
            const std::optional<std::int64_t> cents = journal::cents_of(row.amount);
            if (!cents)
                return refuse(409, "金额无法读取",
                              "line " + std::to_string(r.line) + ": the amount " + row.amount + " cannot be read");
            totals.cents[row.currency] += *cents;
            ++totals.rows[row.currency];
        }
        // Dropped rows' ids are noted too, so a generated id cannot repeat one of them.
        if (!row.request_id.empty()) ids.insert(row.merchant_id + "\n" + row.request_id);
        run.rows.push_back(std::move(row));
    }
    std::int64_t to_send = 0;
    for (const auto& [currency, n] : totals.rows) to_send += n;
    if (to_send == 0) return refuse(409, "没有可发送的行", "no row is left to send");
    // Compared as text: for 1000 rows only "1000" passes, not "1,000" or "01000".
    if (ascii::trim(c.typed_rows) != std::to_string(to_send))
        return refuse(409, "输入的行数与要发送的行数不符", "the row count typed is not the number of rows to send");
    const std::optional<std::int64_t> threshold =
        journal::cents_of(settings.large_amount.value_or(kDefaultLargeAmount));
    // An unreadable threshold falls back to 10000000 cents, that is 100,000.00, so the check on
    // large totals still applies.
    const std::vector<std::string> large = large_totals(totals, threshold.value_or(10000000));
    if (!large.empty() && !typed_totals_match(c.typed_total, large))
        return refuse(409, "本批金额超过大额阈值：请输入与预览一致的总金额",
                      "above the large-amount threshold: type the total as the preview shows it");
    // The ids the file left out, made once here and kept with the row.
    for (journal::RunRow& row : run.rows) {
        if (!row.request_id.empty()) continue;
        // Tries until an id is new both to this run and to the journal. The set is asked first, so
        // the journal is read only for ids the run does not hold.
        for (;;) {
            std::string id = new_request_id();
            base::Error err;
            if (ids.count(row.merchant_id + "\n" + id) ||
                journal::RequestIdKnown(journal_path, row.merchant_id, id, err))
                continue;
            // A failed lookup must not count as "not known": the run is refused rather than given
            // an id that could not be checked.
            if (err) return refuse(500, "日志无法读取", "the journal could not be read: " + *err);
            // Noted at once, so the rows that follow cannot draw the same id.
            ids.insert(row.merchant_id + "\n" + id);
            row.request_id = std::move(id);
            break;
        }
    }
    run.totals_json = totals_json(totals);
    // A record of the settings at confirmation; BatchRuns::Send paces itself by the settings
    // passed to it, not by this text.
    run.settings_json = "{\"concurrency\":" + std::to_string(settings.batch_concurrency) +
                        ",\"rate\":" + std::to_string(settings.batch_rate) + ",\"large_amount\":\"" +
                        settings.large_amount.value_or(kDefaultLargeAmount) + "\"}";
    return out;
}

}  // namespace gomod
