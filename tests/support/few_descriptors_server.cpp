#include "support/few_descriptors_server.h"

#ifndef _WIN32
#include <chrono>
#include <csignal>
#include <cstring>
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

#include "support/forked_child.h"
#include "web/file_server.h"
#include "web/server.h"

namespace support {

FewDescriptorsServer::FewDescriptorsServer(int descriptors) {
    const ForkedChild forked = forkWithPipe();
    child_ = forked.pid;
    if (child_ == 0) {
        const rlimit tight{static_cast<rlim_t>(descriptors), static_cast<rlim_t>(descriptors)};
        ::setrlimit(RLIMIT_NOFILE, &tight);
        web::Router router;
        router.handle("/", [](web::ResponseWriter& w, const web::Request&) { w.write("ok"); });
        // The files of js/ in the working directory, as the console serves its scripts.
        router.handle(
            "/js/", [](web::ResponseWriter& w, const web::Request& r) { return web::serve_files(w, r, "js", "/js/"); });
        // An answer made as it is written, past what the kernel's buffers take.
        router.handle("/page", [](web::ResponseWriter& w, const web::Request&) { w.write(std::string(1 << 20, 'p')); });
        // A request being served, for 3 s: never closed to make room.
        router.handle("/hold", [](web::ResponseWriter& w, const web::Request&) -> boost::asio::awaitable<void> {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
            t.expires_after(std::chrono::seconds(3));
            co_await t.async_wait(boost::asio::use_awaitable);
            w.write("held");
        });
        // What an operation in flight opens (key files, the journal, a gateway
        // connection), held at once: 60 descriptors, opened after 1.5 s, when
        // held requests have taken what accepting may take.
        router.handle("/open-files", [](web::ResponseWriter& w, const web::Request&) -> boost::asio::awaitable<void> {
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
        if (!writeAll(forked.pipe, std::string_view(reinterpret_cast<const char*>(&port), sizeof port))) ::_exit(3);
        ::close(forked.pipe);
        server.run();
        ::_exit(0);
    }
    const std::string told = readToEnd(forked.pipe, sizeof port_);
    if (told.size() == sizeof port_) std::memcpy(&port_, told.data(), sizeof port_);
    if (told.size() != sizeof port_) {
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
