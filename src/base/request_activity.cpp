/*
 * Counts requests begun and in flight, and stamps each begin and end so that idle time can be
 * measured.
 */
#include "base/request_activity.hpp"

namespace qvz::request_activity {

Activity::Activity() : last_change_(Clock::now().time_since_epoch().count()) {}

void Activity::stamp() { last_change_.store(Clock::now().time_since_epoch().count()); }

void Activity::begin() {
    started_.fetch_add(1);
    in_flight_.fetch_add(1);
    stamp();
}

void Activity::end() {
    // Stamped before the count drops: whoever then reads zero in flight also sees this end's time.
    stamp();
    in_flight_.fetch_sub(1);
}

bool Activity::quiet_for(Clock::duration quiet, Clock::time_point now) const {
    if (in_flight() != 0) return false;
    const Clock::time_point last{Clock::duration{last_change_.load()}};
    return now - last >= quiet;
}

Activity& process() {
    static Activity activity;
    return activity;
}

}  // namespace qvz::request_activity
