#pragma once
// A program started by a test, its standard output and error collected while
// it runs, stopped when the object goes: on POSIX SIGTERM, then SIGKILL; on
// Windows, which has no such request for a program without a console, it is
// terminated.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

class ChildProcess {
public:
    // `extraEnv` entries ("NAME=value") are added to this process's environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Everything the program wrote so far, both streams interleaved.
    std::string output() const;
    // Everything the program wrote, once its output has ended (it exited and
    // closed it), or what came until the timeout.
    std::string outputAtEnd(std::chrono::milliseconds timeout) const;
    // Waits until the output holds `text`; false after the timeout or once
    // the program has ended without writing it.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
    // The next line of output not yet taken, without its line feed; throws
    // std::runtime_error at the timeout or once the program ended without one.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends SIGTERM and waits; returns the exit status (-1 if killed by a
    // signal). On Windows: terminates it and returns -1 unless it had ended.
    int stop();
    // Ends the program at once, as a crash would (SIGKILL; on Windows it is
    // terminated), and waits; returns the exit status (-1).
    int kill();
    // Sends the signal (POSIX only) without waiting.
    void signal(int number);
    // Waits for the program to end by itself; -1 when it still runs at the timeout.
    int waitExit(std::chrono::milliseconds timeout);

private:
    // Reads the pipe (a descriptor, or a HANDLE on Windows) until it ends.
    void readLoop(std::intptr_t pipe);

#ifdef _WIN32
    void* process_ = nullptr;  // HANDLE
#else
    int pid_ = -1;
#endif
    int status_ = -1;
    bool exited_ = false;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string output_;
    bool eof_ = false;
    size_t lineAt_ = 0;  // where readLine() goes on
};

}  // namespace support
