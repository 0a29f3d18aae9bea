// The history's export as an operator opens it in a spreadsheet: bilingual
// headers, local time under a header naming its zone, one outcome per row
// with its detail in words, the gateway's code and message, the remark, the
// settling query, and no cell a spreadsheet would take for a formula.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gomod/history_writers.h"
#include "gomod/local_time.h"
#include "journal/journal.h"
#include "support/files.h"

namespace {

// The process's zone for the length of a test (POSIX TZ text, which the
// Windows C runtime reads too).
class Zone {
public:
    // The old value is copied into saved_ before set runs, because changing the environment may
    // invalidate the pointer getenv returned. TZ belongs to the whole process, so two of these
    // overlapping on different threads would disturb each other.
    explicit Zone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        set(tz);
    }
    ~Zone() { set(saved_ ? saved_->c_str() : nullptr); }

private:
    // A null tz removes the variable instead of setting it; on Windows, _putenv_s does that when
    // given an empty value.
    static void set(const char* tz) {
#ifdef _WIN32
        _putenv_s("TZ", tz ? tz : "");
        _tzset();
#else
        if (tz) setenv("TZ", tz, 1);
        else unsetenv("TZ");
        // The C library keeps its own copy of the zone, and localtime_r need not reread TZ, so
        // without this call conversions could go on using the previous zone.
        tzset();
#endif
    }
    // Empty when TZ was not set at all, which the destructor must restore by unsetting it rather
    // than by setting it to an empty text.
    std::optional<std::string> saved_;
};

// The sign stands once, before the hours, and covers the minutes too: -570 is -(9 * 60 + 30),
// hence "UTC-9:30". Minutes appear only when they are not zero.
TEST(ExportTime, ZoneTextNamesWholeAndHalfHourOffsets) {
    const struct {
        int minutes;
        const char* text;
    } cases[] = {{0, "UTC"}, {480, "UTC+8"}, {330, "UTC+5:30"}, {-180, "UTC-3"}, {-570, "UTC-9:30"}, {345, "UTC+5:45"}};
    for (const auto& c : cases) EXPECT_EQ(gomod::ZoneText(c.minutes), c.text) << c.minutes;
}

// POSIX TZ counts hours west of Greenwich as positive, so "CST-8" lies east and gives +480
// minutes, while "BRT3" gives -180.
TEST(ExportTime, AJournalTimeReadsAsLocalTimeInEachZone) {
    const struct {
        const char* tz;
        int zone;
        const char* local;
    } cases[] = {
        {"CST-8", 480, "2027-01-02 20:41:05"},
        {"IST-5:30", 330, "2027-01-02 18:11:05"},
        {"BRT3", -180, "2027-01-02 09:41:05"},
        {"UTC0", 0, "2027-01-02 12:41:05"},
    };
    for (const auto& c : cases) {
        // Built anew in each turn, so the previous zone is put back before the next case sets its
        // own.
        Zone zone(c.tz);
        const std::optional<std::time_t> t = gomod::UtcSeconds("2027-01-02T12:41:05.097Z");
        ASSERT_TRUE(t);
        // 20820 days from 1970 to 2027-01-02 make 1798848000 seconds, and 12:41:05 adds 45665. The
        // .097 is dropped, not rounded.
        EXPECT_EQ(*t, 1798893665);
        EXPECT_EQ(gomod::ZoneMinutes(*t), c.zone) << c.tz;
        EXPECT_EQ(gomod::LocalTimeText("2027-01-02T12:41:05.097Z", c.zone), c.local) << c.tz;
        // A row written in another zone than the header's names its own.
        EXPECT_EQ(gomod::LocalTimeText("2027-01-02T12:41:05Z", c.zone + 60),
                  std::string(c.local) + " " + gomod::ZoneText(c.zone))
            << c.tz;
    }
    // 16:00 UTC plus eight hours is midnight, so the day, the month and the year all have to carry
    // over.
    Zone east("CST-8");
    EXPECT_EQ(gomod::LocalTimeText("2026-12-31T16:00:00.000Z", 480), "2027-01-01 00:00:00") << "the day turns";
}

