// Which certificates the gateway client trusts, as handed to libcurl: the
// system store (on Windows its own certificate store, elsewhere libcurl's
// directory or bundle) plus the extra CA file, or a named directory standing
// in for the system store.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/files.h"
#include "utils/gateway/trust_and_proxy.h"

namespace {

struct TrustCase {
    const char* what;
    bool extraFile;
    bool systemDir;
};
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.what; }

class TrustChoice : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TrustChoice, TheSystemStoreIsKeptBesideTheExtraFile) {
    const TrustCase& c = GetParam();
    support::TempDir dir;
    const std::string extra = dir.file("extra-ca.pem");
    support::writeFile(extra, "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
    const std::string systemDir = dir.path().string();
    const utils::TrustSettings t = utils::chooseTrust(c.extraFile ? extra : "", c.systemDir ? systemDir : "");
    ASSERT_FALSE(t.err) << *t.err;
#ifdef _WIN32
    // Windows' own store, unless a directory stands in for it.
    EXPECT_EQ(t.nativeStore, !c.systemDir);
#else
    EXPECT_FALSE(t.nativeStore);
#endif
    if (c.systemDir) {
        ASSERT_TRUE(t.caPath);
        EXPECT_EQ(*t.caPath, systemDir);
    }
    if (c.extraFile) {
        // The extra file goes to libcurl by name or inside the bundle blob.
        const bool named = t.caInfo && *t.caInfo == extra;
        EXPECT_TRUE(named || t.caBlob.find("BEGIN CERTIFICATE") != std::string::npos);
    } else if (c.systemDir) {
        ASSERT_TRUE(t.caInfo);
        EXPECT_EQ(*t.caInfo, "") << "the directory is the whole store: no bundle beside it";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustChoice,
                         ::testing::Values(TrustCase{"system_store_only", false, false},
                                           TrustCase{"system_store_and_extra_file", true, false},
                                           TrustCase{"directory_only", false, true},
                                           TrustCase{"directory_and_extra_file", true, true}),
                         [](const ::testing::TestParamInfo<TrustCase>& c) { return std::string(c.param.what); });

}  // namespace
