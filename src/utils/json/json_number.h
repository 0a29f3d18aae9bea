#pragma once
// Numbers of the sign string: the shortest decimal that reads back as the
// same double, laid out in plain positional notation, never with an exponent.
#include <string>

namespace utils {

// 100 -> "100", 1.5 -> "1.5", 1e21 -> "1000000000000000000000",
// 1.5e-7 -> "0.00000015", -0.0 -> "-0". A value that is not finite (never
// read from JSON) gives "NaN", "+Inf" or "-Inf".
std::string plain_decimal(double value);

}  // namespace utils
