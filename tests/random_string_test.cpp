#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "utils/JsonUtils.h"

namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST(GetRandomString, LengthAndAlphabet) {
    for (std::size_t n : {0u, 1u, 16u, 63u, 1000u}) {
        const std::string s = utils::GetRandomString(n);
        EXPECT_EQ(s.size(), n);
        EXPECT_EQ(s.find_first_not_of(kAlphabet), std::string::npos) << s;
    }
}

TEST(GetRandomString, DrawsInQuickSuccessionDiffer) {
    // A clock-seeded generator gives equal keys within one clock tick.
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(utils::GetRandomString(16));
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(GetRandomString, CharactersAreUniform) {
    std::array<long, 62> counts{};
    constexpr int draws = 10000;
    for (int i = 0; i < draws; ++i)
        for (char c : utils::GetRandomString(16)) ++counts[kAlphabet.find(c)];
    const double expected = draws * 16.0 / 62;
    double chi2 = 0;
    for (long n : counts) chi2 += (n - expected) * (n - expected) / expected;
    // 61 degrees of freedom: mean 61, and above 130 about once in a million
    // runs. Taking a byte modulo 62 without rejection lands above 1000.
    EXPECT_LT(chi2, 130.0);
}

}  // namespace
