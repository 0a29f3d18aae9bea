#include "web/clean_path.h"

#include <gtest/gtest.h>

#include <ostream>

#include "support/case_names.h"

namespace {

struct Case {
    const char* in;
    const char* want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << support::printable(c.in) << " -> " << support::printable(c.want); }

class CleanPath : public ::testing::TestWithParam<Case> {};

TEST_P(CleanPath, Cleans) {
    const Case& c = GetParam();
    EXPECT_EQ(web::clean_path(c.in), c.want) << "input: \"" << c.in << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CleanPath,
    ::testing::Values(
        // Already clean.
        Case{"/", "/"}, Case{"/a", "/a"}, Case{"/a/b", "/a/b"}, Case{"/a/b/", "/a/b/"}, Case{"/js/app.js", "/js/app.js"},
        // Empty and unrooted.
        Case{"", "/"}, Case{"a", "/a"}, Case{"a/b/", "/a/b/"}, Case{".", "/"}, Case{"..", "/"},
        // Repeated slashes.
        Case{"//", "/"}, Case{"///a", "/a"}, Case{"/a//b", "/a/b"}, Case{"/a///b///", "/a/b/"},
        // "." segments.
        Case{"/./", "/"}, Case{"/a/./b", "/a/b"}, Case{"/a/.", "/a"}, Case{"/a/./", "/a/"}, Case{"/.a", "/.a"},
        Case{"/a./b", "/a./b"},
        // ".." takes the segment before it away.
        Case{"/a/../b", "/b"}, Case{"/a/b/../c", "/a/c"}, Case{"/a/b/..", "/a"}, Case{"/a/b/../", "/a/"},
        Case{"/a/../transferAccountQuery", "/transferAccountQuery"}, Case{"/a/b/../../c/", "/c/"},
        // ".." at the root stays at the root.
        Case{"/..", "/"}, Case{"/../", "/"}, Case{"/../a", "/a"}, Case{"/../../a/../../b", "/b"},
        Case{"/a/../..", "/"},
        // Names that merely contain dots are ordinary segments.
        Case{"/...", "/..."}, Case{"/..a/b", "/..a/b"}, Case{"/a..", "/a.."},
        // Mixed.
        Case{"//js/./sub//../app.js", "/js/app.js"}, Case{"/js/", "/js/"}, Case{"/js", "/js"},
        Case{"/transferAccountOrder/", "/transferAccountOrder/"}),
    [](const ::testing::TestParamInfo<Case>& p) { return support::readable_name(p.param.in); });

TEST(CleanPathProperty, CleaningIsIdempotent) {
    for (const char* p : {"", "/a//b/../c/.", "x/../../y/", "/./.././/z//", "/a/b/c/../../../.."}) {
        std::string once = web::clean_path(p);
        EXPECT_EQ(web::clean_path(once), once) << p;
    }
}

}  // namespace
