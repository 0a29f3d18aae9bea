#include "platform/process_limits.h"

#ifndef _WIN32
#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

unsigned long raise_descriptor_limit() {
#ifdef _WIN32
    return 0;  // sockets are handles on Windows, not bounded by a descriptor table
#else
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return static_cast<unsigned long>(lim.rlim_cur);
#endif
}

void ignore_broken_pipe() {
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool descriptor_reserve_reached(unsigned long reserve) {
#ifdef _WIN32
    (void)reserve;
    return false;
#else
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
    // A new descriptor always takes the lowest free number.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0) return true;
    ::close(probe);
    return static_cast<rlim_t>(probe) + reserve >= lim.rlim_cur;
#endif
}

void configure_allocator() {
#if defined(__GLIBC__)
    // glibc raises its mmap threshold each time such a block is freed, after
    // which bodies of megabytes stay in the heap for good; a fixed threshold
    // keeps every one of them mapped on its own.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // No fast bins: a small block freed when its thread's cache is full goes
    // back to the heap at once, merging with its free neighbours and the
    // heap's top. In fast bins, the last blocks freed below a loop thread's
    // top kept the space under them from joining it until malloc_trim merged
    // them, and malloc_trim gives back no thread heap's top: after a burst of
    // connections, each loop thread kept up to a few MB it no longer used.
    mallopt(M_MXFAST, 0);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace platform
