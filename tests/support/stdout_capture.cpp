#include "support/stdout_capture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace support {

StdoutCapture::StdoutCapture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tc-stdout-XXXXXX").string();
    file_ = ::mkstemp(tmpl.data());
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    path_ = tmpl;
    std::fflush(stdout);
    saved_ = ::dup(1);
    ::dup2(file_, 1);
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::finish() {
    if (saved_ < 0) return {};
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
    std::string out;
    ::lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(file_);
    std::filesystem::remove(path_);
    return out;
}

}  // namespace support
