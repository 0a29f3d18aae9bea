#pragma once
// How many threads this process runs: /proc/self/task on Linux, a Toolhelp
// snapshot of the system's threads on Windows. On Windows the system's own
// thread pool (threads that start in ntdll, which the system adds and ends
// as it likes) is left out: only threads the program started count.
namespace support {

int threadCount();

}  // namespace support