TEST(ExportTime, ATextThatIsNoTimeStaysAsItIs) {
    // Each text breaks one part of the form: the time missing, a space for the T, month 13, no
    // closing Z, a dot with no digits after it, a letter among the digits. LocalTimeText must hand
    // such a text back unchanged.
    for (const char* bad : {"", "2027-01-02", "2027-01-02 12:41:05", "2027-13-02T12:41:05Z", "2027-01-02T12:41:05",
                            "2027-01-02T12:41:05.Z", "2027-01-02T12:4x:05Z", "yesterday"}) {
        EXPECT_FALSE(gomod::UtcSeconds(bad)) << bad;
        EXPECT_EQ(gomod::LocalTimeText(bad, 0), bad);
    }
}

// Only the first character makes a formula: =, +, -, @, tab or carriage return puts an apostrophe
// in front and quotes the field, while "a=b" passes untouched. The apostrophe goes inside the
// quotes, and inner quotes are still doubled.
TEST(ExportField, FormulasAreWrittenAsTextAndSeparatorsQuoted) {
    const struct {
        const char* value;
        const char* written;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"=1+1", "\"'=1+1\""},
        {"+8613800000000", "\"'+8613800000000\""},
        {"-5", "\"'-5\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tx", "\"'\tx\""},
        {"\rx", "\"'\rx\""},
        {"=HYPERLINK(\"http://x\",\"a\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"a\"\")\""},
        {"a=b", "a=b"},
    };
    for (const auto& c : cases) {
        std::string out;
        gomod::AppendCsvField(out, c.value);
        EXPECT_EQ(out, c.written) << c.value;
    }
}

// A CSV text read back into lines of cells (quotes and doubled quotes undone).
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
    // Starts with one line holding one empty cell, so lines.back().back() is valid from the first
    // character on.
    std::vector<std::vector<std::string>> lines(1, std::vector<std::string>(1));
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Inside quotes a pair stands for one quote, and ++i steps over its second half. This
            // must be tested before the single quote, which ends the quoted part.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') lines.back().back() += text[++i];
            else if (c == '"') quoted = false;
            else lines.back().back() += c;
        } else if (c == '"') quoted = true;
        else if (c == ',') lines.back().emplace_back();
        else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // Only CR LF outside quotes ends a line; a lone CR or LF is kept as part of the cell.
            ++i;
            lines.emplace_back(1);
        } else lines.back().back() += c;
    }
    // A text ending in CR LF has just opened a line that holds one empty cell; it is no row and is
    // dropped. An empty text thus gives no lines at all.
    if (lines.back().size() == 1 && lines.back()[0].empty()) lines.pop_back();
    return lines;
}

