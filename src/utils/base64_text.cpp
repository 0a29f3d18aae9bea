/*
 * Passes the bytes straight to Base64Encode, so both layers share one encoder.
 */
#include "utils/base64_text.h"

#include "utils/crypto/base64.h"

namespace utils {

std::string Base64Text(std::string_view bytes) { return Base64Encode(bytes); }

}  // namespace utils
