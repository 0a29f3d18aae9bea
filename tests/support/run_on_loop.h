#pragma once
// Runs a coroutine to its end on a fresh event loop driven by the calling
// thread; its exception is rethrown. The loop is destroyed only once no
// other thread is still inside the post() that handed its last handler back.
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/waits.h"

namespace support {

// The coroutine's value.
template <class T, class Coro>
T runOnLoop(Coro coro) {
    boost::asio::io_context loop;
    std::exception_ptr failure;
    T value{};
    boost::asio::co_spawn(loop, std::move(coro), [&](std::exception_ptr e, T v) {
        failure = e;
        if (!e) value = std::move(v);
    });
    loop.run();
    base::wait_for_hand_backs();
    if (failure) std::rethrow_exception(failure);
    return value;
}

// A coroutine without a value (an awaitable<void>, or a function returning one).
template <class Coro>
void runOnLoop(Coro coro) {
    boost::asio::io_context loop;
    std::exception_ptr failure;
    boost::asio::co_spawn(loop, std::move(coro), [&](std::exception_ptr e) { failure = e; });
    loop.run();
    base::wait_for_hand_backs();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace support
