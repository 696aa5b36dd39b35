// Guards that keep a failure inside the library from taking the host down:
// an exception thrown by a guarded operation becomes the error
// "Recovered from panic: <what>" and one Error line through the logger.
// A null dereference cannot be caught, so guarded code checks references
// before it uses them.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "telemetryclient/common/logger.h"

namespace telemetryclient::errorhandler {

using common::LoggerPtr;
using orvo::Err;

// The plain text of the exception in flight (call inside a catch block).
std::string CurrentPanicText();

// Makes the recovery error for `panic_text` and logs it when a logger is
// present; the message is logged as it is, never formatted.
Err RecoveredError(const LoggerPtr& logger, const std::string& panic_text);

// Runs `operation` on the caller's thread and returns its error.
Err SafeExecute(const LoggerPtr& logger, const std::function<Err()>& operation);

// The same for an operation with a value; on a panic the value is T{}.
template <class T>
orvo::Result<T> SafeExecuteWithResult(const LoggerPtr& logger,
                                      const std::function<orvo::Result<T>()>& operation) {
  try {
    return operation();
  } catch (...) {
    return orvo::errors::Fail(RecoveredError(logger, CurrentPanicText()));
  }
}

// The recovery step of a background task: logs "Recovered from panic: %v"
// for the exception in flight (call inside a catch block).
void RecoverPanic(const LoggerPtr& logger);

// Runs `task` on a detached thread that nobody waits for; a panic in it
// ends only that task.
void SafeGo(LoggerPtr logger, std::function<void()> task);

// For tests: while one lives, the threads SafeGo starts are kept, and its
// end waits for them (tasks those tasks start included), so no task outlives
// the test case that started it or meets the seams and files that case puts
// back and removes.
class ScopedJoinedTasksForTesting {
 public:
  ScopedJoinedTasksForTesting();
  ~ScopedJoinedTasksForTesting();
  ScopedJoinedTasksForTesting(const ScopedJoinedTasksForTesting&) = delete;
  ScopedJoinedTasksForTesting& operator=(const ScopedJoinedTasksForTesting&) = delete;

 private:
  std::vector<std::thread> threads_;
  std::vector<std::thread>* previous_;
};

}  // namespace telemetryclient::errorhandler
