#include "fileops/proofs.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/paths.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "logging/outside.h"

namespace orvo::fileops {

using logging::Outside;

// ---- liveness ----

int Flock(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool ProcessExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace orvo::fileops
