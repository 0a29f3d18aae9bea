#pragma once
// The two ways a handler waits without holding a thread. A handler is a
// coroutine on its connection's event loop; while it waits, that loop serves
// other connections, and the handler resumes on its own loop afterwards.
//   on_cpu_pool(fn)       runs fn on the small pool kept for CPU-heavy work
//                         (RSA, key stores) and hands back its result or its
//                         exception;
//   await_completion<T>   starts something that finishes on another thread
//                         (the gateway client's) and waits for the value that
//                         thread delivers.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

// The loop a waiting handler resumes on counts as busy until the other
// thread has handed the handler back and is done with the loop: otherwise the
// handler could run, the loop run out of work and its owner destroy it while
// that thread is still inside post().
using LoopWork = boost::asio::executor_work_guard<boost::asio::any_io_executor>;

// Sizes the CPU pool; call once at start-up, before the first use. Without a
// call the pool is made at first use with one thread per two cores (at least 2).
void start_cpu_pool(unsigned threads);
boost::asio::thread_pool& cpu_pool();

template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> on_cpu_pool(Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    auto ex = co_await boost::asio::this_coro::executor;
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [&](auto handler) {
            boost::asio::post(cpu_pool(), [&, work = LoopWork(ex), handler = std::move(handler)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>)
                        fn();
                    else
                        result.emplace(fn());
                } catch (...) {
                    failure = std::current_exception();
                }
                boost::asio::post(work.get_executor(), std::move(handler));
                work.reset();
            });
        },
        boost::asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// `start` receives the function to call with the value; it must be called
// exactly once, from any thread.
template <class T>
boost::asio::awaitable<T> await_completion(std::function<void(std::function<void(T)>)> start) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::optional<T> value;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [&](auto handler) {
            using H = decltype(handler);
            struct Held {
                H resume;
                LoopWork work;
            };
            auto held = std::make_shared<Held>(Held{std::move(handler), LoopWork(ex)});
            start([&value, held](T v) {
                value.emplace(std::move(v));
                boost::asio::post(held->work.get_executor(), std::move(held->resume));
                held->work.reset();
            });
        },
        boost::asio::use_awaitable);
    co_return std::move(*value);
}

}  // namespace base