// Gives each test a fresh journal in its own directory. Entries are written through the open
// journal with add, and exported reads them back by the file's path, so the tests see what was
// stored and not what is in memory.
class ExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        journal = journal::Journal::Open(dir.file("journal.db"), why);
        ASSERT_TRUE(journal) << why;
    }

    // Begins an entry and ends it at once with the given ending, returning the id that SettleNow
    // and the settledBy column refer to.
    std::int64_t add(const char* kind, const char* request, const std::string& remark, journal::Ending e,
                     const char* amount = "10.00") {
        // The remark enters the journal only inside this JSON record, so the export has to take it
        // from there. Both texts are pasted in unescaped: a quote or backslash in them would break
        // the JSON.
        const std::string record = R"({"requestId":")" + std::string(request) + R"(","remark":")" + remark + R"("})";
        const journal::Begun b =
            journal->BeginNow(journal::Entry{kind, "M1", "P1", request, "R9", amount, "CNY", "s#", record, 0});
        EXPECT_FALSE(b.err);
        EXPECT_FALSE(journal->EndNow(b.id, std::move(e)));
        return b.id;
    }
    static journal::Ending answered(const char* verdict, const std::string& answer, const char* order_id) {
        journal::Ending e;
        e.state = journal::State::answered;
        e.verdict = verdict;
        e.reason = journal::Reason::verified;
        e.answer = answer;
        e.verified = true;
        e.http_status = 200;
        e.gateway_order_id = order_id;
        return e;
    }
    // Everything but state and reason keeps its default; a test fills in an answer or HTTP status
    // afterwards when its case has one.
    static journal::Ending unknown(journal::Reason why) {
        journal::Ending e;
        e.state = journal::State::unknown;
        e.reason = why;
        return e;
    }

    // The export of a filter, each row as a map from its header's names.
    std::vector<std::map<std::string, std::string>> exported(const std::string& query, std::string* header = nullptr) {
        base::Error err;
        journal::Filter f = gomod::ParseFilter(query, err);
        EXPECT_FALSE(err);
        bool more = false;
        const base::TextResult csv = gomod::CsvPage(dir.file("journal.db"), f, more);
        EXPECT_FALSE(csv.err);
        EXPECT_EQ(csv.value.rfind("\xEF\xBB\xBF", 0), 0u) << "a byte-order mark first";
        const auto lines = read_csv(csv.value.substr(3));
        EXPECT_FALSE(lines.empty());
        // find counts from the start of the whole text, the three bytes of the byte-order mark
        // included, so subtracting 3 turns the position into the header's length.
        if (header) *header = csv.value.substr(3, csv.value.find("\r\n") - 3);
        std::vector<std::map<std::string, std::string>> rows;
        for (size_t l = 1; l < lines.size(); ++l) {
            EXPECT_EQ(lines[l].size(), lines[0].size()) << "line " << l;
            auto& row = rows.emplace_back();
            // The size check above does not stop the test, so the loop is bounded by both lines to
            // stay in range when a row is short.
            for (size_t i = 0; i < lines[0].size() && i < lines[l].size(); ++i) row[lines[0][i]] = lines[l][i];
        }
        return rows;
    }

    // Declared before journal, so it is destroyed after it: the journal is gone before its
    // directory object is.
    support::TempDir dir;
    std::unique_ptr<journal::Journal> journal;
};

TEST_F(ExportTest, EachRowHasOneOutcomeWithItsDetailCodeMessageAndRemark) {
    Zone zone("CST-8");
    add("order", "R1", "first", answered("success", R"({"code":"0000","status":"SUCCESS","orderId":"G1"})", "G1"));
    add("order", "R2", "=cmd|' /C calc'!A0",
        answered("anomaly", R"({"code":"DEMO_FAIL","errorMsg":"the order was refused","status":"FAIL"})", ""));
    // An answer arrived but its signature failed, so its order id and code are there to be
    // exported, though they must not decide the outcome.
    journal::Ending badsig = unknown(journal::Reason::bad_signature);
    badsig.verified = false;
    badsig.answer = R"({"code":"0000","status":"SUCCESS","orderId":"G3"})";
    badsig.gateway_order_id = "G3";
    add("order", "R3", "", badsig);
    journal::Ending http = unknown(journal::Reason::http_error);
    http.http_status = 500;
    add("order", "R4", "-5 off", http);

    std::string header;
    const auto rows = exported("kind=order", &header);
    EXPECT_EQ(header,
              "编号 id,时间 time (UTC+8),台席 desk,类型 kind,结果 outcome,详情 detail,商户编号 merchantId,"
              "请求流水号 requestId,合作方编号 partnerId,收款方 receiverId,金额 amount,币种 currency,"
              "网关订单号 orderId,网关代码 code,网关信息 message,备注 remark,结算查询 settledBy,"
              "结算时间 settledAt (UTC+8)");
    // Fatal, unlike the checks around it, so the lookups below run only with all four rows
    // present.
    ASSERT_EQ(rows.size(), 4u);
    std::map<std::string, std::map<std::string, std::string>> by;
    // Keyed by request id, so the checks do not depend on the order in which the export lists its
    // rows.
    for (const auto& r : rows) by[r.at("请求流水号 requestId")] = r;
    EXPECT_EQ(by["R1"]["结果 outcome"], "成功 success");
    EXPECT_EQ(by["R1"]["网关订单号 orderId"], "G1");
    EXPECT_EQ(by["R1"]["网关代码 code"], "0000");
    EXPECT_EQ(by["R1"]["备注 remark"], "first");
    EXPECT_EQ(by["R1"]["详情 detail"], "答复已验证 · the answer is verified");
    EXPECT_EQ(by["R1"]["金额 amount"], "10.00");
    EXPECT_EQ(by["R2"]["结果 outcome"], "失败 failed");
    EXPECT_EQ(by["R2"]["网关代码 code"], "DEMO_FAIL");
    EXPECT_EQ(by["R2"]["网关信息 message"], "the order was refused");
    // read_csv has already undone the quotes, so the apostrophe seen here is part of the cell
    // itself.
    EXPECT_EQ(by["R2"]["备注 remark"], "'=cmd|' /C calc'!A0") << "a formula is text";
    // What an answer that did not verify says is marked, and the outcome stays unknown.
    EXPECT_EQ(by["R3"]["结果 outcome"], "结果未知 unknown");
    EXPECT_EQ(by["R3"]["网关订单号 orderId"], "G3 (unverified · 未验证)");
    EXPECT_EQ(by["R3"]["网关代码 code"], "0000 (unverified · 未验证)");
    EXPECT_NE(by["R3"]["详情 detail"].find("the signature did not verify: query it"), std::string::npos);
    EXPECT_EQ(by["R4"]["详情 detail"], "网关答复 HTTP 500，请查询 · the gateway answered HTTP 500: query it");
    EXPECT_EQ(by["R4"]["备注 remark"], "'-5 off");
    for (auto& [request, row] : by) {
        // The journal's raw fields must not be columns of their own. count is used because
        // operator[] would insert the missing name.
        EXPECT_EQ(row.count("state") + row.count("verdict") + row.count("reason"), 0u);
        EXPECT_EQ(row["结算查询 settledBy"], "") << request;
        // Local time, the zone in the header.
        const std::string at = row["时间 time (UTC+8)"];
        // "2027-01-02 20:41:05" has 19 characters with the space at index 10. A row whose zone
        // differs from the header's would carry the zone's name and be longer.
        EXPECT_EQ(at.size(), 19u) << at;
        EXPECT_EQ(at[10], ' ') << at;
        EXPECT_EQ(at.find('T'), std::string::npos) << at;
    }
}

