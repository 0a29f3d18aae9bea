// The history's export: one line per journal row, in words an operator reads
// in a spreadsheet (bilingual headers, local time, one outcome).
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "gomod/history_writers.h"
#include "gomod/local_time.h"
#include "journal/outcome.h"
#include "utils/json/json_tree.h"

namespace gomod {

namespace {

// Why a row ended as it did, in words; "" for none.
std::string reason_words(const std::string& reason, const std::string& http_status) {
    using journal::Reason;
    // A reason this build does not know is exported as its raw code, so the cell still says
    // something.
    const std::optional<Reason> r = journal::from_string<Reason>(reason);
    if (!r) return reason;
    // Keep "nothing was sent" and "query it" apart when editing: the second marks rows whose
    // request may have reached the gateway, where ordering again could pay twice. There is no
    // default case, so a compiler can warn when a new Reason lacks its words.
    switch (*r) {
        case Reason::none: return "";
        case Reason::could_not_connect:
            return "无法连接网关，未发出 · could not connect to the gateway: nothing was sent";
        case Reason::tls_trust_failed:
            return "网关证书不受信任，未发出 · the gateway's certificate is not trusted: nothing was sent";
        case Reason::not_sendable: return "请求无法发出 · the request could not be sent";
        case Reason::http_error:
            return "网关答复 HTTP " + http_status + "，请查询 · the gateway answered HTTP " + http_status +
                   ": query it";
        case Reason::bad_signature: return "签名未通过验证，请查询 · the signature did not verify: query it";
        case Reason::no_signed_answer: return "网关没有返回签名的答复，请查询 · no signed answer: query it";
        case Reason::answer_not_opened: return "答复无法打开，请查询 · the answer could not be opened: query it";
        case Reason::transport_lost:
            return "请求已发出但没有答复，请查询 · the request left but no answer came back: query it";
        case Reason::console_stopped: return "操作台在发送途中停止，请查询 · the console stopped mid-flight: query it";
        case Reason::abandoned:
            return "操作台内部失败，操作已中止 · the console failed inside and abandoned the operation";
        case Reason::body_cut_short:
            return "表单没有完整送达，未发出 · the form did not arrive whole: nothing was sent";
        case Reason::verified: return "答复已验证 · the answer is verified";
    }
    return reason;
}

// A string member of a JSON object text ("" when there is none).
std::string member(const std::string& json, std::string_view name) {
    // Text that does not parse, a root that is no object, a missing name and a value that is not a
    // string all give "". A numeric member is not turned into text.
    const std::optional<utils::JsonNode> root = utils::read_json(json);
    if (!root || root->kind != utils::JsonKind::Object) return "";
    auto it = root->object->find(name);
    return it != root->object->end() && it->second.kind == utils::JsonKind::String ? it->second.string : "";
}

constexpr const char* kUnverified = " (unverified · 未验证)";

// One exported row, read from the journal's columns by name.
struct Line {
    // Both members are references into the page being exported, so a Line must not outlive its
    // Rows.
    const journal::Rows& rows;
    const std::vector<std::optional<std::string>>& values;
    // Looks the column up by name, so the order of the query's columns does not matter. A NULL and
    // an unknown column name both read as "", and bytes that are not valid UTF-8 are replaced.
    std::string at(std::string_view name) const {
        for (size_t i = 0; i < rows.columns.size(); ++i)
            if (rows.columns[i] == name) return values[i] ? base::utf8_replace_invalid(*values[i]) : "";
        return "";
    }
};

// The eighteen titles stand in the same order as the cells fields() returns. Nothing checks the
// two against each other, so a column has to be added or moved in both.
std::vector<std::string> header(int zone) {
    const std::string z = " (" + ZoneText(zone) + ")";
    return {"编号 id",
            "时间 time" + z,
            "台席 desk",
            "类型 kind",
            "结果 outcome",
            "详情 detail",
            "商户编号 merchantId",
            "请求流水号 requestId",
            "合作方编号 partnerId",
            "收款方 receiverId",
            "金额 amount",
            "币种 currency",
            "网关订单号 orderId",
            "网关代码 code",
            "网关信息 message",
            "备注 remark",
            "结算查询 settledBy",
            "结算时间 settledAt" + z};
}

std::vector<std::string> fields(const Line& l, int zone) {
    const std::string outcome = l.at("outcome");
    const std::string settled_by = l.at("settled_by");
    const std::string settled_at = LocalTimeText(l.at("settled_at"), zone);
    // What an answer whose signature did not verify says is no fact: marked so.
    const bool verified = l.at("verified") == "1";
    // An empty value stays empty, so the mark does not appear alone in a cell. settled_fact spares
    // the order id of a row that a query settled as success, even when the row's own answer did
    // not verify.
    auto fact = [&](std::string value, bool settled_fact) {
        if (value.empty() || verified || settled_fact) return value;
        return value + kUnverified;
    };
    std::string detail = reason_words(l.at("reason"), l.at("http_status"));
    if (!settled_by.empty()) {
        const std::string settled = "已由查询 #" + settled_by + " 于 " + settled_at + " 结算 · settled by query #" +
                                    settled_by + " at " + settled_at;
        detail = settled;  // what made it unknown is no longer the point
    }
    const std::string answer = l.at("answer");
    // The row's own code wins, with its mark if unverified; the settling query's code fills the
    // cell just when the answer held none.
    std::string code = fact(member(answer, "code"), false);
    if (code.empty()) code = l.at("settled_code");
    return {l.at("id"),
            LocalTimeText(l.at("started_at"), zone),
            l.at("desk"),
            l.at("kind"),
            OutcomeWords(outcome),
            detail,
            l.at("merchant_id"),
            l.at("request_id"),
            l.at("partner_id"),
            l.at("receiver_id"),
            l.at("amount"),
            l.at("currency"),
            fact(l.at("gateway_order_id"), !settled_by.empty() && outcome == "success"),
            code,
            fact(member(answer, "errorMsg"), false),
            member(l.at("request_record"), "remark"),
            settled_by.empty() ? "" : "#" + settled_by,
            settled_at};
}

void append_line(std::string& out, const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ',';
        AppendCsvField(out, cells[i]);
    }
    out += "\r\n";
}

}  // namespace

