// Test helpers: redirect a descriptor into a temporary file and read it back.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace orvo::logging::testing {

// An unlinked temporary file, open for reading and writing.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/orvo-logging-test-XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  std::string Contents() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// Points `fd` (1 or 2) at a temporary file until Finish() or destruction.
// Call Finish() before asserting, so that failure messages are not captured.
class CaptureFD {
 public:
  explicit CaptureFD(int fd) : fd_(fd), saved_(::dup(fd)) { ::dup2(file_.fd(), fd_); }
  ~CaptureFD() { Restore(); }
  CaptureFD(const CaptureFD&) = delete;
  CaptureFD& operator=(const CaptureFD&) = delete;
  std::string Finish() {
    Restore();
    return file_.Contents();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  TempFile file_;
  int fd_;
  int saved_;
};

}  // namespace orvo::logging::testing
