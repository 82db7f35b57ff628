#pragma once
// Wall and process CPU time of the steps of one long job (a store's load,
// an index build), printed to stderr under QVZ_TIMING=1, for finding what a
// large store's start-up waits for and whether a step keeps the processors
// busy. Off, a step costs one branch.
//
// Threading: one timer belongs to one thread.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/env.hpp"

namespace qvz::step_timing {

class StepTimer {
public:
    explicit StepTimer(std::string_view job) : on_(env::on_only_for_1("QVZ_TIMING")), job_(job) {
        if (on_) cpu_at_ = process_cpu_ms();
    }

    // The time since the previous step (or the start) ended.
    void step(std::string_view name) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        const double cpu = process_cpu_ms();
        const double ms = std::chrono::duration<double, std::milli>(now - at_).count();
        std::fputs(fmt::format("[QVZ_TIMING] {} {} {:.1f} ms (process CPU {:.1f} ms)\n", job_, name, ms, cpu - cpu_at_)
                       .c_str(),
                   stderr);
        at_ = now;
        cpu_at_ = cpu;
    }

    static double process_cpu_ms() {
        struct timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    }

private:
    bool on_;
    std::string job_;
    std::chrono::steady_clock::time_point at_ = std::chrono::steady_clock::now();
    double cpu_at_ = 0;
};

}  // namespace qvz::step_timing
