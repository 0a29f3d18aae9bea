#include "platform/whole_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#ifdef _WIN32
#include "platform/wide_text.h"
#endif

#include "platform/file_info.h"
#include "platform/platform.h"

namespace platform {

namespace {

std::string failure(const char* step, const std::string& path, int err) {
    return std::string(step) + " " + path + ": " + os_reason(err);
}

void read_regular(const std::string& path, WholeFile& out) {
    InputFile file;
    if (int err = file.open(path); err != 0) {
        out.error = failure("open", path, err);
        return;
    }
    out.info = file.info();
    std::string& text = out.bytes;
    text.resize(static_cast<size_t>(file.info().size));
    size_t have = 0;
    for (;;) {
        if (have == text.size()) {
            // The file may have grown since it was opened: read on to its end.
            char probe[4096];
            long long n = file.read_at(have, probe, sizeof probe);
            if (n < 0) {
                out.error = failure("read", path, file.err());
                return;
            }
            if (n == 0) return;
            text.append(probe, static_cast<size_t>(n));
            have = text.size();
            continue;
        }
        long long n = file.read_at(have, text.data() + have, text.size() - have);
        if (n < 0) {
            text.resize(have);
            out.error = failure("read", path, file.err());
            return;
        }
        if (n == 0) {  // shrunk since it was opened
            text.resize(have);
            return;
        }
        have += static_cast<size_t>(n);
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

std::FILE* open_for_reading(const std::string& path) {
#ifdef _WIN32
    // fopen would take the bytes in the ANSI code page; paths here are UTF-8.
    const std::optional<std::wstring> wide = wide_name(path);
    if (!wide) {
        errno = ENOENT;  // no file can have a name that is not UTF-8
        return nullptr;
    }
    return ::_wfopen(wide->c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

void read_any(const std::string& path, WholeFile& out) {
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> f(open_for_reading(path));
    if (!f) {
        out.error = failure("open", path, errno != 0 ? errno : ENOENT);
        return;
    }
    char buf[16384];
    while (true) {
        std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        out.bytes.append(buf, n);
        if (n < sizeof buf) break;
    }
    if (std::ferror(f.get())) out.error = failure("read", path, errno != 0 ? errno : EIO);
}

}  // namespace

WholeFile read_whole_file(const std::string& path, FileKinds kinds) {
    WholeFile out;
    out.info.err = ENOENT;
    if (kinds == FileKinds::regular) read_regular(path, out);
    else read_any(path, out);
    return out;
}

}  // namespace platform
