#pragma once
// Parts of finished requests and answers (strings, fields) kept on their loop
// thread for the next ones to take: a request or answer then costs no
// allocation for them, and an idle connection holds none of them. Each
// thread's list of one kind is made on first use and never destroyed (a few
// KiB for each thread the process ever ran), so nothing runs at thread exit
// and no late answer can meet its spares destroyed.
#include <memory>
#include <mutex>
#include <vector>

namespace web {

template <class Parts>
std::vector<Parts>& thread_spares() {
    thread_local std::vector<Parts>* spares = nullptr;  // trivially destroyed: nothing runs at thread exit
    if (!spares) {
        static std::mutex made_mutex;
        static auto* made = new std::vector<std::unique_ptr<std::vector<Parts>>>();  // reachable, never freed
        auto owned = std::make_unique<std::vector<Parts>>();
        spares = owned.get();
        std::lock_guard lock(made_mutex);
        made->push_back(std::move(owned));
    }
    return *spares;
}

}  // namespace web
