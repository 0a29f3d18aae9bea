#include "web/io_runners.h"

#include <boost/asio/executor_work_guard.hpp>

namespace web {

namespace asio = boost::asio;

IoRunners::IoRunners(unsigned loops) {
    if (loops == 0) loops = 1;
    // Each loop is driven by exactly one thread: tell Asio so it skips locking.
    for (unsigned i = 0; i < loops; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
}

IoRunners::~IoRunners() {
    stop();
    join();
}

void IoRunners::join() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void IoRunners::run() {
    for (size_t i = 1; i < loops_.size(); ++i)
        threads_.emplace_back([this, i] {
            auto work = asio::make_work_guard(*loops_[i]);
            loops_[i]->run();
        });
    auto work = asio::make_work_guard(*loops_[0]);
    loops_[0]->run();
}

void IoRunners::stop() {
    for (auto& l : loops_) l->stop();
}

}  // namespace web
