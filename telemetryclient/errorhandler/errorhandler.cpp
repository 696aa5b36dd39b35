/*
 * Turns exceptions from guarded work into errors or log lines, and starts background threads whose
 * exceptions stop at the thread's edge. The catch-all handlers get their text from
 * CurrentPanicText, which rethrows the exception in flight to learn its type. Threads are detached
 * unless a ScopedJoinedTasksForTesting has pointed the shared KeptThreads record at its own
 * vector.
 */
#include "telemetryclient/errorhandler/errorhandler.h"

#include <mutex>
#include <typeinfo>

namespace telemetryclient::errorhandler {

std::string CurrentPanicText() {
  try {
    // With no exception in flight, a bare throw calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (const orvo::Err& e) {
    return orvo::errors::Text(e);
  } catch (...) {
    return "unknown panic";
  }
}

Err RecoveredError(const LoggerPtr& logger, const std::string& panic_text) {
  Err err = orvo::errors::New("Recovered from panic: " + panic_text);
  if (logger) logger->Error(err->Message());
  return err;
}

Err SafeExecute(const LoggerPtr& logger, const std::function<Err()>& operation) {
  try {
    return operation();
  } catch (...) {
    return RecoveredError(logger, CurrentPanicText());
  }
}

void RecoverPanic(const LoggerPtr& logger) {
  std::string text = CurrentPanicText();
  if (logger) logger->Error("Recovered from panic: " + text);
}

namespace {

// Where SafeGo keeps its threads while a test joins them (null: detached).
struct KeptThreads {
  std::mutex mu;
  std::vector<std::thread>* threads = nullptr;
};
// Never destroyed, so a task that calls SafeGo while the process exits still finds a live mutex.
KeptThreads& Kept() {
  static auto* kept = new KeptThreads();
  return *kept;
}

}  // namespace

void SafeGo(LoggerPtr logger, std::function<void()> task) {
  std::thread thread([logger = std::move(logger), task = std::move(task)]() {
    // An exception that left the thread's function would call std::terminate and end the host.
    try {
      task();
    } catch (...) {
      RecoverPanic(logger);
    }
  });
  KeptThreads& kept = Kept();
  std::lock_guard lock(kept.mu);
  if (kept.threads != nullptr) {
    kept.threads->push_back(std::move(thread));
  } else {
    thread.detach();
  }
}

ScopedJoinedTasksForTesting::ScopedJoinedTasksForTesting() {
  KeptThreads& kept = Kept();
  std::lock_guard lock(kept.mu);
  // Lets scopes nest; they must end in reverse order of creation.
  previous_ = kept.threads;
  kept.threads = &threads_;
}

ScopedJoinedTasksForTesting::~ScopedJoinedTasksForTesting() {
  KeptThreads& kept = Kept();
  // Joins run outside the lock because a task may need kept.mu for its own SafeGo call. Such a
  // child is stored before its parent ends, so after the parent is joined the next pass finds it.
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(kept.mu);
      batch.swap(threads_);
      if (batch.empty()) {
        kept.threads = previous_;
        return;
      }
    }
    for (std::thread& t : batch) t.join();
  }
}

}  // namespace telemetryclient::errorhandler
