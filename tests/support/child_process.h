#pragma once
// A helper program of the tests (the Node.js HTTP/2 peer) run as a child
// process, its standard output read line by line. Ended by its process id.
#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace support {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of its standard output without the line feed; throws on
    // time-out or end of output.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

}  // namespace support
