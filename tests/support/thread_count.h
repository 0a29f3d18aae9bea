#pragma once
// How many threads this process runs, from /proc/self/task.
namespace support {

int threadCount();

}  // namespace support
