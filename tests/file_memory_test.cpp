// The memory of pages and small files: an edit is seen by the next request
// whatever it keeps the same, the memory stays within its budget, and the
// answers it gives are the bytes the file gives.
#include "web/file_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gomod/App.h"
#include "platform/file_info.h"
#include "support/file_setup.h"
#include "support/files.h"
#include "support/http_capture.h"
#include "support/test_server.h"
#include "web/file_server.h"
#include "web/http_time.h"
#include "web/kept_heads.h"
#include "web/page.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool identities_here() { return platform::file_info(".").has_identity; }

// Files remembered for real: written, given a modification time well in the
// past, and left until their change time has left the racy window too. The
// window here is 300 ms, not the server's second: the edits below follow one
// another within a few milliseconds, well inside it either way.
class MemoryEdits : public ::testing::Test {
protected:
    static constexpr const char* kPage = "view/index.html";
    static constexpr const char* kScript = "js/app.js";
    static constexpr std::chrono::milliseconds kRacyWindow{300};

    void SetUp() override {
        if (!identities_here())
            GTEST_SKIP() << "Windows gives no file identity in one look, so nothing is remembered there";
        dir_.write(kPage, "<p>page A</p><!-- note -->");
        dir_.write(kScript, "let v = 'A';\n");
        old_ = unix_now() - 100;
        age(kPage);
        age(kScript);
        std::this_thread::sleep_for(kRacyWindow + 100ms);
        // Remembered by the first answer, answered from memory by the
        // second, and the script by its kept header block from the third.
        EXPECT_EQ(page(), "<p>page A</p>");
        EXPECT_EQ(script().body, "let v = 'A';\n");
        EXPECT_EQ(page(), "<p>page A</p>");
        EXPECT_EQ(script().body, "let v = 'A';\n");
        const unsigned long long from_heads = web::KeptHeads::of_this_thread().answered();
        EXPECT_EQ(script().body, "let v = 'A';\n");
        EXPECT_EQ(web::KeptHeads::of_this_thread().answered(), from_heads + 1);
        ASSERT_EQ(memory_.entries(), 2u) << "both should be answered from memory now";
    }

    void age(const std::string& path) const { ASSERT_EQ(support::setModifiedTime(path, old_, 250000000), ""); }

    std::string page() {
        web::PageResult r = web::render_page(kPage, memory_);
        return r.ok ? std::string(r.body) : "error: " + r.error;
    }
    support::ParsedResponse script() {
        // As a connection answers: a plain GET of a file in memory comes
        // from its kept header block once one is kept.
        return support::run_as_connection(support::make_request("GET", "/js/app.js"),
                                          support::AsyncHandler([this](web::ResponseWriter& w, const web::Request& r) {
                                              return web::serve_files(w, r, "js", "/js/", memory_);
                                          }));
    }

    web::FileMemory memory_{web::FileMemory::kBudget, kRacyWindow};
    long long old_ = 0;
    support::TempDir dir_;
    support::ScopedChdir cd_{dir_.path()};
};

// Edits of the same size one after another within the same second: each is
// seen by the next request. Where the file system's clock ticks coarsely,
// two of them may fall within one tick and leave size, inode and both times
// the same; so a file changed within the last second is never remembered.
TEST_F(MemoryEdits, EditsInTheSameSecondOfTheSameSizeAreSeen) {
    for (char v : std::string("BCDEFGHIJK")) {
        support::writeFile(kPage, std::string("<p>page ") + v + "</p><!-- note -->");
        EXPECT_EQ(page(), std::string("<p>page ") + v + "</p>");
        support::writeFile(kScript, std::string("let v = '") + v + "';\n");
        EXPECT_EQ(script().body, std::string("let v = '") + v + "';\n");
        EXPECT_EQ(memory_.find(web::FileMemory::Kind::page, kPage, platform::file_info(kPage).identity), nullptr) << v;
        EXPECT_EQ(memory_.find(web::FileMemory::Kind::file, kScript, platform::file_info(kScript).identity), nullptr)
            << v;
    }
}