TEST_F(ExportTest, ASettledOrderExportsItsSettledOutcomeAndTheQueryThatSettledIt) {
    Zone zone("UTC0");
    // The order ends without any answer, so the order id and code expected below can only come
    // from the query's answer.
    const std::int64_t order = add("order", "R1", "lost", unknown(journal::Reason::transport_lost));
    const std::int64_t query = add("query", "R1", "",
                                   answered("success",
                                            R"({"merchantId":"M1","requestId":"R1","status":"SUCCESS","code":"0000",)"
                                            R"("orderId":"G7","orderStatus":"SUCCESS","hmac":"x"})",
                                            "G7"),
                                   "");
    EXPECT_EQ(journal->SettleNow(order, query).why, "");
    std::string header;
    // The filter goes by the settled outcome: an order recorded as unknown is found under success.
    // kind=order keeps the query's own row out.
    const auto rows = exported("kind=order&outcome=success", &header);
    // The comma shows that a zero offset is written as plain "UTC", with no number after it.
    EXPECT_NE(header.find("时间 time (UTC),"), std::string::npos) << header;
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(row.at("结果 outcome"), "成功 success");
    EXPECT_EQ(row.at("网关订单号 orderId"), "G7") << "a settled order's id is verified";
    EXPECT_EQ(row.at("网关代码 code"), "0000");
    EXPECT_EQ(row.at("结算查询 settledBy"), "#" + std::to_string(query));
    const std::string at = row.at("结算时间 settledAt (UTC)");
    EXPECT_EQ(at.size(), 19u) << at;
    // rfind with position 0 asks whether the text begins so. The time in the detail must match the
    // settledAt cell of the same row.
    EXPECT_EQ(row.at("详情 detail")
                  .rfind("已由查询 #" + std::to_string(query) + " 于 " + at + " 结算 · settled by query #" +
                             std::to_string(query) + " at " + at,
                         0),
              0u)
        << row.at("详情 detail");
    EXPECT_TRUE(exported("kind=order&outcome=unknown").empty()) << "it left the unknown outcomes";
}

}  // namespace
