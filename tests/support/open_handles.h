#pragma once
// How many descriptors this process holds open (/proc/self/fd on Linux), or
// on Windows how many kernel handles (sockets and files among them).
namespace support {

int openHandles();

}  // namespace support
