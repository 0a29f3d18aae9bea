// The payout file's check and template through a real listener, with a real
// journal in a scratch folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "batch/check.h"
#include "gomod/App.h"
#include "journal/journal.h"
#include "support/files.h"
#include "support/test_server.h"

namespace {

namespace json = boost::json;

// Each test gets its own scratch folder, journal, routes and listener, so nothing that one test
// records can reach another. Requests go over a socket as raw HTTP text, and the answers are read
// back as JSON.
class BatchApi : public ::testing::Test {
protected:
    // The order matters: the page must exist and the working directory be set before "/batch" is
    // asked for, and the journal must hold its one order before the server starts. A failed ASSERT
    // leaves SetUp at once, and gtest then skips the test's body, which would otherwise use a null
    // server_.
    void SetUp() override {
        site_.write("view/batch.html", "<!DOCTYPE html><title>batch page</title>");
        cd_ = std::make_unique<support::ScopedChdir>(site_.path());
        std::string error;
        journal_ = journal::Journal::Open(site_.file("journal.db"), error);
        ASSERT_TRUE(journal_) << error;
        journal::Entry order;
        order.kind = "order";
        order.merchant_id = "M1";
        order.partner_id = "P1";
        order.request_id = "SENT-BEFORE";
        order.receiver_id = "R";
        order.amount = "1.00";
        order.currency = "CNY";
        ASSERT_FALSE(journal_->BeginNow(order).err);
        app_.services.journal = journal_.get();
        router_ = gomod::MakeRoutes(app_);
        server_ = std::make_unique<support::TestServer>(router_);
    }

    // Sends one request on a connection of its own and returns the parsed answer. Content-Length
    // is counted from the body in bytes, so bodies with zero bytes or GB18030 text arrive whole.
    // The host parameter lets a test pose as another name.
    support::ParsedResponse ask(const std::string& method, const std::string& target, const std::string& body = "",
                                const std::string& host = "localhost") {
        return support::fetch(server_->port(),
                              method + " " + target + " HTTP/1.1\r\nHost: " + host +
                                  "\r\nContent-Type: text/csv\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body,
                              false, 15000);
    }

    // Posts a file to the check and returns the answer's JSON object. The default ids match the
    // order that SetUp records; a test passes "" for a run that names neither. A body that is not
    // a JSON object makes the parse or as_object throw, which fails the test.
    json::object check(const std::string& body, int status = 200,
                       const std::string& ids = "?merchantId=M1&partnerId=P1") {
        const support::ParsedResponse r = ask("POST", "/batch/api/check" + ids, body);
        EXPECT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        return json::parse(r.body).as_object();
    }

