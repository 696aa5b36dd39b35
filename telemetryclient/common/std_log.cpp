/*
 * Keeps one process-wide log callback behind a mutex and passes messages to it. A message that
 * arrives while no callback is set is dropped.
 */
#include "telemetryclient/common/std_log.h"

#include <ctime>
#include <mutex>

namespace telemetryclient::common {
namespace {

// Never destroyed: background tasks may log while the process ends.
std::mutex& WriterMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

StdLogWriter& Writer() {
  static auto* writer = new StdLogWriter;
  return *writer;
}

}  // namespace

void SetStdLogWriter(StdLogWriter writer) {
  std::lock_guard lock(WriterMutex());
  Writer() = std::move(writer);
}

std::string FormatStdLogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void StdLog(std::string_view message) {
  StdLogWriter writer;
  {
    std::lock_guard lock(WriterMutex());
    // Copied so that the call below runs unlocked: a writer may itself call StdLog or
    // SetStdLogWriter without deadlock. It may also be called from several threads at once, or
    // once more just after being replaced.
    writer = Writer();
  }
  if (writer) writer(message);
}

}  // namespace telemetryclient::common
