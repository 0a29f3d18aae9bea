#pragma once
// Captures what the code under test writes to file descriptor 1 (the console
// lines), by pointing fd 1 at a temp file for the capture's lifetime.
#include <string>

namespace support {

class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    // Restores fd 1 and returns everything written meanwhile.
    std::string finish();

private:
    int saved_ = -1;
    int file_ = -1;
    std::string path_;
};

}  // namespace support
