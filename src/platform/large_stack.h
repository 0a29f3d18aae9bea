#pragma once
// Runs a function on a fresh thread with a stack of the given size and waits
// for it, for work whose recursion depth the caller's thread (a pool worker,
// 1 MiB by default on Windows) may not cover. Exceptions travel back to the
// caller. Returns false, running nothing, when the thread cannot be started.
#include <cstddef>
#include <functional>

namespace platform {

[[nodiscard]] bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace platform
