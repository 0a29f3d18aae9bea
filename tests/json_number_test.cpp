#include "utils/json/json_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace {

TEST(PlainDecimal, Table) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {100, "100"},
        {1.50, "1.5"},
        {-1.5, "-1.5"},
        {1e21, "1000000000000000000000"},
        {1e23, "100000000000000000000000"},  // not the exact binary value 99999999999999991611392
        {1.5e-7, "0.00000015"},
        {12345678901234567890.0, "12345678901234567000"},
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {123.456, "123.456"},
        {9007199254740993.0, "9007199254740992"},
        {1.0 / 3, "0.3333333333333333"},
        {0.001, "0.001"},
        {-0.001, "-0.001"},
        {1234.5e10, "12345000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::plain_decimal(c.value), c.text) << c.text;
    EXPECT_EQ(utils::plain_decimal(5e-324), "0." + std::string(323, '0') + "5");
    const std::string max = utils::plain_decimal(std::numeric_limits<double>::max());
    EXPECT_EQ(max, "17976931348623157" + std::string(292, '0'));
}

// Every output must read back as the same double, carry no exponent, and be
// no longer in significant digits than the shortest round-trip form.
TEST(PlainDecimal, RoundTripsRandomDoubles) {
    std::mt19937_64 rng(42);
    for (int i = 0; i < 200000; ++i) {
        double d;
        if (i % 2 == 0) {
            const std::uint64_t bits = rng();
            std::memcpy(&d, &bits, sizeof d);
            if (!std::isfinite(d)) continue;
        } else {
            // Values of everyday magnitudes, where both layouts occur.
            d = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 90);
            if (rng() & 1) d = -d;
        }
        const std::string text = utils::plain_decimal(d);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        const double back = std::strtod(text.c_str(), nullptr);
        ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
        if (text.find('.') != std::string::npos) {
            ASSERT_NE(text.back(), '0') << text;
            ASSERT_NE(text.back(), '.') << text;
        }
        // Significant digits equal those of the shortest %.17g-style search.
        std::string sig;
        for (char c : text)
            if (c >= '0' && c <= '9') sig.push_back(c);
        const auto first = sig.find_first_not_of('0');
        const auto last = sig.find_last_not_of('0');
        const std::size_t count = first == std::string::npos ? 1 : last - first + 1;
        int shortest = 1;
        char buf[40];
        for (; shortest <= 17; ++shortest) {
            std::snprintf(buf, sizeof buf, "%.*e", shortest - 1, d);
            if (std::strtod(buf, nullptr) == d) break;
        }
        ASSERT_LE(count, static_cast<std::size_t>(shortest)) << text;
    }
}

}  // namespace
