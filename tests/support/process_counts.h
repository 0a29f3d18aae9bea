#pragma once
// What this process holds, counted the way the system counts it, for tests
// that prove a kind of client or wait leaves nothing behind.
namespace support {

// Descriptors open (/proc/self/fd on Linux), or on Windows kernel handles
// (sockets and files among them).
int openHandles();

// Threads running: /proc/self/task on Linux, a Toolhelp snapshot of the
// system's threads on Windows. On Windows the system's own thread pool
// (threads that start in ntdll, which the system adds and ends as it likes)
// is left out: only threads the program started count.
int threadCount();

}  // namespace support
