#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks), the
// form every binary value of the gateway exchange travels in.
#include <string>
#include <string_view>

#include "base/result.h"

namespace utils {

std::string Base64Encode(std::string_view bytes);

// Padding is required; CR and LF are skipped anywhere. Decoding stops at the
// first byte that cannot belong to a valid text, with the error
// "illegal base64 data at input byte N", N being that byte's offset in the
// input (the input's length when the text ends too early: a missing "=").
// The value holds every whole 4-character group decoded before that point.
base::TextResult Base64Decode(std::string_view text);

}  // namespace utils
