// Context: cancellation and deadline handed down a call chain. A copy is a
// handle to the same state; children end when their parent ends.
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/base/error.h"

namespace varnok {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends on its own.
  static Context Background();

  // A child that also ends when Cancel() is called on it.
  Context WithCancel() const;
  // A child that also ends when the timeout passes (or the parent's earlier deadline).
  Context WithTimeout(Clock::duration timeout) const;

  // Ends this context and all of its children. Idempotent.
  void Cancel() const;

  bool Done() const;
  // The reason the context ended: "context canceled" or
  // "context deadline exceeded"; the empty error while it runs.
  Error Err() const;
  // The earliest deadline of this context and its parents.
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d or until the context ends. Returns true when the full time
  // passed, false when the context ended first.
  bool SleepFor(Clock::duration d) const;

  static constexpr const char* kCanceled = "context canceled";
  static constexpr const char* kDeadlineExceeded = "context deadline exceeded";

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace varnok
