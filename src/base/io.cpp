/*
 * Writes straight to the descriptor, keeping no user-space buffer that _Exit would leave
 * unflushed.
 */
#include "base/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orvo::base {
Err WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before any byte was taken, so the same range is retried.
      if (errno == EINTR) continue;
      return errors::FromErrno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

// Keeps the low byte: -1 exits as 255, 256 as 0.
void ExitProcess(int64_t code) { std::_Exit(static_cast<int>(static_cast<uint64_t>(code) & 0xff)); }

}  // namespace orvo::base
