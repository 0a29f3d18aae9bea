#include "support/capture_fd.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace support {

namespace {
void flushAll() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}
}  // namespace

CaptureFd::CaptureFd(int fd) : fd_(fd) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tc-capture-XXXXXX").string();
    file_ = ::mkstemp(tmpl.data());
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(tmpl.c_str());  // gone with the last descriptor
    flushAll();
    saved_ = ::dup(fd_);
    if (saved_ < 0 || ::dup2(file_, fd_) < 0) throw std::runtime_error("cannot redirect descriptor " + std::to_string(fd_));
}

CaptureFd::~CaptureFd() {
    finish();
    if (file_ >= 0) ::close(file_);
}

std::string CaptureFd::text() const {
    flushAll();
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(file_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    return out;
}

std::string CaptureFd::finish() {
    if (saved_ < 0) return text();
    std::string out = text();
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    return out;
}

}  // namespace support
