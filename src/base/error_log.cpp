#include "base/error_log.h"

#include <string>

#include "base/visible_text.h"
#include "platform/platform.h"

namespace base {

void log_error(std::string_view message, std::string_view detail) {
    using base::InvalidBytes;
    std::string line = platform::local_timestamp();
    line.push_back(' ');
    line.append(base::visible_text(message, InvalidBytes::escape));
    if (!detail.empty()) line.append("\n\t").append(base::visible_text(detail, InvalidBytes::escape));
    line.push_back('\n');
    platform::write_stderr(line);
}

std::function<void(std::exception_ptr)> log_failed_end(std::string what) {
    return [what = std::move(what)](const std::exception_ptr& e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            log_error(what + " ended: " + x.what());
        } catch (...) {
            log_error(what + " ended: unknown failure");
        }
    };
}

namespace {
constexpr std::size_t kMaxTracked = 4096;  // kinds and peers at once; past it, lines are not collapsed

// "127.0.0.1:5000" -> "127.0.0.1", "[::1]:5000" -> "::1".
std::string_view host_of(std::string_view remote_addr) {
    if (!remote_addr.empty() && remote_addr.front() == '[') {
        const size_t close = remote_addr.find(']');
        return close == std::string_view::npos ? remote_addr : remote_addr.substr(1, close - 1);
    }
    return remote_addr.substr(0, remote_addr.rfind(':'));
}
}  // namespace

void RefusalLog::record(std::string_view kind, std::string_view peer_host, std::string_view line,
                        Clock::time_point now) {
    std::string key;
    key.append(peer_host).append(" ").append(kind);
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = repeats_.find(key);
        if (it == repeats_.end() && repeats_.size() < kMaxTracked) it = repeats_.emplace(key, Repeats{now}).first;
        if (it != repeats_.end()) {
            Repeats& r = it->second;
            if (now - r.since >= kWindow) summarise(key, r, now);
            if (r.logged >= kLoggedEach) {
                ++r.more;
                return;
            }
            ++r.logged;
        }
    }
    sink_(line);
}

void RefusalLog::summarise(const std::string& key, Repeats& r, Clock::time_point now) {
    if (r.more > 0) {
        const size_t space = key.find(' ');
        sink_(key.substr(space + 1) + " for " + key.substr(0, space) + ": " + std::to_string(r.more) +
              " more in the last minute, not logged one by one");
    }
    // Still coming: the next minute is counted too. Quiet: logged one by one again.
    r.logged = r.more > 0 ? kLoggedEach : 0;
    r.more = 0;
    r.since = now;
}

void RefusalLog::flush(Clock::time_point now) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = repeats_.begin(); it != repeats_.end();) {
        if (now - it->second.since < kWindow) {
            ++it;
            continue;
        }
        const bool quiet = it->second.more == 0;
        summarise(it->first, it->second, now);
        it = quiet ? repeats_.erase(it) : std::next(it);
    }
}

RefusalLog& refusal_log() {
    static RefusalLog log([](std::string_view line) { log_error(line); });
    return log;
}

void log_refusal(std::string_view kind, std::string_view remote_addr, std::string_view line) {
    refusal_log().record(kind, host_of(remote_addr), line, RefusalLog::Clock::now());
}

}  // namespace base
