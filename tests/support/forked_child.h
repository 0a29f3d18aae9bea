#pragma once
// A child process of this test program (POSIX) with a pipe from it back to
// the parent: the child runs test code in a process of its own (a dropped
// privilege, a tight descriptor limit) and tells the parent what came of it.
#ifndef _WIN32
#include <cstddef>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace support {

struct ForkedChild {
    pid_t pid = 0;  // in the parent the child's; 0 in the child
    int pipe = -1;  // in the parent the reading end; in the child the writing end
};

// Forks; throws when the pipe or the fork fails.
ForkedChild forkWithPipe();

// Every byte written to the descriptor, or false.
bool writeAll(int fd, std::string_view bytes);
// What is read from the descriptor until its writer closes it or `most`
// bytes came; closes it.
std::string readToEnd(int fd, std::size_t most = std::string::npos);

}  // namespace support
#endif
