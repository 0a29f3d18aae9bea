#include "support/shell.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_text.h"
#else
#include <sys/wait.h>
#endif

namespace support {

namespace {

#ifdef _WIN32

struct OwnedHandle {
    HANDLE h = nullptr;
    OwnedHandle() = default;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }
    void reset() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
};

// Runs the command line with standard input empty; standard output (and
// error with `withStderr`) collected into *output when given.
int runCommand(const std::string& command, std::string* output, bool withStderr) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle readEnd, writeEnd, nul;
    if (!CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0)) return -1;
    SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);  // the child gets the write end only
    nul.h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul.h;
    si.hStdOutput = writeEnd.h;
    si.hStdError = withStderr ? writeEnd.h : nul.h;
    PROCESS_INFORMATION pi{};
    std::wstring line = platform::wide_text(command);
    std::vector<wchar_t> mutableLine(line.begin(), line.end());
    mutableLine.push_back(L'\0');
    // Under Wine, starting a program now and then fails while many others
    // start at once (several test programs each running openssl): try again.
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                           &pi))
            break;
        if (attempt == 3) {
            if (output != nullptr) output->append("cannot start: error " + std::to_string(GetLastError()) + "\n");
            return -1;
        }
        Sleep(200);
    }
    OwnedHandle process, thread;
    process.h = pi.hProcess;
    thread.h = pi.hThread;
    writeEnd.reset();  // so reading ends when the child's copies close

    char buf[4096];
    DWORD got = 0;
    while (ReadFile(readEnd.h, buf, sizeof buf, &got, nullptr) && got > 0)
        if (output != nullptr) output->append(buf, got);
    WaitForSingleObject(process.h, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.h, &code)) return -1;
    return static_cast<int>(code);
}

#else

int runCommand(const std::string& command, std::string* output, bool withStderr) {
    std::FILE* p = ::popen((command + (withStderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        if (output != nullptr) output->append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

}  // namespace

std::string shellQuote(std::string_view s) {
#ifdef _WIN32
    // CommandLineToArgvW's rules: backslashes count only before a quote.
    std::string q = "\"";
    std::size_t slashes = 0;
    for (char c : s) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') q.append(slashes * 2 + 1, '\\');
        else q.append(slashes, '\\');
        slashes = 0;
        q += c;
    }
    q.append(slashes * 2, '\\');
    return q + "\"";
#else
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
#endif
}

std::string runOk(const std::string& command) {
    std::string out;
    const int status = runCommand(command, &out, true);
    if (status != 0)
        throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command + "\n" + out);
    return out;
}

int runStatus(const std::string& command) { return runCommand(command, nullptr, false); }

}  // namespace support
