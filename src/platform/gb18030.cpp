#include "platform/gb18030.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>

#include <cerrno>
#include <memory>
#include <type_traits>
#endif

namespace platform {

#ifdef _WIN32

namespace {

constexpr UINT kGb18030CodePage = 54936;

}  // namespace

std::optional<std::string> gb18030_to_utf8(std::string_view bytes) {
    if (bytes.empty()) return std::string();
    const int in_size = static_cast<int>(bytes.size());
    const int wide_size =
        MultiByteToWideChar(kGb18030CodePage, MB_ERR_INVALID_CHARS, bytes.data(), in_size, nullptr, 0);
    if (wide_size <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(kGb18030CodePage, MB_ERR_INVALID_CHARS, bytes.data(), in_size, wide.data(), wide_size);
    const int out_size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    if (out_size <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(out_size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, out.data(), out_size, nullptr, nullptr);
    return out;
}

#else

namespace {

struct IconvClose {
    void operator()(iconv_t cd) const { iconv_close(cd); }
};
using IconvPtr = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvClose>;

}  // namespace

std::optional<std::string> gb18030_to_utf8(std::string_view bytes) {
    const iconv_t opened = iconv_open("UTF-8", "GB18030");
    if (opened == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    IconvPtr cd(opened);
    // A GB18030 character is one to four bytes and its UTF-8 form at most
    // four: twice the input (plus a little) always holds the output.
    std::string out(bytes.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* to = out.data();
    std::size_t out_left = out.size();
    while (in_left > 0) {
        if (iconv(cd.get(), &in, &in_left, &to, &out_left) == static_cast<std::size_t>(-1)) {
            if (errno != E2BIG) return std::nullopt;  // EILSEQ: undefined bytes; EINVAL: cut off at the end
            const std::size_t used = static_cast<std::size_t>(to - out.data());
            out.resize(out.size() * 2);
            to = out.data() + used;
            out_left = out.size() - used;
        }
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
    return out;
}

#endif

}  // namespace platform
