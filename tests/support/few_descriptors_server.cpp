#include "support/few_descriptors_server.h"

#ifndef _WIN32
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
        // A request being served, for 3 s: never closed to make room.
        router.handle("/hold", [](web::ResponseWriter& w, web::Request&) -> boost::asio::awaitable<void> {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
            t.expires_after(std::chrono::seconds(3));
            co_await t.async_wait(boost::asio::use_awaitable);
            w.write("held");
        });
        // What an operation in flight opens (key files, the journal, a gateway
        // connection), held at once: 60 descriptors, opened after 1.5 s, when
        // held requests have taken what accepting may take.
        router.handle("/open-files", [](web::ResponseWriter& w, web::Request&) -> boost::asio::awaitable<void> {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
            t.expires_after(std::chrono::milliseconds(1500));
            co_await t.async_wait(boost::asio::use_awaitable);
            std::vector<int> opened;
            for (int i = 0; i < 60; ++i) {
                const int fd = ::open("/dev/null", O_RDONLY);
                if (fd >= 0) opened.push_back(fd);
            }
            w.write(std::to_string(opened.size()) + " of 60");
            for (int fd : opened) ::close(fd);
        });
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
