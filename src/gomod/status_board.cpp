#include "gomod/status_board.h"

namespace gomod {

unsigned StatusBoard::Start(const LocalCheck& local, std::string ran_at) {
    std::lock_guard<std::mutex> hold(lock_);
    last_ = CheckRun{local.findings, std::move(ran_at), local.demo_gateway, false};
    return ++run_;
}

CheckRun StatusBoard::Complete(unsigned run, Finding reach) {
    std::lock_guard<std::mutex> hold(lock_);
    if (run == run_ && !last_.complete) {
        last_.findings.push_back(std::move(reach));
        last_.complete = true;
    }
    return last_;
}

CheckRun StatusBoard::Last() const {
    std::lock_guard<std::mutex> hold(lock_);
    return last_;
}

}  // namespace gomod
