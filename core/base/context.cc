/*
 * Implements Context as a chain of shared State nodes, each holding a pointer to its parent, with
 * WithCancel and WithTimeout adding a node below the current one. Cancel marks only its own node,
 * so a child learns of a parent's cancel when Err walks the chain, not through a notification.
 * Deadline is the earliest deadline found on the chain. SleepFor waits on its own node's condition
 * variable, so parents' cancels are noticed only by polling.
 */
#include "core/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace varnok {

struct Context::State {
  std::shared_ptr<State> parent;
  // A child's effective deadline is computed on demand by Deadline, so a parent with an earlier
  // deadline still ends the child.
  std::optional<Clock::time_point> deadline;  // own deadline, parents' not folded in
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool canceled = false;  // GUARDED_BY(mu)
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  return Context(s);
}

Context Context::WithTimeout(Clock::duration timeout) const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->deadline = Clock::now() + timeout;
  return Context(s);
}

void Context::Cancel() const {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->canceled = true;
  s_->cv.notify_all();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

Error Context::Err() const {
  bool canceled = false;
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    // Each node's lock is taken and released in turn, so no two locks are ever held at once.
    std::lock_guard<std::mutex> l(s->mu);
    if (s->canceled) canceled = true;
  }
  // The deadline is checked before cancellation, so a context that is both canceled and past its
  // deadline reports "context deadline exceeded".
  if (auto d = Deadline(); d && Clock::now() >= *d) return Error::New(kDeadlineExceeded);
  if (canceled) return Error::New(kCanceled);
  return Error();
}

bool Context::Done() const { return !Err().ok(); }

bool Context::SleepFor(Clock::duration d) const {
  // Parents are polled in short slices; this context's own cancel wakes at once.
  const auto until = Clock::now() + d;
  constexpr auto kSlice = std::chrono::milliseconds(20);
  while (true) {
    if (Done()) return false;
    auto now = Clock::now();
    if (now >= until) return true;
    // The wait is capped at one 20 ms slice, because a parent's cancel never notifies this node's
    // condition variable.
    auto wake = std::min(until, now + kSlice);
    if (auto dl = Deadline()) wake = std::min(wake, *dl);
    std::unique_lock<std::mutex> l(s_->mu);
    // The predicate sees only this node's flag; a parent's cancel is caught by the Done check on
    // the next loop.
    s_->cv.wait_until(l, wake, [&] { return s_->canceled; });
  }
}

}  // namespace varnok
