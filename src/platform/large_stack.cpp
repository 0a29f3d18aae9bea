#include "platform/large_stack.h"

#include <exception>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace platform {

namespace {

struct Job {
    const std::function<void()>* fn;
    std::exception_ptr error;
};

void run_job(Job& job) {
    try {
        (*job.fn)();
    } catch (...) {
        job.error = std::current_exception();
    }
}

#ifdef _WIN32
DWORD WINAPI thread_main(LPVOID arg) {
    run_job(*static_cast<Job*>(arg));
    return 0;
}
#else
void* thread_main(void* arg) {
    run_job(*static_cast<Job*>(arg));
    return nullptr;
}
#endif

}  // namespace

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    Job job{&fn, nullptr};
#ifdef _WIN32
    HANDLE h = CreateThread(nullptr, stack_bytes, thread_main, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == nullptr) return false;
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
#else
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    const bool started =
        pthread_attr_setstacksize(&attr, stack_bytes) == 0 && pthread_create(&thread, &attr, thread_main, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return false;
    pthread_join(thread, nullptr);
#endif
    if (job.error) std::rethrow_exception(job.error);
    return true;
}

}  // namespace platform
