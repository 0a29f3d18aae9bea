#include "support/child_process.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

#include <algorithm>

#include "platform/wide_text.h"
#include "support/shell.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace support {

#ifdef _WIN32

namespace {

// This process's environment with the extra entries put in (an entry of the
// same name, in any letter case, replaced), as CreateProcessW takes it.
std::wstring environmentBlock(const std::vector<std::string>& extraEnv) {
    std::vector<std::wstring> entries;
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* e = env; *e != L'\0'; e += std::wcslen(e) + 1) entries.emplace_back(e);
        FreeEnvironmentStringsW(env);
    }
    auto nameOf = [](const std::wstring& e) {
        std::wstring n = e.substr(0, e.find(L'=', 1));  // "=C:=..." entries start with '='
        std::transform(n.begin(), n.end(), n.begin(), ::towupper);
        return n;
    };
    for (const std::string& extra : extraEnv) {
        const std::wstring w = platform::wide_text(extra);
        std::erase_if(entries, [&](const std::wstring& e) { return nameOf(e) == nameOf(w); });
        entries.push_back(w);
    }
    std::wstring block;
    for (const auto& e : entries) block += e + L'\0';
    return block + L'\0';
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) throw std::runtime_error("pipe failed");
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

    std::string line = shellQuote(program);
    for (const auto& a : args) line += " " + shellQuote(a);
    std::wstring wline = platform::wide_text(line);
    std::wstring env = environmentBlock(extraEnv);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi{};
    bool started = false;
    // Under Wine a start now and then fails while many programs start at once.
    for (int attempt = 1; attempt <= 3 && !started; ++attempt) {
        started = CreateProcessW(nullptr, wline.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &si, &pi) != 0;
        if (!started) Sleep(200);
    }
    const DWORD why = GetLastError();
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!started) {
        CloseHandle(readEnd);
        throw std::runtime_error("cannot start " + program + ": error " + std::to_string(why));
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    reader_ = std::thread([this, readEnd] { readLoop(reinterpret_cast<std::intptr_t>(readEnd)); });
}

#else

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    const int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    reader_ = std::thread([this, fd = pipeFds[0]] { readLoop(fd); });
}

#endif

ChildProcess::~ChildProcess() {
    stop();
    if (reader_.joinable()) reader_.join();
}

void ChildProcess::readLoop(std::intptr_t pipe) {
    char buf[4096];
    for (;;) {
#ifdef _WIN32
        DWORD got = 0;
        // (got made signed first: a failed read at the end must give -1, not 2^32 - 1)
        const long long n =
            ReadFile(reinterpret_cast<HANDLE>(pipe), buf, sizeof buf, &got, nullptr) ? static_cast<long long>(got) : -1;
#else
        const int fd = static_cast<int>(pipe);
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
#endif
        std::lock_guard lock(mutex_);
        if (n <= 0) {
            eof_ = true;
            changed_.notify_all();
            break;
        }
        output_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
#ifdef _WIN32
    CloseHandle(reinterpret_cast<HANDLE>(pipe));
#else
    ::close(static_cast<int>(pipe));
#endif
}

std::string ChildProcess::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::string ChildProcess::outputAtEnd(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return eof_; });
    return output_;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos || eof_; }) &&
           output_.find(text) != std::string::npos;
}

std::string ChildProcess::readLine(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return output_.find('\n', lineAt_) != std::string::npos || eof_; });
    const size_t end = output_.find('\n', lineAt_);
    if (end == std::string::npos) throw std::runtime_error("no line of output from the program: " + output_);
    std::string line = output_.substr(lineAt_, end - lineAt_);
    lineAt_ = end + 1;
    return line;
}

#ifdef _WIN32

int ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    if (exited_ || process_ == nullptr) return status_;
    if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    exited_ = true;
    status_ = static_cast<int>(code);
    return status_;
}

int ChildProcess::stop() {
    if (process_ == nullptr) return status_;
    if (!exited_ && waitExit(std::chrono::milliseconds(0)) == -1) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 10000);
        exited_ = true;
        status_ = -1;
    }
    CloseHandle(process_);
    process_ = nullptr;
    return status_;
}

int ChildProcess::kill() { return stop(); }

void ChildProcess::signal(int) {}

#else

int ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    if (exited_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return status_;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ChildProcess::stop() {
    if (exited_ || pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    if (waitExit(std::chrono::seconds(10)) == -1 && !exited_) {
        ::kill(pid_, SIGKILL);
        waitExit(std::chrono::seconds(10));
    }
    return status_;
}

int ChildProcess::kill() {
    if (exited_ || pid_ <= 0) return status_;
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(10));
    return status_;
}

void ChildProcess::signal(int number) {
    if (!exited_ && pid_ > 0) ::kill(pid_, number);
}

#endif

}  // namespace support
