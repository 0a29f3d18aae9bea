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
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

// Threads now inside post(), handing a waiting handler back to its loop. Its
// loop may run the handler, run out of work and return from run() before
// post() has returned on the other thread (Asio signals the loop after
// letting go of its lock), so a loop's owner that destroys the loop once
// run() returns first waits for wait_for_hand_backs().
inline std::atomic<int> hand_backs{0};

template <class Executor, class Handler>
void hand_back(const Executor& ex, Handler&& handler) {
    hand_backs.fetch_add(1);
    boost::asio::post(ex, std::forward<Handler>(handler));
    hand_backs.fetch_sub(1);
}

// Returns once no thread is inside hand_back()'s post(); those that start
// later are no concern of a loop whose run() has returned.
void wait_for_hand_backs();

// Sizes the CPU pool; call once at start-up, before the first use. Without a
// call the pool is made at first use with one thread per two cores (at least 2).
void start_cpu_pool(unsigned threads);
boost::asio::thread_pool& cpu_pool();
// Runs the pool's outstanding work to its end and lets its threads go: the
// program's last use of the pool, before the loops that work hands its
// results back to are destroyed.
void drain_cpu_pool();

template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> on_cpu_pool(Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    auto ex = co_await boost::asio::this_coro::executor;
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [&](auto handler) {
            boost::asio::post(cpu_pool(), [&, ex, handler = std::move(handler)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) fn();
                    else result.emplace(fn());
                } catch (...) {
                    failure = std::current_exception();
                }
                hand_back(ex, std::move(handler));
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
            auto held = std::make_shared<H>(std::move(handler));
            start([&value, ex, held](T v) {
                value.emplace(std::move(v));
                hand_back(ex, std::move(*held));
            });
        },
        boost::asio::use_awaitable);
    co_return std::move(*value);
}

}  // namespace base
