/*
 * Answers questions about other processes from what the kernel reports: inotify events for a
 * directory, /proc/locks for file locks, and the stat files in /proc for processes, groups and
 * threads. The lock queries turn a path into the device and inode numbers that /proc/locks prints,
 * so a file that does not exist counts as unlocked. An answer may be out of date once returned, so
 * the waiting functions repeat their check until it holds or the deadline passes.
 */
#include "tests/support/processes.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace orvo::testing::watch {

bool WaitInDir(const std::filesystem::path& dir, const std::function<bool()>& done,
               std::chrono::seconds timeout) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  // The watch is set before the first done(), so an entry that appears between a check and the
  // poll is already queued and wakes it.
  inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ok = false;
  while (!(ok = done()) && std::chrono::steady_clock::now() < deadline) {
    // The wait is cut into steps of one second, so done() is also asked again without an event;
    // the timeout can be overrun by about one step.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 1000);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
  return ok;
}

bool SomeoneWaitsFor(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  char key[64];
  // Device numbers are in hex and the inode in decimal. The spaces around the key keep inode 123
  // from matching 1234.
  std::snprintf(key, sizeof key, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(key) != std::string::npos) return true;
  }
  return false;
}

bool WaitUntilSomeoneWaitsFor(const std::filesystem::path& file, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!SomeoneWaitsFor(file)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

pid_t LockHolder(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  char key[64];
  std::snprintf(key, sizeof key, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF"
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos) continue;
    std::istringstream fields(line);
    std::string previous, field;
    while (fields >> field) {
      // The process id stands just before the device and inode: in the line above, `previous` is
      // "4242" when the key matches.
      if (field == key) return static_cast<pid_t>(std::atol(previous.c_str()));
      previous = field;
    }
  }
  return 0;
}

bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The name in parentheses may itself hold spaces or ')', so the fields are counted from the last
  // one: "7 (a) b) Z 1" gives state Z.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool GroupGone(pid_t pgid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, parent, process group.
    char state = 0;
    long parent = 0, group = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3)
      continue;
    if (group == pgid && state != 'Z' && state != 'X') return false;
  }
  return true;
}

bool ProcessStopped(pid_t pid) {
  std::error_code ec;
  // Stays false when no thread could be read, so a process that has ended does not count as
  // stopped.
  bool any = false;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // a thread that has just ended
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return any;
}

pid_t GonePid() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and buffered output copied from the parent.
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace orvo::testing::watch
