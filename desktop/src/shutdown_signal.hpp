#pragma once
// The shutdown signal between the main window and the supervisor: an
// observable boolean, initially false. The window's handler sends true when
// the window is destroyed; the supervisor waits on it between its cycles and
// ends when it changes. A change sent while nobody waits is kept.
//
// Threading: every member may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qvz::shutdown_signal {

class Signal {
public:
    // True when a receiver is registered (the supervisor is running).
    bool has_receiver() {
        std::lock_guard l(mu_);
        return receivers_ > 0;
    }
    void add_receiver() {
        std::lock_guard l(mu_);
        ++receivers_;
    }
    void drop_receiver() {
        std::lock_guard l(mu_);
        --receivers_;
    }
    void send(bool value) {
        {
            std::lock_guard l(mu_);
            value_ = value;
            ++version_;
        }
        cv_.notify_all();
    }
    // Waits up to `d`; true when the signal changed (now or before).
    bool wait_changed_for(std::chrono::milliseconds d) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, d, [this] { return version_ != 0; });
    }
    bool value() {
        std::lock_guard l(mu_);
        return value_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool value_ = false;
    unsigned long version_ = 0;
    int receivers_ = 0;
};

}  // namespace qvz::shutdown_signal
