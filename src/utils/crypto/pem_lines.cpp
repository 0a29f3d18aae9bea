#include "utils/crypto/pem_lines.h"

#include "base/abandon.h"

namespace utils {

std::vector<std::string_view> split(std::string_view buf, std::size_t lim) {
    std::vector<std::string_view> chunks;
    if (lim == 0) base::abandon("split: line length must be positive");
    chunks.reserve(buf.size() / lim + 1);
    while (buf.size() > lim) {
        chunks.push_back(buf.substr(0, lim));
        buf.remove_prefix(lim);
    }
    if (!buf.empty()) chunks.push_back(buf);
    return chunks;
}

}  // namespace utils
