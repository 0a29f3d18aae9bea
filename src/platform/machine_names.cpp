// The machine's and the user's names, as the operating system gives them:
// what a console is called by default among the desks sharing a journal.
#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>
#endif

#include <string>

#include "platform/platform.h"

namespace platform {

#ifdef _WIN32

namespace {

std::string utf8_of(const wchar_t* w, DWORD n) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return "";
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

std::string host_name() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &n)) return "";
    return utf8_of(name, n);
}

std::string user_name() {
    wchar_t name[257] = {};  // UNLEN + 1
    DWORD n = 257;
    if (!GetUserNameW(name, &n) || n == 0) return "";
    return utf8_of(name, n - 1);  // n counted the terminating null
}

#else

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::string user_name() {
    // The account the process runs as; the environment only when the system has no entry for it.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0')
        return found->pw_name;
    for (const char* variable : {"USER", "LOGNAME"})
        if (const char* v = std::getenv(variable); v != nullptr && v[0] != '\0') return v;
    return "";
}

#endif

}  // namespace platform
