#pragma once
// A server in a child process with room for only a few open descriptors, for
// what happens when accepting runs out of them: "ok" on every path, the
// files of js/ in the working directory under "/js/", a 1 MiB answer at
// "/page", and two
// paths that act as requests in flight ("/hold" answers after 3 s,
// "/open-files" opens 60 descriptors after 1.5 s and says how many it got).
// POSIX only (Windows has no such limit to run out of).
#ifndef _WIN32
#include <sys/types.h>

namespace support {

class FewDescriptorsServer {
public:
    // Throws when the child cannot be started or does not listen.
    explicit FewDescriptorsServer(int descriptors);
    ~FewDescriptorsServer();  // kills the child
    FewDescriptorsServer(const FewDescriptorsServer&) = delete;
    FewDescriptorsServer& operator=(const FewDescriptorsServer&) = delete;
    unsigned short port() const { return port_; }

private:
    pid_t child_ = -1;
    unsigned short port_ = 0;
};

}  // namespace support
#endif
