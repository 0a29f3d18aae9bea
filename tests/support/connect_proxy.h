#pragma once
// A small HTTP CONNECT proxy on a loopback port: it opens tunnels to loopback
// addresses only and records the target of every CONNECT it was asked for.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    unsigned short port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> targets() const;  // "host:port" of each CONNECT, in order

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
    mutable std::mutex lock_;
    std::vector<std::string> targets_;
    std::thread thread_;
};

}  // namespace support
