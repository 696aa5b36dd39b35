#include "base/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace orvo::base {
namespace {
std::mutex& ExitMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<std::function<void()>>& ExitFns() {
  static auto* v = new std::vector<std::function<void()>>;
  return *v;
}
}  // namespace

Err WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::FromErrno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

void AtExit(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(ExitMutex());
  ExitFns().push_back(std::move(fn));
}

void ExitProcess(int64_t code) {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard<std::mutex> lock(ExitMutex());
    fns = ExitFns();
  }
  for (auto& f : fns) f();
  std::_Exit(static_cast<int>(static_cast<uint64_t>(code) & 0xff));
}

}  // namespace orvo::base