// An edit of the same size that puts the old modification time back (as a
// copy keeping times does) still changes the change time.
TEST_F(MemoryEdits, AnEditWithItsOldTimePutBackIsSeen) {
    support::writeFile(kPage, "<p>page Z</p><!-- note -->");
    support::writeFile(kScript, "let v = 'Z';\n");
    age(kPage);
    age(kScript);
    EXPECT_EQ(page(), "<p>page Z</p>");
    const support::ParsedResponse r = script();
    EXPECT_EQ(r.body, "let v = 'Z';\n");
    EXPECT_EQ(r.header("Content-Length"), "13");
}

// A new file of the same size and time renamed over the old one.
TEST_F(MemoryEdits, ANewFileRenamedIntoPlaceIsSeen) {
    support::writeFile("view/index.html.new", "<p>page N</p><!-- note -->");
    support::writeFile("js/app.js.new", "let v = 'N';\n");
    age("view/index.html.new");
    age("js/app.js.new");
    fs::rename("view/index.html.new", kPage);
    fs::rename("js/app.js.new", kScript);
    EXPECT_EQ(page(), "<p>page N</p>");
    EXPECT_EQ(script().body, "let v = 'N';\n");
}

TEST_F(MemoryEdits, ADeletedFileIsGone) {
    fs::remove(kPage);
    fs::remove(kScript);
    EXPECT_EQ(page(), "error: open view/index.html: no such file or directory");
    const support::ParsedResponse r = script();
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
}

// ---- the rules by themselves -------------------------------------------------

platform::FileInfo info_at(long long mtime_ns, long long ctime_ns, std::uint64_t size = 10) {
    platform::FileInfo fi;
    fi.is_regular = true;
    fi.has_identity = true;
    fi.size = size;
    fi.identity = {1, 2, size, mtime_ns, ctime_ns};
    return fi;
}

