#pragma once
// A value behind its own lock. Holders keep the lock only for short reads
// and updates, never across a network request, a server start or a wait.
#include <mutex>
#include <optional>
#include <utility>


namespace qvz::guarded {

template <class T>
class Guarded {
public:
    Guarded() = default;
    template <class... A>
    explicit Guarded(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Lock {
    public:
        Lock(std::unique_lock<std::mutex> lock, T& value) : lock_(std::move(lock)), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void unlock() { lock_.unlock(); }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Lock lock() { return Lock(std::unique_lock(mutex_), value_); }
    // A single attempt that never waits.
    std::optional<Lock> try_lock() {
        std::unique_lock l(mutex_, std::try_to_lock);
        if (!l.owns_lock()) return std::nullopt;
        return Lock(std::move(l), value_);
    }
    T get() {
        std::lock_guard l(mutex_);
        return value_;
    }
    void set(T v) {
        std::lock_guard l(mutex_);
        value_ = std::move(v);
    }

private:
    std::mutex mutex_;
    T value_{};
};

}  // namespace qvz::guarded
