#include "support/few_descriptors_server.h"

#ifndef _WIN32
#include <csignal>
#include <stdexcept>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "web/server.h"

namespace support {

FewDescriptorsServer::FewDescriptorsServer(int descriptors) {
    int ports[2];
    if (::pipe(ports) != 0) throw std::runtime_error("pipe failed");
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork failed");
    if (child_ == 0) {
        ::close(ports[0]);
        const rlimit tight{static_cast<rlim_t>(descriptors), static_cast<rlim_t>(descriptors)};
        ::setrlimit(RLIMIT_NOFILE, &tight);
        web::Router router;
        router.handle("/", [](web::ResponseWriter& w, web::Request&) { w.write("ok"); });
        web::Server server(router, web::ServerOptions{2});
        if (server.listen("127.0.0.1", 0)) ::_exit(2);
        const unsigned short port = server.port();
        if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(3);
        ::close(ports[1]);
        server.run();
        ::_exit(0);
    }
    ::close(ports[1]);
    const bool told = ::read(ports[0], &port_, sizeof port_) == static_cast<ssize_t>(sizeof port_);
    ::close(ports[0]);
    if (!told) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
        throw std::runtime_error("the server in the child process did not listen");
    }
}

FewDescriptorsServer::~FewDescriptorsServer() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
}

}  // namespace support
#endif
