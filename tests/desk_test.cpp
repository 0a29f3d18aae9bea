// The desk a console is: its name from the setting or from the machine and
// the user, the refusal of a name that cannot be shown, the desk and console
// instance written on every row and run, and the history read, filtered and
// exported by desk through the journal and over a real listener.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "gomod/App.h"
#include "gomod/Settings.h"
#include "gomod/history_writers.h"
#include "gomod/start_up.h"
#include "gomod/status_page.h"
#include "journal/history.h"
#include "journal/journal.h"
#include "journal/lease.h"
#include "journal/runs.h"
#include "platform/platform.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/journal_rows.h"
#include "support/shell.h"
#include "support/test_server.h"

namespace {

namespace json = boost::json;

// Host and user are joined by a slash only when both are there. With one of them empty the other
// stands alone, so "pc-12" and "" give "pc-12" and not "pc-12/". With both empty the name is empty
// too, which SettingsProblem then has to turn into a request for the setting.
TEST(DeskName, TheDefaultNamesTheMachineAndTheUser) {
    const struct {
        const char *host, *user, *desk;
    } cases[] = {
        {"pc-12", "li.wei", "pc-12/li.wei"},
        {"pc-12", "", "pc-12"},
        {"", "li.wei", "li.wei"},
        {"", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(gomod::DefaultDesk(c.host, c.user), c.desk) << c.host << " " << c.user;
}

TEST(DeskName, ANameMustBeShortPrintableText) {
    // Built from a character that takes three bytes in UTF-8: 64 of them are 192 bytes but still
    // 64 characters. A limit that counted bytes would refuse this row, and adding one "x" makes
    // the 65 of the refusal below.
    const std::string longest = [] {
        std::string s;
        for (size_t i = 0; i < gomod::kDeskMostCharacters; ++i) s += "台";
        return s;
    }();
    const struct {
        std::string desk;
        const char* problem;  // a part of the refusal, nullptr when the name is good
    } cases[] = {
        {"pc-12/li.wei", nullptr},
        {"财务一号台", nullptr},
        {"DOMAIN\\li wei", nullptr},
        {longest, nullptr},  // characters are counted, not bytes
        {"", "is empty"},
        {longest + "x", "has 65 characters, more than 64"},
        {"desk\tone", "control or invisible character (desk\\tone)"},
        {"desk\x1b[2J", "(desk\\x1b[2J)"},
        {"line\nbreak", "(line\\nbreak)"},
        {"pay\xe2\x80\xae"
         "00.0001",
         "(pay\\u202e00.0001)"},  // a bidirectional override
        {"desk\xc2\x85", "(desk\\u0085)"},
        {"bad\xff", "is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> problem = gomod::DeskProblem(c.desk);
        if (c.problem == nullptr) EXPECT_FALSE(problem) << c.desk << ": " << problem.value_or("");
        else EXPECT_NE(problem.value_or("").find(c.problem), std::string::npos) << c.desk << ": " << *problem;
    }
}

// The environment of one test: the two settings a start needs, and the desk as given.
class DeskEnvironment : public ::testing::Test {
protected:
    // Both are set before each test so that the desk is the one thing left for SettingsProblem to
    // refuse.
    void SetUp() override {
        support::setEnv("TRANSFER_CONSOLE_GATEWAY_URL", "https://gw.example");
        support::setEnv("TRANSFER_CONSOLE_KEYSTORE_PASSWORD", "x");
    }
    // The environment belongs to the whole process, so a value left behind would reach the tests
    // that run after this one. This also runs when a test stops early at a failed ASSERT.
    void TearDown() override {
        support::unsetEnv("TRANSFER_CONSOLE_DESK");
        support::unsetEnv("TRANSFER_CONSOLE_GATEWAY_URL");
        support::unsetEnv("TRANSFER_CONSOLE_KEYSTORE_PASSWORD");
    }
};

TEST_F(DeskEnvironment, TheSettingIsTrimmedAndItsAbsenceNamesThisMachineAndUser) {
#ifndef _WIN32
    const std::string desk = "财务一号台";
#else
    const std::string desk = "desk 1";  // the tests set the variable in the ANSI code page there
#endif
    // The padding has blanks on both sides and a tab, a carriage return and a newline at the end,
    // as a value read from a file or pasted might carry. ReadSettings must give back exactly the
    // text between them.
    support::setEnv("TRANSFER_CONSOLE_DESK", "  " + desk + " \t\r\n");
    gomod::Settings named = gomod::ReadSettings();
    EXPECT_EQ(named.desk, desk);
    EXPECT_TRUE(named.desk_named);
    EXPECT_FALSE(gomod::SettingsProblem(named));

    // Unset and blank are different cases. An absent variable falls back to the machine and user,
    // while one holding only blanks counts as given and is refused as empty, as the next test
    // shows.
    support::unsetEnv("TRANSFER_CONSOLE_DESK");
    const gomod::Settings unset = gomod::ReadSettings();
    EXPECT_FALSE(unset.desk_named);
    EXPECT_FALSE(gomod::SettingsProblem(unset)) << *gomod::SettingsProblem(unset);
#ifndef _WIN32
    // What the system's own commands call this machine and this user.
    auto line = [](const std::string& out) { return out.substr(0, out.find('\n')); };
    // Only the first line of each command's output is compared, because the output ends in a
    // newline that is no part of the name.
    EXPECT_EQ(unset.desk, line(support::runOk("hostname")) + "/" + line(support::runOk("id -un")));
#else
    EXPECT_NE(unset.desk.find('/'), std::string::npos) << unset.desk;
#endif
    // Holds on either platform: the fallback is what DefaultDesk makes of the platform's two
    // names, with no further change.
    EXPECT_EQ(unset.desk, gomod::DefaultDesk(platform::host_name(), platform::user_name()));
}

TEST_F(DeskEnvironment, ADeskThatCannotBeShownStopsTheStartWithOneLine) {
    const struct {
        const char* value;
        const char* line;
    } cases[] = {
        {"   ", "transfer-console: TRANSFER_CONSOLE_DESK is empty: it names the desk"},
        {"desk\x1b]0;x\x07", "transfer-console: TRANSFER_CONSOLE_DESK holds a control or invisible character"},
        {"0123456789012345678901234567890123456789012345678901234567890123456789",
         "transfer-console: TRANSFER_CONSOLE_DESK has 70 characters, more than 64"},
    };
    for (const auto& c : cases) {
        support::setEnv("TRANSFER_CONSOLE_DESK", c.value);
        const std::optional<std::string> problem = gomod::SettingsProblem(gomod::ReadSettings());
        ASSERT_TRUE(problem) << c.value;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix check. What follows the prefix, such as the escaped name, is left open here.
        EXPECT_EQ(problem->rfind(c.line, 0), 0u) << *problem;
        EXPECT_EQ(problem->find('\x1b'), std::string::npos) << "the line shows no raw control character";
    }
    // A default that makes no name says so and asks for the setting.
    gomod::Settings unnamed = gomod::ReadSettings();
    // The variable still holds the 70 characters of the last case, so the two fields are
    // overwritten by hand. They stand for a machine where neither host nor user could be found.
    // With desk_named false the problem says that the setting "is not set", and not that it "is
    // empty".
    unnamed.desk = "";
    unnamed.desk_named = false;
    EXPECT_NE(gomod::SettingsProblem(unnamed).value_or("").find("TRANSFER_CONSOLE_DESK is not set"), std::string::npos);
}

// An instance id is 16 lower-case hex digits. The set drops repeats, so a size of 50 after 50
// calls shows that no two ids were equal within this one process.
TEST(ConsoleInstance, EachStartHasAnIdOfItsOwn) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = journal::new_instance();
        ASSERT_EQ(id.size(), 16u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// The journal's file, opened in turn by the consoles of several desks.
class DeskJournal : public ::testing::Test {
protected:
    std::string path() const { return dir.file("journal.db"); }

    // Starts the file again as another author, in the way a console on another desk would. The
    // earlier journal is destroyed before the next one is opened, so two of them never hold the
    // file at once. An empty author leaves the desk and instance of its rows null.
    void open(const journal::Author& author) {
        journal.reset();
        std::string why;
        journal = journal::Journal::Open(path(), why, author);
        ASSERT_TRUE(journal) << why;
    }
    // Writes one finished row, begun and then ended as answered and verified, and returns its id.
    // The entry names no desk: what lands in the row comes from the author given to open(), which
    // is why tests reopen the journal to change desks.
    std::int64_t add(const char* kind, const std::string& request) {
        const journal::Begun b =
            journal->BeginNow(journal::Entry{kind, "M1", "P1", request, "R9", "10.00", "CNY", "s#", "{}", 0});
        EXPECT_FALSE(b.err) << *b.err;
        journal::Ending e;
        e.state = journal::State::answered;
        e.verdict = "success";
        e.reason = journal::Reason::verified;
        e.verified = true;
        EXPECT_FALSE(journal->EndNow(b.id, e));
        return b.id;
    }
    // The request ids of a filter's rows, newest first, page by page as the history reads them.
    std::vector<std::string> listed(const std::string& query) {
        base::Error err;
        journal::Filter f = gomod::ParseFilter(query, err);
        EXPECT_FALSE(err) << *err;
        std::vector<std::string> ids;
        // Each turn asks for the rows below the last id seen. Six rows with limit=2 take four
        // turns, 2, 2, 2 and 0, since a full page cannot tell that it was the last. The cap of 20
        // ends the loop even if the filter's "before" had no effect.
        for (int page = 0; page < 20; ++page) {
            journal::Rows rows;
            EXPECT_FALSE(journal::ReadPage(path(), f, f.limit, rows));
            // Columns are found by name, so the helper does not depend on their order in the page.
            // A missing name is recorded as a failure and index 0 is returned to let the test go
            // on.
            const auto column = [&](const char* name) {
                for (size_t i = 0; i < rows.columns.size(); ++i)
                    if (rows.columns[i] == name) return i;
                ADD_FAILURE() << "no column " << name;
                return size_t{0};
            };
            for (const auto& row : rows.values) ids.push_back(row[column("request_id")].value_or("<null>"));
            // A page that is not full is the last one. Leaving here also keeps the next line from
            // asking an empty page for its last row.
            if (rows.values.size() < static_cast<size_t>(f.limit)) break;
            // Rows come newest first, so the last row has the smallest id of the page and the next
            // page starts just under it. Rows added in between would not shift the pages.
            f.before = std::stoll(*rows.values.back()[column("id")]);
        }
        return ids;
    }
    std::int64_t counted(const std::string& query) {
        base::Error err;
        const journal::Filter f = gomod::ParseFilter(query, err);
        // Starts at -1, which no count can be, so a total that was never filled in is not mistaken
        // for zero rows.
        std::int64_t total = -1;
        EXPECT_FALSE(journal::CountRows(path(), f, total));
        return total;
    }

    // Declared before the journal because members are destroyed in reverse order: the journal is
    // gone before the directory that holds its file.
    support::TempDir dir;
    std::unique_ptr<journal::Journal> journal;
};

TEST_F(DeskJournal, EveryRowAndRunNamesTheDeskAndInstanceThatWroteIt) {
    open({});  // a journal written before desks were named
    add("order", "OLD-1");
    open({"财务一号台", "00000000000000a1"});
    EXPECT_EQ(journal->author().desk, "财务一号台");
    EXPECT_EQ(journal->author().instance, "00000000000000a1");
    add("order", "A-1");
    add("query", "A-2");
    // The run is given no desk or instance. CreateRunNow gets the journal as well, and the values
    // read back from the runs table below are those of its author.
    journal::NewRun run;
    run.merchant_id = "M1";
    run.partner_id = "P1";
    run.file_name = "pay.csv";
    run.encoding = "UTF-8";
    run.file_sha256 = "ab";
    run.rows.push_back(journal::RunRow{0, 2, "M1", "P1", "RC", "1.00", "CNY", "", "RUN-1", {}, "", "queued"});
    EXPECT_FALSE(journal::CreateRunNow(*journal, run).err);
    open({"desk 2", "00000000000000b2"});
    add("voucher", "B-1");
    // Closed before the file is read from outside, so that the checks see what was stored and not
    // what the object still held.
    journal.reset();

    std::map<std::string, std::string> desk_of, instance_of;
    for (const auto& row : support::journalRows(path())) {
        desk_of[row.at("request_id")] = row.at("desk");
        instance_of[row.at("request_id")] = row.at("instance");
    }
    // The map is compared whole, so the request RUN-1 must not turn up in it: creating a run with
    // a queued row writes no operation row yet.
    EXPECT_EQ(desk_of, (std::map<std::string, std::string>{
                           {"OLD-1", "<null>"}, {"A-1", "财务一号台"}, {"A-2", "财务一号台"}, {"B-1", "desk 2"}}));
    EXPECT_EQ(instance_of["OLD-1"], "<null>");
    EXPECT_EQ(instance_of["A-1"], "00000000000000a1");
    EXPECT_EQ(instance_of["A-2"], "00000000000000a1");
    EXPECT_EQ(instance_of["B-1"], "00000000000000b2");

    // The runs table is read with plain SQL and a read-only connection, so the check does not lean
    // on the journal's own reading code.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT desk, instance FROM runs", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // The text belongs to the statement and is valid only until the next step or finalize, so both
    // columns are compared before the step that expects no second run.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "财务一号台");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), "00000000000000a1");
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    // The statement goes first: sqlite3_close refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(DeskJournal, TheHistoryFiltersByDeskExactlyAndPagesWithinIt) {
    open({});
    add("order", "OLD-1");
    open({"pc-12/li.wei", "1"});
    // A-2 is the only query among the five, so a filter by desk and kind has to leave out a row
    // from the middle of a page and still fill the page with two.
    for (int i = 0; i < 5; ++i) add(i == 2 ? "query" : "order", "A-" + std::to_string(i));
    open({"pc-12", "2"});
    add("order", "B-0");
    // Another instance of the first desk writes after B-0, so that desk's rows do not lie next to
    // each other in the file. The filter must gather A-5 and A-4 across the gap, whatever instance
    // wrote them.
    open({"pc-12/li.wei", "3"});  // the same desk started again
    add("order", "A-5");
    // The blank in the name makes the "+" in the query below matter: it has to be decoded to a
    // space for C-0 to be found.
    open({"财务 一号台", "4"});
    add("order", "C-0");

    // An encoded %2F and a bare slash name the same desk. The match is case-sensitive, so "PC-12"
    // finds nothing. An empty "desk=" is no filter at all and brings back the row without a desk
    // as well, rather than asking for rows whose desk is empty.
    const struct {
        const char* query;
        std::vector<std::string> ids;
    } cases[] = {
        {"desk=pc-12%2Fli.wei&limit=2", {"A-5", "A-4", "A-3", "A-2", "A-1", "A-0"}},
        {"desk=pc-12/li.wei&kind=order&limit=2", {"A-5", "A-4", "A-3", "A-1", "A-0"}},
        {"desk=pc-12", {"B-0"}},  // exact: not a prefix of another desk
        {"desk=%E8%B4%A2%E5%8A%A1+%E4%B8%80%E5%8F%B7%E5%8F%B0", {"C-0"}},
        {"desk=PC-12", {}},
        {"desk=", {"C-0", "A-5", "B-0", "A-4", "A-3", "A-2", "A-1", "A-0", "OLD-1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listed(c.query), c.ids) << c.query;
        // The count ignores the page limit: the first query has limit=2 and still counts 6.
        EXPECT_EQ(counted(c.query), static_cast<std::int64_t>(c.ids.size())) << c.query;
    }
}

TEST_F(DeskJournal, TheDesksThatWroteRowsAreNamedOnceEachInByteOrder) {
    // Filled beforehand to show that ReadDesks replaces what the vector holds instead of adding to
    // it.
    std::vector<std::string> desks{"stale"};
    open({});
    EXPECT_FALSE(journal::ReadDesks(path(), desks));
    EXPECT_TRUE(desks.empty()) << "an empty journal names none";
    add("order", "OLD-1");
    // One desk comes twice, and each pass writes two rows, so a list that did not merge equal
    // names would be longer than four.
    for (const char* desk : {"pc-12/li.wei", "财务一号台", "pc-12", "Pc-12", "pc-12/li.wei"}) {
        open({desk, "1"});
        add("order", std::string("R-") + desk);
        add("query", std::string("Q-") + desk);
    }
    open({});
    add("order", "OLD-2");
    EXPECT_FALSE(journal::ReadDesks(path(), desks));
    // In byte order "Pc-12" comes first because "P" is below "p", a name comes before a longer one
    // that begins with it, and the Chinese name is last because its first byte, 0xe8, is above
    // ASCII. The two rows written without a desk add no entry.
    EXPECT_EQ(desks, (std::vector<std::string>{"Pc-12", "pc-12", "pc-12/li.wei", "财务一号台"}));
}

TEST_F(DeskJournal, TheExportNamesEachRowsDeskAndNoneForRowsWrittenBefore) {
    open({});
    add("order", "OLD-1");
    open({"财务一号台", "1"});
    add("order", "A-1");
    base::Error err;
    journal::Filter f = gomod::ParseFilter("", err);
    bool more = false;
    const base::TextResult csv = gomod::CsvPage(path(), f, more);
    ASSERT_FALSE(csv.err) << *csv.err;
    std::vector<std::string> lines;
    for (size_t at = 3; at < csv.value.size();) {
        const size_t end = csv.value.find("\r\n", at);
        lines.push_back(csv.value.substr(at, end - at));
        at = end + 2;
    }
    // The header and two rows, newest first: lines[1] is A-1 and lines[2] is OLD-1.
    ASSERT_EQ(lines.size(), 3u) << csv.value;
    EXPECT_NE(lines[0].find(",台席 desk,类型 kind,"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(",财务一号台,order,"), std::string::npos) << lines[1];
    // A row without a desk has an empty field, seen as two commas ahead of the kind. The column
    // stays, so the fields after it do not move.
    EXPECT_NE(lines[2].find(",,order,"), std::string::npos) << lines[2];
}

// The history's interface and the status page, over a real listener.
class DeskOverHttp : public DeskJournal {
protected:
    // Call this after the last open(). The app is given the bare pointer to the current journal,
    // and opening another one afterwards would destroy the object the routes are using.
    void start() {
        app_.settings.gateway_url = "https://127.0.0.1:9";
        app_.settings.desk = "财务一号台";
        app_.services.journal = journal.get();
        router_ = gomod::MakeRoutes(app_);
        server_ = std::make_unique<support::TestServer>(router_);
    }
    support::ParsedResponse get(const std::string& target) {
        return support::fetch(server_->port(),
                              "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    }
    // Gives request id and desk for each listed row. An answer other than 200 is recorded and
    // yields an empty list, so an error body is never parsed as JSON. A null desk becomes "<null>"
    // to keep it apart from an empty text.
    std::vector<std::pair<std::string, std::string>> rows(const std::string& target) {
        const support::ParsedResponse r = get(target);
        EXPECT_EQ(r.status, 200) << target << ": " << r.body;
        std::vector<std::pair<std::string, std::string>> out;
        if (r.status != 200) return out;
        const json::value list = json::parse(r.body);
        for (const json::value& row : list.at("rows").as_array()) {
            const json::value& desk = row.at("desk");
            out.emplace_back(row.at("request_id").as_string().c_str(),
                             desk.is_null() ? "<null>" : desk.as_string().c_str());
        }
        return out;
    }

    // The order of these three matters at the end of a test: the server is destroyed first, then
    // the router, then the app. The journal the app points to lives in the base class and goes
    // after all of them.
    gomod::App app_;
    web::Router router_;
    std::unique_ptr<support::TestServer> server_;
};

TEST_F(DeskOverHttp, TheListShowsAndFiltersByDeskAndTheDetailNamesIt) {
    open({});
    add("order", "OLD-1");
    open({"pc-12", "1"});
    add("order", "B-0");
    open({"财务一号台", "00000000000000c3"});
    // The id is kept because the detail address below is built from it, while the lists are
    // checked by request id.
    const std::int64_t mine = add("order", "A-0");
    start();
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rows("/history/api/operations"), (Rows{{"A-0", "财务一号台"}, {"B-0", "pc-12"}, {"OLD-1", "<null>"}}));
    // The query holds the UTF-8 bytes of the name in percent form, as a browser would send them.
    EXPECT_EQ(rows("/history/api/operations?desk=%E8%B4%A2%E5%8A%A1%E4%B8%80%E5%8F%B7%E5%8F%B0"),
              (Rows{{"A-0", "财务一号台"}}));
    EXPECT_EQ(rows("/history/api/operations?desk=pc-12&kind=order"), (Rows{{"B-0", "pc-12"}}));
    // A desk that wrote nothing gives a total of 0 and an empty list, so the page needs no special
    // case for it.
    const json::value total = json::parse(get("/history/api/operations?desk=nobody").body);
    EXPECT_EQ(total.at("total").to_number<int>(), 0);
    EXPECT_TRUE(total.at("rows").as_array().empty());

    const json::value row = json::parse(get("/history/api/operations/" + std::to_string(mine)).body);
    EXPECT_EQ(row.at("desk").as_string(), "财务一号台");
    EXPECT_EQ(row.at("instance").as_string(), "00000000000000c3");

    const support::ParsedResponse csv = get("/history/api/export.csv?desk=pc-12");
    EXPECT_EQ(csv.status, 200);
    EXPECT_NE(csv.body.find(",pc-12,order,"), std::string::npos) << csv.body;
    EXPECT_NE(csv.body.find(",M1,B-0,"), std::string::npos) << csv.body;
    // Without this check an export that ignored the filter would still pass, since it would
    // contain B-0 too.
    EXPECT_EQ(csv.body.find("A-0"), std::string::npos) << csv.body;
}

TEST_F(DeskOverHttp, TheDesksAreListedForTheFilter) {
    open({});
    add("order", "OLD-1");
    open({"pc-12", "1"});
    add("order", "B-0");
    open({"财务一号台", "2"});
    add("order", "A-0");
    start();
    const support::ParsedResponse r = get("/history/api/desks");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"desks":["pc-12","财务一号台"]})");
    // The origin matches the host and the body is empty, so the 405 is about the method and
    // nothing else in the request.
    const support::ParsedResponse post =
        support::fetch(server_->port(),
                       "POST /history/api/desks HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n"
                       "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(post.status, 405);
}

TEST_F(DeskOverHttp, TheStatusNamesTheDeskAndThisStartsInstance) {
    open({"财务一号台", "00000000000000d4"});
    start();
    const support::ParsedResponse r = get("/status/state");
    ASSERT_EQ(r.status, 200) << r.body;
    const json::value state = json::parse(r.body);
    // The two values have different sources: the desk is the one start() put into the settings,
    // the instance is the one open() gave to the journal.
    EXPECT_EQ(state.at("settings").at("desk").as_string(), "财务一号台");
    EXPECT_EQ(state.at("journal").at("instance").as_string(), "00000000000000d4");
}

}  // namespace
