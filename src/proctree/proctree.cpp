/*
 * Reads process states and parents from the stat files under /proc. ReadStat parses one process;
 * ListProcesses applies it to the numeric directory entries, and IsAncestor climbs from parent to
 * parent with it. A process may end at any moment, so a failed read means skipping it or giving up
 * the climb.
 */
#include "proctree/proctree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orvo::proctree {

bool ReadStat(pid_t pid, char* state, pid_t* parent) {
  if (pid <= 0) return false;
  char path[32] = "/proc/";
  size_t len = 6;
  char digits[12];
  int count = 0;
  // Digits come out lowest first and are then copied backwards: 42 is stored as "24" and gives
  // "/proc/42/stat".
  for (auto v = static_cast<unsigned>(pid); v != 0; v /= 10) digits[count++] = '0' + v % 10;
  while (count > 0) path[len++] = digits[--count];
  for (const char* tail = "/stat"; *tail != '\0'; ++tail) path[len++] = *tail;
  path[len] = '\0';
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  ssize_t close = -1;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == ')') close = i;
  }
  // ") S 123 ..."
  ssize_t i = close + 4;
  // In "7 (sh) S 1 " the ')' is at 5, the state at 7 and the parent starts at 9. A failed read
  // also ends here, with close still -1.
  if (close < 0 || i >= n || buf[close + 1] != ' ' || buf[close + 3] != ' ') return false;
  long value = 0;
  const ssize_t first = i;
  // The bound stops an overlong number early; the digit left over is no space, so the check below
  // rejects it.
  for (; i < n && buf[i] >= '0' && buf[i] <= '9' && value <= 0x7fffffff / 10; ++i)
    value = value * 10 + (buf[i] - '0');
  if (i == first || (i < n && buf[i] != ' ')) return false;
  *state = buf[close + 2];
  *parent = static_cast<pid_t>(value);
  return true;
}

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || pid > 0x7fffffff || !end || *end != '\0') continue;
    char state = 0;
    pid_t parent = 0;
    if (!ReadStat(static_cast<pid_t>(pid), &state, &parent)) continue;
    out.push_back({static_cast<pid_t>(pid), parent, state == 'Z'});
  }
  ::closedir(dir);
  return out;
}

bool IsAncestor(pid_t pid) {
  if (pid <= 0) return false;
  pid_t p = ::getppid();
  // The walk ends at parent 0, above the topmost process.
  for (int depth = 0; depth < kMaxAncestry && p > 0; ++depth) {
    if (p == pid) return true;
    char state = 0;
    if (!ReadStat(p, &state, &p)) return false;
  }
  return false;
}

}  // namespace orvo::proctree
