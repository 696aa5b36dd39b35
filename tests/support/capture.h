// Captures what the code under test writes to a descriptor.
#pragma once

#include <string>

namespace orvo::test_support {

// An unlinked temporary file, open for reading and writing.
class TempFile {
 public:
  TempFile();
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  std::string Contents() const;

 private:
  int fd_ = -1;
};

// Points `fd` (0, 1 or 2) at a temporary file until Finish() or destruction.
// Call Finish() before asserting, so that failure messages are not captured.
class CaptureFD {
 public:
  explicit CaptureFD(int fd);
  ~CaptureFD();
  CaptureFD(const CaptureFD&) = delete;
  CaptureFD& operator=(const CaptureFD&) = delete;
  std::string Finish();

 private:
  void Restore();
  TempFile file_;
  int fd_;
  int saved_;
};

}  // namespace orvo::test_support
