#pragma once
// The server's own log lines (abandoned requests, failed accepts, warnings)
// go to standard error, each prefixed with the local "YYYY/MM/DD HH:MM:SS ".
// Header values and targets reach them as the client sent them, so control
// characters and bytes that are not UTF-8 are shown as escapes.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace base {

// One line; a detail (the failing request) follows on a line of its own,
// indented by a tab.
void log_error(std::string_view message, std::string_view detail = {});

// The completion handler of a spawned coroutine: the exception it ended with,
// if any, goes to the error log as "<what> ended: <reason>".
std::function<void(std::exception_ptr)> log_failed_end(std::string what);

// Refusals that any web page can provoke at will (a cross-site form posted in
// a loop) must not push the real narration out of a console's buffer: of
// one kind from one peer, the first five within a minute are logged each,
// then one line a minute says how many more were refused, for as long as
// they go on.
class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    using Sink = std::function<void(std::string_view)>;
    static constexpr int kLoggedEach = 5;
    static constexpr std::chrono::seconds kWindow{60};

    explicit RefusalLog(Sink sink) : sink_(std::move(sink)) {}

    // kind: what was refused and why, without the details that vary
    // ("operation refused: the request was sent from another origin").
    void record(std::string_view kind, std::string_view peer_host, std::string_view line, Clock::time_point now);
    // The counts of every minute that has passed, each as one line.
    void flush(Clock::time_point now);

private:
    struct Repeats {
        Clock::time_point since;
        int logged = 0;
        std::size_t more = 0;  // not logged one by one since `since`
    };
    void summarise(const std::string& key, Repeats& r, Clock::time_point now);

    Sink sink_;
    std::mutex lock_;
    std::map<std::string, Repeats> repeats_;  // by kind and peer
};

// The process's own, writing to the error log; the server flushes it once a second.
RefusalLog& refusal_log();
// A refusal's line, through refusal_log(); the peer's host is taken from its "host:port".
void log_refusal(std::string_view kind, std::string_view remote_addr, std::string_view line);

}  // namespace base
