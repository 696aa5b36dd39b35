// Machine-readable progress records: compact JSON lines on the status
// descriptor (the sdk group's --status-fd), else on standard error in JSON
// mode, else nowhere.
#pragma once

#include <mutex>

#include "errors/errors.h"
#include "models/progress.h"

namespace orvo::logging {

class StatusReporter {
 public:
  explicit StatusReporter(int fd) : fd_(fd) {}
  // One record as one write under the reporter's mutex; an encoding failure
  // writes an {"type":"error",...} line instead. Write errors are ignored.
  void Write(const models::ProgressUpdate& update);

 private:
  int fd_;
  std::mutex mu_;
};

// Opens the progress descriptor: "invalid file descriptor: %d" for a negative
// number. A number that is not open is reserved with /dev/null, so progress
// then goes nowhere and no file opened later receives it. The descriptor is
// never closed and stays inheritable.
Err InitializeStatusFD(int fd);
// Removes the status reporter (tests).
void ResetStatusFD();

// Writes one progress record ("type" defaults to "progress"): to the status
// descriptor when one is set (timestamp unchanged), else in JSON mode to
// standard error (an unset timestamp becomes the current local time).
void ReportProgress(models::ProgressUpdate update);

}  // namespace orvo::logging