    // Members are destroyed from the last to the first: the server goes before the routes, the app
    // and the journal it uses, and the scratch folder goes last. app_ holds only a raw pointer to
    // the journal, so journal_ must stay declared above it.
    support::TempDir site_;
    std::unique_ptr<support::ScopedChdir> cd_;
    std::unique_ptr<journal::Journal> journal_;
    gomod::App app_;
    web::Router router_;
    std::unique_ptr<support::TestServer> server_;
};

TEST_F(BatchApi, ChecksAFileAgainstTheFormsRulesAndTheJournal) {
    std::string file = "\xEF\xBB\xBF收款方 receiverId,金额 amount,币种 currency,请求流水号 requestId\r\n";
    for (int i = 0; i < 25; ++i)
        file += "R" + std::to_string(i) + ",\"1,000.10\",CNY,NEW-" + std::to_string(i) + "\r\n";
    file += "RX,0,CNY,\r\n";             // line 27: an amount of zero
    file += "RY,5,USD,SENT-BEFORE\r\n";  // line 28: the journal holds it
    const json::object a = check(file);
    EXPECT_TRUE(a.at("refusal").is_null());
    EXPECT_EQ(a.at("encoding").as_string(), "UTF-8 with BOM");
    EXPECT_EQ(a.at("rowCount").as_int64(), 27);
    ASSERT_EQ(a.at("columns").as_array().size(), 4u);
    EXPECT_EQ(a.at("columns").as_array()[1].as_string(), "金额 amount");
    const json::array& totals = a.at("totals").as_array();
    ASSERT_EQ(totals.size(), 1u);  // the USD row is in error
    EXPECT_EQ(totals[0].at("currency").as_string(), "CNY");
    EXPECT_EQ(totals[0].at("total").as_string(), "25002.50");
    EXPECT_EQ(totals[0].at("rows").as_int64(), 25);
    EXPECT_EQ(totals[0].at("capital").as_string(), "贰万伍仟零贰元伍角");
    EXPECT_EQ(a.at("largest").at("amount").as_string(), "1000.10");
    const json::array& rows = a.at("rows").as_array();
    // The answer carries only the first 20 of the 27 rows, while rowCount, the totals and the
    // findings cover the whole file.
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[0].at("line").as_int64(), 2);
    EXPECT_EQ(rows[0].at("merchantId").as_string(), "M1");
    EXPECT_EQ(rows[0].at("partnerId").as_string(), "P1");
    EXPECT_EQ(rows[0].at("amount").as_string(), "1000.10");
    EXPECT_EQ(rows[0].at("requestId").as_string(), "NEW-0");
    const json::array& findings = a.at("findings").as_array();
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].at("line").as_int64(), 27);
    EXPECT_EQ(findings[0].at("column").as_string(), "金额 amount");
    EXPECT_EQ(findings[0].at("code").as_string(), "amount");
    EXPECT_FALSE(findings[0].at("warning").as_bool());
    EXPECT_FALSE(findings[0].at("zh").as_string().empty());
    EXPECT_EQ(findings[1].at("line").as_int64(), 28);
    EXPECT_EQ(findings[1].at("column").as_string(), "请求流水号 requestId");
    EXPECT_EQ(findings[1].at("code").as_string(), "journal_request_id");
    EXPECT_EQ(a.at("errorLines").as_array(), (json::array{27, 28}));
    EXPECT_TRUE(a.at("warningLines").as_array().empty());
    EXPECT_EQ(a.at("headerLine").as_int64(), 1);
    EXPECT_EQ(a.at("errorCount").as_int64(), 2);
    EXPECT_EQ(a.at("findingsMore").as_int64(), 0);

    // The same request id under another merchant is not the journal's.
    const json::object other = check(file, 200, "?merchantId=M2&partnerId=P1");
    EXPECT_EQ(other.at("errorLines").as_array(), (json::array{27}));
}

TEST_F(BatchApi, WarningsAndTheRunsMissingIds) {
    const json::object a = check("\n\nreceiverId,amount,currency\nR1,1,CNY\nR1,1.00,CNY\n", 200, "");
    EXPECT_EQ(a.at("headerLine").as_int64(), 3);
    EXPECT_EQ(a.at("warningLines").as_array(), (json::array{5}));
    // No merchant or partner for the run: errors on the header's line, which no row can drop.
    EXPECT_EQ(a.at("errorLines").as_array(), (json::array{3}));
    EXPECT_EQ(a.at("errorCount").as_int64(), 2);
    EXPECT_EQ(a.at("warningCount").as_int64(), 1);
}

TEST_F(BatchApi, Gb18030Body) {
    // 收款方,金额,币种 / 张三,1,CNY
    const json::object a =
        check("\xCA\xD5\xBF\xEE\xB7\xBD,\xBD\xF0\xB6\xEE,\xB1\xD2\xD6\xD6\r\n\xD5\xC5\xC8\xFD,1,CNY\r\n");
    EXPECT_EQ(a.at("encoding").as_string(), "GB18030");
    EXPECT_EQ(a.at("rows").as_array()[0].at("receiverId").as_string(), "张三");
}