TEST(FileMemoryRules, RacyAndLargeFilesAreNeverRemembered) {
    const web::FileMemory memory;
    const long long now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const long long old = now - 5'000'000'000LL;
    struct Case {
        const char* what;
        platform::FileInfo info;
        bool serve, keep;
    } cases[] = {
        {"old times", info_at(old, old), true, true},
        {"modified within the last second", info_at(now - 300'000'000, now - 300'000'000), false, false},
        {"modified ahead of the clock", info_at(now + 60'000'000'000LL, old), false, false},
        {"old, but changed within the last second", info_at(old, now - 300'000'000), true, false},
        {"64 KiB", info_at(old, old, 64 * 1024), true, true},
        {"over 64 KiB", info_at(old, old, 64 * 1024 + 1), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(memory.may_serve(c.info), c.serve) << c.what;
        EXPECT_EQ(memory.may_keep(c.info), c.keep) << c.what;
    }
    platform::FileInfo no_identity = info_at(old, old);
    no_identity.has_identity = false;
    EXPECT_FALSE(memory.may_serve(no_identity));
    platform::FileInfo directory = info_at(old, old);
    directory.is_regular = false;
    directory.is_dir = true;
    EXPECT_FALSE(memory.may_serve(directory));
}

std::shared_ptr<const web::FileMemory::Entry> entry(long long stamp, std::string bytes) {
    auto e = std::make_shared<web::FileMemory::Entry>();
    e->identity = {1, static_cast<std::uint64_t>(stamp), 0, stamp, stamp};  // its stamp alone tells it
    e->bytes = std::move(bytes);
    return e;
}

// Many files through a small memory: it never holds more than its budget,
// the least recently used go first, a file in use is kept, and a path
// remembered anew replaces its entry instead of counting twice.
TEST(FileMemoryRules, TheBudgetHoldsAndTheLeastRecentlyUsedGo) {
    constexpr std::size_t kBudget = 64 * 1024;
    web::FileMemory memory(kBudget);
    const std::string kilobyte(1024, 'k');
    for (int i = 0; i < 300; ++i) {
        memory.keep(web::FileMemory::Kind::file, "js/f" + std::to_string(i), entry(i, kilobyte));
        ASSERT_LE(memory.held(), kBudget) << i;
        // The first file is asked for all along, so it stays.
        EXPECT_NE(memory.find(web::FileMemory::Kind::file, "js/f0", entry(0, "")->identity), nullptr) << i;
    }
    EXPECT_GT(memory.entries(), 30u);
    EXPECT_LT(memory.entries(), 64u);
    EXPECT_EQ(memory.find(web::FileMemory::Kind::file, "js/f1", entry(1, "")->identity), nullptr);
    EXPECT_NE(memory.find(web::FileMemory::Kind::file, "js/f299", entry(299, "")->identity), nullptr);

    const std::size_t before = memory.held();
    const std::size_t count = memory.entries();
    memory.keep(web::FileMemory::Kind::file, "js/f299", entry(1000, kilobyte));
    EXPECT_EQ(memory.held(), before);
    EXPECT_EQ(memory.entries(), count);
    EXPECT_NE(memory.find(web::FileMemory::Kind::file, "js/f299", entry(1000, "")->identity), nullptr);
    // Asked for under another identity (the file changed), an entry is let go of at once.
    EXPECT_EQ(memory.find(web::FileMemory::Kind::file, "js/f0", entry(7, "")->identity), nullptr);
    EXPECT_EQ(memory.entries(), count - 1);
    EXPECT_EQ(memory.find(web::FileMemory::Kind::file, "js/f0", entry(0, "")->identity), nullptr);

    // Pages and files of the same path are different things.
    memory.keep(web::FileMemory::Kind::page, "js/f299", entry(1000, "page"));
    EXPECT_EQ(memory.find(web::FileMemory::Kind::file, "js/f299", entry(1000, "")->identity)->bytes, kilobyte);
    EXPECT_EQ(memory.find(web::FileMemory::Kind::page, "js/f299", entry(1000, "")->identity)->bytes, "page");
    // Even empty entries count, so no number of them outgrows the budget.
    for (int i = 0; i < 5000; ++i) memory.keep(web::FileMemory::Kind::file, "e" + std::to_string(i), entry(i, ""));
    EXPECT_LE(memory.held(), kBudget);
    EXPECT_LT(memory.entries(), 5000u);
}

// Served through the file server: many more files than the memory holds,
// each answered with its own bytes, first and again after others pushed it out.
TEST(FileMemoryServing, ManyFilesStayWithinTheBudget) {
    if (!identities_here())
        GTEST_SKIP() << "Windows gives no file identity in one look, so nothing is remembered there";
    support::TempDir dir;
    support::ScopedChdir cd(dir.path());
    constexpr int kFiles = 200;
    constexpr std::size_t kBudget = 128 * 1024;
    auto body = [](int i) { return std::string(4000, static_cast<char>('a' + i % 26)) + std::to_string(i) + "\n"; };
    for (int i = 0; i < kFiles; ++i) dir.write("js/f" + std::to_string(i) + ".txt", body(i));
    web::FileMemory memory(kBudget, 0s);
    const support::AsyncHandler serve = [&memory](web::ResponseWriter& w, const web::Request& r) {
        return web::serve_files(w, r, "js", "/js/", memory);
    };
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kFiles; ++i) {
            const support::ParsedResponse r =
                support::run(support::make_request("GET", "/js/f" + std::to_string(i) + ".txt"), serve);
            ASSERT_EQ(r.body, body(i)) << i;
            ASSERT_LE(memory.held(), kBudget);
        }
    }
    EXPECT_GT(memory.entries(), 10u);
    EXPECT_LT(memory.entries(), static_cast<std::size_t>(kFiles) / 4);
}

// Loop threads answering from one memory while the page changes under them:
// every answer is one of the versions written, whole.
TEST(FileMemoryServing, ThreadsShareItWhileThePageChanges) {
    if (!identities_here())
        GTEST_SKIP() << "Windows gives no file identity in one look, so nothing is remembered there";
    support::TempDir dir;
    support::ScopedChdir cd(dir.path());
    // Each version of its own size, so that no edit can keep the identity
    // in a memory without the racy window.
    std::vector<std::string> versions;
    for (int i = 0; i < 20; ++i)
        versions.push_back("<p>" + std::string(100 + i * 37, static_cast<char>('a' + i)) + "</p>");
    const std::set<std::string> allowed(versions.begin(), versions.end());
    dir.write("view/index.html", versions[0]);
    web::FileMemory memory(web::FileMemory::kBudget, 0s);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, answers{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                web::PageResult r = web::render_page("view/index.html", memory);
                // A rename is not atomic on every system; a page briefly
                // missing between versions is no torn answer.
                if (r.ok && !allowed.count(std::string(r.body))) bad.fetch_add(1);
                answers.fetch_add(1);
            }
        });
    for (int round = 0; round < 5; ++round)
        for (std::size_t i = 0; i < versions.size(); ++i) {
            dir.write("view/next.html", versions[i]);
            fs::rename("view/next.html", "view/index.html");
            std::this_thread::sleep_for(2ms);
        }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(answers.load(), 100);
    EXPECT_EQ(std::string(web::render_page("view/index.html", memory).body), versions.back());
}

