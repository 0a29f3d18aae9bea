#pragma once
// Runs a function on a fresh thread with a stack of the given size and waits
// for it, for work whose recursion depth the caller's thread (a pool worker,
// 1 MiB by default on Windows) may not cover. Exceptions travel back to the
// caller; failing to start the thread abandons the request.
#include <cstddef>
#include <functional>

namespace utils {

void run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace utils
