/*
 * Captures a descriptor by swapping what it refers to: the constructor keeps a duplicate of the
 * original and points the number at an unlinked file, and Restore swaps the duplicate back.
 */
#include "tests/support/capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace orvo::test_support {

TempFile::TempFile() {
  std::string name = (std::filesystem::temp_directory_path() / "orvo-capture-XXXXXX").string();
  fd_ = ::mkstemp(name.data());
  if (fd_ >= 0) ::unlink(name.c_str());
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads by explicit offset, so the file position that the capturing descriptor shares is not
// moved.
std::string TempFile::Contents() const {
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

CaptureFD::CaptureFD(int fd) : fd_(fd) {
  // What the C library buffered for the descriptor belongs before the capture.
  if (fd == 1) ::fflush(stdout);
  if (fd == 2) ::fflush(stderr);
  saved_ = ::dup(fd);
  ::dup2(file_.fd(), fd_);
}

CaptureFD::~CaptureFD() { Restore(); }

std::string CaptureFD::Finish() {
  Restore();
  return file_.Contents();
}

void CaptureFD::Restore() {
  if (saved_ < 0) return;
  // Flushed while the number still refers to the file, otherwise buffered text would appear in the
  // restored output.
  if (fd_ == 1) ::fflush(stdout);
  if (fd_ == 2) ::fflush(stderr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  // Lets the destructor run after Finish() without restoring twice.
  saved_ = -1;
}

}  // namespace orvo::test_support