// ---- through the real listener ---------------------------------------------

std::string without_date(std::string wire) {
    const std::size_t at = wire.find("\r\nDate: ");
    if (at == std::string::npos) return wire;
    const std::size_t end = wire.find("\r\n", at + 2);
    return wire.erase(at, end - at);
}

// The page and the script answer with the same bytes from the file, from
// memory and from a kept header block, through the listener, the routes and
// the answer writer, for GET, HEAD, a range and a conditional request.
TEST(FileMemoryServing, AnswersFromMemoryAreTheAnswersFromTheFile) {
    if (!identities_here())
        GTEST_SKIP() << "Windows gives no file identity in one look, so nothing is remembered there";
    support::TempDir dir;
    support::ScopedChdir cd(dir.path());
    std::string page = "<!DOCTYPE html>\n<html><!-- a note --><body>\n";
    while (page.size() < 3000) page += "<p class=\"row\">转账订单 a line of the page</p><!-- n -->\n";
    page += "</body></html>\n";
    dir.write("view/index.html", page);
    dir.write("js/app.js", "export function go() { return 1; }\n");
    dir.write("js/data.unknownext", "plain text of no known type\n");
    const long long old = unix_now() - 100;
    for (const char* p : {"view/index.html", "js/app.js", "js/data.unknownext"})
        ASSERT_EQ(support::setModifiedTime(p, old, 0), "");

    gomod::App app{};
    const web::Router router = gomod::MakeRoutes(app);
    support::TestServer server(router);
    auto req = [](const std::string& method, const std::string& path, const std::string& extra = "") {
        return method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra + "\r\n";
    };
    const std::vector<std::string> requests = {
        req("GET", "/"),
        req("HEAD", "/"),
        req("GET", "/js/app.js"),
        req("HEAD", "/js/app.js"),
        req("GET", "/js/app.js", "Range: bytes=7-14\r\n"),
        req("GET", "/js/app.js", "Range: bytes=0-1,5-6\r\n"),
        req("GET", "/js/app.js", "If-Modified-Since: " + std::string(web::http_date(old)) + "\r\n"),
        req("GET", "/js/data.unknownext"),
        req("GET", "/js/data.unknownext", "Range: bytes=-5\r\n"),
    };
    // Changed within the last second: every answer comes from the file.
    std::vector<std::string> from_file;
    for (const auto& r : requests) from_file.push_back(without_date(support::exchange(server.port(), r)));
    EXPECT_EQ(web::FileMemory::shared().find(web::FileMemory::Kind::file, "js/app.js",
                                             platform::file_info("js/app.js").identity),
              nullptr);

    std::this_thread::sleep_for(1100ms);
    for (const auto& r : requests) (void)support::exchange(server.port(), r);  // remembered here
    EXPECT_NE(web::FileMemory::shared().find(web::FileMemory::Kind::file, "js/app.js",
                                             platform::file_info("js/app.js").identity),
              nullptr);
    EXPECT_NE(web::FileMemory::shared().find(web::FileMemory::Kind::page, "view/index.html",
                                             platform::file_info("view/index.html").identity),
              nullptr);
    // From memory, and then (the plain GETs of the script) from the header
    // blocks those answers left on the loop threads.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const std::string wire = without_date(support::exchange(server.port(), requests[i]));
            if (from_file[i].find("multipart/byteranges") != std::string::npos) {
                // Each answer draws its own boundary; the rest is the same.
                EXPECT_EQ(wire.size(), from_file[i].size()) << requests[i];
                continue;
            }
            EXPECT_EQ(wire, from_file[i]) << "round " << round << ": " << requests[i];
        }
    }
    EXPECT_NE(from_file[0].find("Transfer-Encoding: chunked"), std::string::npos) << from_file[0];
    EXPECT_EQ(from_file[0].find("a note"), std::string::npos);
}

}  // namespace
