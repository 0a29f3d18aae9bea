#pragma once
// What the program is and what it was built with, for --version and the
// status page.
#include <string>

namespace gomod {

struct BuildInfo {
    std::string version;  // the program's release
    std::string commit;   // the commit it was built from ("-dirty" when the tree had changes)
    std::string compiler;
    std::string openssl;  // of the library in use, which may be newer than the headers
    std::string libcurl;
    std::string nghttp2;  // the one libcurl speaks HTTP/2 with, "" without
};

const BuildInfo& ProgramBuild();

// "transfer-console 1.0.0 (commit ..., GCC ..., OpenSSL ..., libcurl ..., nghttp2 ...)"
std::string VersionLine();

}  // namespace gomod
