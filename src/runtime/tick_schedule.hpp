#pragma once
// When the ticks of a periodic actor fall due, decided over instants the caller gives, so the
// schedule can be tested with made-up times. Burst delivers every tick that fell due while the
// caller was busy, one after another, until the schedule has caught up; Skip delivers one of
// them at once and drops the rest, keeping the period's phase.
#include <chrono>

namespace tovrel::runtime {

enum class MissedTicks { Burst, Skip };

class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  TickSchedule(Clock::time_point first_due, Clock::duration period, MissedTicks missed)
      : next_due_(first_due), period_(period), missed_(missed) {}

  Clock::time_point next_due() const { return next_due_; }

  // Takes the tick due at `now`, if one is.
  bool take_if_due(Clock::time_point now) {
    if (now < next_due_) return false;
    next_due_ += period_;
    if (missed_ == MissedTicks::Skip && next_due_ <= now) {
      next_due_ += period_ * ((now - next_due_) / period_ + 1);
    }
    return true;
  }

  // The ticks that fell due by `now` count as one, due now; the next follows a period later.
  void collapse_missed(Clock::time_point now) {
    if (next_due_ < now) next_due_ = now;
  }

 private:
  Clock::time_point next_due_;
  Clock::duration period_;
  MissedTicks missed_;
};

}  // namespace tovrel::runtime
