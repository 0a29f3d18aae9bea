#include "support/capture_fd.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <random>
#else
#include <unistd.h>
#endif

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

#ifdef _WIN32
// The program writes through the standard handles, not the C descriptors.
void pointStdHandle(int fd) {
    const DWORD which = fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    if (fd <= 2) SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}
#endif
}  // namespace

#ifdef _WIN32

CaptureFd::CaptureFd(int fd) : fd_(fd) {
    std::random_device seed;
    path_ = (std::filesystem::temp_directory_path() / ("tc-capture-" + std::to_string(seed()) + std::to_string(seed())))
                .string();
    file_ = _open(path_.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (file_ < 0) throw std::runtime_error("cannot make " + path_);
    flushAll();
    saved_ = _dup(fd_);
    if (saved_ < 0 || _dup2(file_, fd_) < 0)
        throw std::runtime_error("cannot redirect descriptor " + std::to_string(fd_));
    pointStdHandle(fd_);
}

CaptureFd::~CaptureFd() {
    finish();
    if (file_ >= 0) _close(file_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

std::string CaptureFd::text() const {
    flushAll();
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string CaptureFd::finish() {
    if (saved_ < 0) return text();
    std::string out = text();
    _dup2(saved_, fd_);
    pointStdHandle(fd_);
    _close(saved_);
    saved_ = -1;
    return out;
}

#else

CaptureFd::CaptureFd(int fd) : fd_(fd) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tc-capture-XXXXXX").string();
    file_ = ::mkstemp(tmpl.data());
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(tmpl.c_str());  // gone with the last descriptor
    flushAll();
    saved_ = ::dup(fd_);
    if (saved_ < 0 || ::dup2(file_, fd_) < 0)
        throw std::runtime_error("cannot redirect descriptor " + std::to_string(fd_));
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

#endif

}  // namespace support
