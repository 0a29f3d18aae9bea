#pragma once
// How many threads this process runs: /proc/self/task on Linux, a Toolhelp
// snapshot of the system's threads on Windows.
namespace support {

int threadCount();

}  // namespace support