std::string OutcomeWords(const std::string& code) {
    static const std::map<std::string, std::string, std::less<>> words = {
        {"success", "成功 success"},         {"anomaly", "失败 failed"},    {"unknown", "结果未知 unknown"},
        {"not placed", "未下单 not placed"}, {"sending", "发送中 sending"}, {"not sent", "未发出 not sent"},
        {"queued", "排队中 queued"},         {"dropped", "已剔除 dropped"}, {"cancelled", "已取消 cancelled"},
    };
    auto it = words.find(code);
    // A code without an entry is shown as it is.
    return it == words.end() ? code : it->second;
}

void AppendCsvField(std::string& out, std::string value) {
    // A spreadsheet would evaluate a cell that begins with one of these characters. The apostrophe
    // makes it text and goes in before the quoting, so it lands inside the quotes: -5 is written
    // as "'-5".
    const bool formula = !value.empty() && (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@' ||
                                            value[0] == '\t' || value[0] == '\r');
    if (formula) value.insert(0, "'");
    if (!formula && value.find_first_of(",\"\r\n") == std::string::npos) {
        out += value;
        return;
    }
    out += '"';
    // A quote inside a quoted field is doubled: say "hi" becomes "say ""hi""".
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// Writes one page and moves f.before on, so the caller passes the same filter back for as long as
// more is true.
base::TextResult CsvPage(const std::string& path, journal::Filter& f, bool& more) {
    // Cleared before the read, so a failed page also ends the caller's loop.
    more = false;
    journal::Rows rows;
    if (base::Error err = journal::ReadExportPage(path, f, f.limit, rows)) return {"", err};
    // The zone the header names: this moment's (a row of another, across a
    // daylight-saving change, names its own).
    const int zone = ZoneMinutes(std::time(nullptr));
    std::string out;
    // before is 0 just for the first page, so the byte order mark and the titles come once, and an
    // empty history still exports its titles.
    if (f.before == 0) {
        out = "\xEF\xBB\xBF";  // so a spreadsheet reads the Chinese as UTF-8
        append_line(out, header(zone));
    }
    for (const auto& values : rows.values) {
        const Line line{rows, values};
        append_line(out, fields(line, zone));
        // After the loop this holds the id of the page's last row, where the next page takes up.
        // The id column must be in the page, since std::stoll throws on the "" a missing one
        // gives.
        f.before = std::stoll(line.at("id"));
    }
    // A full page is taken to mean that more may follow. With 1000 rows and a limit of 500, the
    // second page still sets more, and a third, empty one ends the export.
    more = rows.values.size() == static_cast<size_t>(f.limit);
    return {std::move(out), std::nullopt};
}

}  // namespace gomod
