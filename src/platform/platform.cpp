#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <pwd.h>
#include <sched.h>
#include <unistd.h>
#endif

#include <mutex>
#include <thread>

#include "platform/wide_text.h"
#include "text/ascii.h"

namespace platform {

namespace {

#ifdef _WIN32
bool write_console(HANDLE h, std::string_view text) {
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode)) return false;  // redirected: write bytes
    const std::wstring wide = wide_text(text);
    DWORD written = 0;
    return WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0;
}

void write_fd(int fd, std::string_view text) {
    HANDLE h = GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (write_console(h, text)) return;
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}
#else
void write_fd(int fd, std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}
#endif

// One line, one piece: a line longer than a pipe takes at once would
// otherwise come out mixed with the lines of other threads.
std::mutex& output_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

void write_stdout(std::string_view text) {
    std::lock_guard<std::mutex> lock(output_lock());
    write_fd(1, text);
}

void write_stderr(std::string_view text) {
    std::lock_guard<std::mutex> lock(output_lock());
    write_fd(2, text);
}

std::string local_timestamp() {
    const std::tm tm = local_calendar(std::time(nullptr));
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

unsigned usable_cores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

std::tm utc_calendar(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    return tm;
}

std::tm local_calendar(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

std::string os_reason(int err) {
    char buf[256];
#ifdef _WIN32
    strerror_s(buf, sizeof buf, err);
    std::string s = buf;
#else
    // GNU strerror_r may return a static string instead of filling buf.
    std::string s = ::strerror_r(err, buf, sizeof buf);
#endif
    // Reasons read as lower-case phrases after a colon ("bind: address already in use").
    if (!s.empty() && ascii::is_upper(s[0]) && (s.size() < 2 || !ascii::is_upper(s[1]))) s[0] = ascii::to_lower(s[0]);
    return s;
}

}  // namespace platform
