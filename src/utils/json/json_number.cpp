#include "utils/json/json_number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace utils {

std::string plain_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Inf" : "+Inf";

    // Shortest round-trip digits come from the scientific form; the fixed form
    // would print the exact binary value of large numbers instead.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    std::string out;
    std::size_t i = 0;
    if (sci[i] == '-') {  // negative zero included
        out.push_back('-');
        ++i;
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (std::size_t k = i; k < e_pos; ++k)
        if (sci[k] != '.') digits.push_back(sci[k]);
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    const int count = static_cast<int>(digits.size());

    if (exponent >= count - 1) {
        out.append(digits);
        out.append(static_cast<std::size_t>(exponent) - static_cast<std::size_t>(count - 1), '0');
    } else if (exponent >= 0) {
        out.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exponent) + 1);
    } else {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits);
    }
    return out;
}

}  // namespace utils
