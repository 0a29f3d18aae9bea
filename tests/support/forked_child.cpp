#include "support/forked_child.h"

#ifndef _WIN32
#include <algorithm>
#include <stdexcept>

#include <unistd.h>

namespace support {

ForkedChild forkWithPipe() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        throw std::runtime_error("fork failed");
    }
    ::close(pid == 0 ? ends[0] : ends[1]);
    return ForkedChild{pid, pid == 0 ? ends[1] : ends[0]};
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string readToEnd(int fd, std::size_t most) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while (out.size() < most && (n = ::read(fd, buf, std::min(sizeof buf, most - out.size()))) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

}  // namespace support
#endif
