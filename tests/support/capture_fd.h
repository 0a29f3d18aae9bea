#pragma once
// Captures what the process writes to a file descriptor: 1 for the console
// lines, 2 for the server's log. The descriptor points at a scratch file
// while the capture lives.
#include <string>

namespace support {

class CaptureFd {
public:
    explicit CaptureFd(int fd);
    ~CaptureFd();
    CaptureFd(const CaptureFd&) = delete;
    CaptureFd& operator=(const CaptureFd&) = delete;

    // Everything written so far; the capture goes on.
    std::string text() const;
    // Puts the descriptor back and returns everything written meanwhile.
    std::string finish();

private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
#ifdef _WIN32
    std::string path_;  // the scratch file, removed when the capture goes
#endif
};

}  // namespace support
