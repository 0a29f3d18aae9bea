#include "web/clean_path.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/case_names.h"

namespace {

struct Case {
    const char* in;
    const char* want;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << support::printable(c.in) << " -> " << support::printable(c.want);
}

class CleanPath : public ::testing::TestWithParam<Case> {};

TEST_P(CleanPath, Cleans) {
    const Case& c = GetParam();
    EXPECT_EQ(web::clean_path(c.in), c.want) << "input: \"" << c.in << "\"";
}

INSTANTIATE_TEST_SUITE_P(Table, CleanPath,
                         ::testing::Values(
                             // Already clean.
                             Case{"/", "/"}, Case{"/a", "/a"}, Case{"/a/b", "/a/b"}, Case{"/a/b/", "/a/b/"},
                             Case{"/js/app.js", "/js/app.js"},
                             // Empty and unrooted.
                             Case{"", "/"}, Case{"a", "/a"}, Case{"a/b/", "/a/b/"}, Case{".", "/"}, Case{"..", "/"},
                             // Repeated slashes.
                             Case{"//", "/"}, Case{"///a", "/a"}, Case{"/a//b", "/a/b"}, Case{"/a///b///", "/a/b/"},
                             // "." segments.
                             Case{"/./", "/"}, Case{"/a/./b", "/a/b"}, Case{"/a/.", "/a"}, Case{"/a/./", "/a/"},
                             Case{"/.a", "/.a"}, Case{"/a./b", "/a./b"},
                             // ".." takes the segment before it away.
                             Case{"/a/../b", "/b"}, Case{"/a/b/../c", "/a/c"}, Case{"/a/b/..", "/a"},
                             Case{"/a/b/../", "/a/"}, Case{"/a/../transferAccountQuery", "/transferAccountQuery"},
                             Case{"/a/b/../../c/", "/c/"},
                             // ".." at the root stays at the root.
                             Case{"/..", "/"}, Case{"/../", "/"}, Case{"/../a", "/a"}, Case{"/../../a/../../b", "/b"},
                             Case{"/a/../..", "/"},
                             // Names that merely contain dots are ordinary segments.
                             Case{"/...", "/..."}, Case{"/..a/b", "/..a/b"}, Case{"/a..", "/a.."},
                             // Mixed.
                             Case{"//js/./sub//../app.js", "/js/app.js"}, Case{"/js/", "/js/"}, Case{"/js", "/js"},
                             Case{"/transferAccountOrder/", "/transferAccountOrder/"}),
                         [](const ::testing::TestParamInfo<Case>& p) { return support::readable_name(p.param.in); });

TEST_P(CleanPath, IsCleanExactlyWhenCleaningChangesNothing) {
    const Case& c = GetParam();
    EXPECT_EQ(web::is_clean_path(c.in), std::string(c.in) == c.want) << "input: \"" << c.in << "\"";
}

// Every path of up to seven characters made of '/', '.', 'a' and 'b': the
// quick check must agree with cleaning on each, or a request would be routed
// (or a file looked up) under a path that is not its clean form.
TEST(CleanPathProperty, QuickCheckAgreesWithCleaningOnEveryShortPath) {
    const char alphabet[] = {'/', '.', 'a', 'b'};
    size_t clean = 0;
    for (size_t len = 0; len <= 7; ++len) {
        size_t total = 1;
        for (size_t i = 0; i < len; ++i) total *= sizeof alphabet;
        for (size_t n = 0; n < total; ++n) {
            std::string p;
            for (size_t i = 0, k = n; i < len; ++i, k /= sizeof alphabet) p.push_back(alphabet[k % sizeof alphabet]);
            const bool want = web::clean_path(p) == p;
            ASSERT_EQ(web::is_clean_path(p), want) << "input: \"" << p << "\"";
            clean += want;
        }
    }
    EXPECT_GT(clean, 100u);  // the clean ones are among them, not only unclean paths
}

TEST(CleanPathProperty, CleaningIsIdempotent) {
    for (const char* p : {"", "/a//b/../c/.", "x/../../y/", "/./.././/z//", "/a/b/c/../../../.."}) {
        std::string once = web::clean_path(p);
        EXPECT_EQ(web::clean_path(once), once) << p;
    }
}

}  // namespace