TEST_F(BatchApi, RefusedFilesAre422WithTheirCause) {
    // The body with zero bytes is given its length, since a plain literal would end at the first
    // zero. The last body is one byte over the limit, the smallest size that must be refused.
    const struct {
        const char* name;
        std::string body;
        const char* code;
    } cases[] = {
        {"empty", "", "empty"},
        {"binary", std::string("PK\x03\x04\0\0", 6), "binary"},
        {"encoding", "receiverId,amount,currency\nR,1,\xFF\n", "encoding"},
        {"header", "a,b,c\n1,2,3\n", "header"},
        {"too_large", std::string(batch::kMaxBytes + 1, 'a'), "too_large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json::object a = check(c.body, 422);
        EXPECT_EQ(a.at("refusal").at("code").as_string(), c.code);
        EXPECT_FALSE(a.at("refusal").at("zh").as_string().empty());
        EXPECT_FALSE(a.at("refusal").at("en").as_string().empty());
        // The limits are sent with a refusal too, so that the page can show them without a checked
        // file.
        EXPECT_EQ(a.at("bounds").at("rows").as_int64(), 10000);
        EXPECT_FALSE(a.contains("rows"));
    }
}

// Only the list of findings is cut, at 1000. The error count and the list of error lines still
// cover all 1200 rows. With no row free of errors there is no largest amount and no total.
TEST_F(BatchApi, FindingsAreCappedWithACountOfTheRest) {
    std::string file = "receiverId,amount,currency\n";
    for (int i = 0; i < 1200; ++i) file += "R" + std::to_string(i) + ",0,CNY\n";
    const json::object a = check(file);
    EXPECT_EQ(a.at("findings").as_array().size(), 1000u);
    EXPECT_EQ(a.at("findingsMore").as_int64(), 200);
    EXPECT_EQ(a.at("errorCount").as_int64(), 1200);
    EXPECT_EQ(a.at("errorLines").as_array().size(), 1200u);
    EXPECT_TRUE(a.at("largest").is_null());
    EXPECT_TRUE(a.at("totals").as_array().empty());
}

TEST_F(BatchApi, TemplateIsABilingualHeaderWithAMarkThatTheCheckReads) {
    const support::ParsedResponse t = ask("GET", "/batch/api/template");
    ASSERT_TRUE(t.ok()) << t.error;
    EXPECT_EQ(t.status, 200);
    EXPECT_EQ(t.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_NE(t.header("Content-Disposition").find("attachment"), std::string::npos);
    EXPECT_EQ(t.body,
              "\xEF\xBB\xBF收款方 receiverId,金额 amount,币种 currency,备注 remark,请求流水号 requestId,"
              "商户号 merchantId,合作方 partnerId\r\n");
    // The row has seven cells for the template's seven columns. Its merchant and partner cells are
    // empty, so both ids come from the query string. The template's byte-order mark stays in
    // front, which proves that the check accepts it.
    const json::object a = check(t.body + "R1,2,CNY,,,,\r\n");
    EXPECT_EQ(a.at("rowCount").as_int64(), 1);
    EXPECT_TRUE(a.at("findings").as_array().empty());
}

// A known path with the wrong method answers 405, an unknown path 404. The 403 comes from the Host
// header alone: the body is a file that would otherwise pass.
TEST_F(BatchApi, MethodsPathsAndGuard) {
    EXPECT_EQ(ask("GET", "/batch/api/check").status, 405);
    EXPECT_EQ(ask("POST", "/batch/api/template").status, 405);
    EXPECT_EQ(ask("GET", "/batch/api/nothing").status, 404);
    EXPECT_EQ(ask("GET", "/batch/x").status, 404);
    // Another name than the console's own: the guard of the operations.
    EXPECT_EQ(ask("POST", "/batch/api/check", "receiverId,amount,currency\nR,1,CNY\n", "rebound.example").status, 403);
    const support::ParsedResponse page = ask("GET", "/batch");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("batch page"), std::string::npos);
}

TEST_F(BatchApi, NoJournalNoCheck) {
    // The routes were made in SetUp with the journal present. The 503 shows that the handler looks
    // at app_ on each request and keeps no copy of the pointer from the time the routes were made.
    app_.services.journal = nullptr;
    const support::ParsedResponse r = ask("POST", "/batch/api/check", "receiverId,amount,currency\nR,1,CNY\n");
    EXPECT_EQ(r.status, 503);
}

}  // namespace
