#pragma once
// Guards of the page's commands: the per-command token buckets, the one
// permit shared by the commands that start or switch servers, the flag by
// which the page cancels a running start, and the retry-with-back-off of
// the commands that must never fail for the limiter's sake.
//
// Threading: `RateLimiter` needs outside locking (`CommandState` keeps it
// under a mutex, held only for one check or one prune). `BusyGuard` and the
// cancel flag are lock-free and may be used from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qvz::desktop_commands {

inline constexpr std::string_view kBusyText = "已有 sidecar 启动或项目切换正在进行，请稍后重试";
inline constexpr std::string_view kRateLimitedText = "请求过于频繁";

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimiter(uint32_t capacity = 20, double refill_per_sec = 100.0)
        : capacity_(capacity), refill_per_sec_(refill_per_sec) {}

    // The time comes from the owner, whose clock tests drive.
    // True when the call is refused (no whole token left).
    bool check_at(std::string_view key, Clock::time_point now);

    // Drops buckets idle for 300 s or more (the supervisor logs the counts).
    // Returns the number removed.
    size_t prune_idle_at(Clock::time_point now);

    size_t bucket_count() const { return buckets_.size(); }

private:
    struct Bucket {
        double refill_per_sec;
        uint32_t capacity;
        double tokens;
        Clock::time_point last;
    };
    uint32_t capacity_;
    double refill_per_sec_;
    std::unordered_map<std::string, Bucket> buckets_;
};

// One permit, only ever tried. The permit returns when the `Permit` dies.
class BusyGuard {
public:
    class Permit {
    public:
        Permit() = default;
        explicit Permit(std::atomic<bool>* held) : held_(held) {}
        Permit(Permit&& o) noexcept : held_(std::exchange(o.held_, nullptr)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                held_ = std::exchange(o.held_, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }
        explicit operator bool() const { return held_ != nullptr; }
        void release() {
            if (held_) held_->store(false);
            held_ = nullptr;
        }

    private:
        std::atomic<bool>* held_ = nullptr;
    };

    // An empty permit when another holder has it.
    Permit try_take() {
        bool expected = false;
        if (!held_.compare_exchange_strong(expected, true)) return Permit{};
        return Permit{&held_};
    }
    bool held() const { return held_.load(); }

private:
    std::atomic<bool> held_{false};
};

// The start-cancel flag, shared with the start in progress.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Time budgets of the long commands.
inline constexpr std::chrono::seconds kDetectBudget{30};
inline constexpr std::chrono::seconds kConfigureBudget{60};
inline constexpr std::chrono::seconds kStartBudget{120};
inline constexpr std::chrono::seconds kMaintenanceBudget{10};
inline constexpr std::chrono::seconds kOverrideBudget{10};

}  // namespace qvz::desktop_commands
