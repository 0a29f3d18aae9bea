#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/platform.h"
#include "utils/key_material.h"

namespace utils {

namespace {
struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
}  // namespace

FileContents readWholeFile(const std::string& path) {
    FileContents r;
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        r.err = "open " + path + ": " + platform::os_reason(errno != 0 ? errno : ENOENT);
        return r;
    }
    char buf[16384];
    while (true) {
        std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        r.bytes.append(buf, n);
        if (n < sizeof buf) break;
    }
    if (std::ferror(f.get())) {
        int e = errno != 0 ? errno : EIO;
        r.bytes.clear();
        r.err = "read " + path + ": " + platform::os_reason(e);
    }
    return r;
}

}  // namespace utils
