#pragma once

namespace zv {

// Wall-clock time, injected so that tests never wait on a real clock.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch.
  virtual double now() const = 0;
};

class SystemClock final : public Clock {
 public:
  double now() const override;
};

// Seconds from an arbitrary origin on a clock that only moves forward, at a steady pace
// (CLOCK_MONOTONIC): for measuring intervals that a change of the wall clock must not stretch,
// shrink or turn negative.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual double seconds() const = 0;
};

class SteadyClock final : public MonotonicClock {
 public:
  double seconds() const override;
};

// A monotonic clock that moves only when told to.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  double seconds() const override { return seconds_; }
  void advance(double seconds) { seconds_ += seconds; }

 private:
  double seconds_ = 1000.0;
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 1'700'000'000.0) : now_(start) {}
  double now() const override { return now_; }
  void set(double t) { now_ = t; }
  void advance(double seconds) { now_ += seconds; }

 private:
  double now_;
};

}  // namespace zv
