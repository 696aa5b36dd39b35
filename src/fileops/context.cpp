/*
 * Implements a cancellation scope whose copies share one State, plus a per-thread count of nested
 * optional lookups. The factories fill in the deadline and the interrupt callback before the State
 * is shared, so those are later read without the mutex; only the canceled flag changes afterwards,
 * under it. Error polls the State, while WaitUntil sleeps on its condition variable, which Cancel
 * notifies.
 */
#include "fileops/context.h"

#include <algorithm>

namespace orvo::fileops {

const Err ErrDeadlineExceeded = errors::Sentinel("context deadline exceeded");
const Err ErrCanceled = errors::Sentinel("context canceled");
const Err ErrInterrupted = errors::Sentinel("interrupted");

namespace {
thread_local int optional_lookups = 0;
}  // namespace

OptionalLookupScope::OptionalLookupScope() { ++optional_lookups; }
OptionalLookupScope::~OptionalLookupScope() { --optional_lookups; }
bool InOptionalLookup() { return optional_lookups > 0; }

namespace {
// How often a wait on an interruptible context looks for the mark: the
// signal handler cannot wake a condition variable.
constexpr auto kInterruptPoll = std::chrono::milliseconds(20);
}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::EndedByInterrupt(int (*interrupted)()) {
  auto s = std::make_shared<State>();
  s->interrupted = interrupted;
  return Context(std::move(s));
}

Context Context::WithTimeout(Clock::duration timeout) {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithDeadline(Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  s->has_deadline = true;
  s->deadline = deadline;
  return Context(std::move(s));
}

void Context::Cancel() const {
  {
    // Setting the flag under the mutex keeps a waiter from missing it between its check and its
    // sleep.
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->canceled = true;
  }
  state_->cv.notify_all();
}

Err Context::Error() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // When several ends apply, cancellation is reported before an interrupt, and an interrupt before
  // the deadline.
  if (state_->canceled) return ErrCanceled;
  if (state_->interrupted && state_->interrupted() != 0) return ErrInterrupted;
  if (state_->has_deadline && Clock::now() >= state_->deadline) return ErrDeadlineExceeded;
  return nullptr;
}

bool Context::Done() const { return Error() != nullptr; }

bool Context::HasDeadline() const { return state_->has_deadline; }

// Without a deadline this is the clock's epoch, so ask HasDeadline first.
Context::Clock::time_point Context::Deadline() const { return state_->deadline; }

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  Clock::time_point limit = until;
  if (state_->has_deadline) limit = std::min(limit, state_->deadline);
  for (;;) {
    Clock::time_point slice = limit;
    // With `until` 50 ms away, an interruptible wait wakes after about 20, 40 and 50 ms.
    if (state_->interrupted) slice = std::min(limit, Clock::now() + kInterruptPoll);
    state_->cv.wait_until(lock, slice, [&] { return state_->canceled; });
    if (state_->canceled) return true;
    if (state_->interrupted && state_->interrupted() != 0) return true;
    if (Clock::now() >= limit) break;
  }
  // Reaching `until` before the deadline returns false.
  return state_->has_deadline && Clock::now() >= state_->deadline;
}

}  // namespace orvo::fileops
