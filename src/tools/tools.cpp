#include "tools/tools.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/io.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/interrupt.h"
#include "logging/logger.h"

namespace orvo::tools {

PromptFunc PromptYesNo = StandardPromptYesNo;

namespace {

// Inside an interrupt scope a signal only marks the run and the read goes
// on: true once the run is interrupted before `fd` has input.
bool InterruptedBeforeInput(int fd) {
  const int wake = fileops::InterruptWakeFd();
  if (wake < 0) return false;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;  // the read reports what is wrong with `fd`
    }
    return fds[1].revents != 0;
  }
}

// Reads one line, byte by byte so that nothing after the line end is taken
// from a shared input. False when input ends (or fails) before a line end,
// or when the run is interrupted while it waits.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  for (;;) {
    if (InterruptedBeforeInput(fd)) return false;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

bool Answer(int in_fd, bool default_yes) {
  std::string line;
  // An interrupted run answers no: it is ending, and installs nothing more.
  if (!ReadLine(in_fd, &line)) return fileops::InterruptSignal() == 0 && default_yes;
  std::string a = base::ToLower(base::TrimSpace(line));
  if (a.empty()) return default_yes;
  return a == "y" || a == "yes";
}

void Ask(int out_fd, std::string_view question, bool default_yes) {
  // A question that cannot be shown is still answered by the line read next.
  (void)base::WriteAll(out_fd, fmt::format("{} [{}]: ", question, default_yes ? "Y" : "N"));
}

// Piped or redirected input is read directly; otherwise the terminal.
bool ReadAnswer(bool default_yes) {
  struct stat st;
  if (::fstat(0, &st) == 0 && !S_ISCHR(st.st_mode)) return Answer(0, default_yes);
  if (::stat("/dev/tty", &st) == 0 && !S_ISDIR(st.st_mode)) {
    auto tty = fileops::File::Open("/dev/tty", O_RDONLY);
    if (tty) {
      struct stat tst;
      if (::fstat(tty->fd(), &tst) == 0 && S_ISCHR(tst.st_mode)) {
        return Answer(tty->fd(), default_yes);
      }
    }
  }
  return Answer(0, default_yes);
}

}  // namespace

bool StandardPromptYesNo(std::string_view question, bool default_yes) {
  // The question is a human-only line: in JSON mode it stays off standard
  // output, which carries only the JSON result.
  const int out_fd = logging::IsJSONMode() ? 2 : 1;
  Ask(out_fd, question, default_yes);
  const bool answer = ReadAnswer(default_yes);
  // The failure an interrupt leads to starts on a line of its own.
  if (fileops::InterruptSignal() != 0) (void)base::WriteAll(out_fd, "\n");
  return answer;
}

ScopedPromptOverride::ScopedPromptOverride(PromptFunc fn) : previous_(std::move(PromptYesNo)) {
  PromptYesNo = std::move(fn);
}
ScopedPromptOverride::~ScopedPromptOverride() { PromptYesNo = std::move(previous_); }

std::string GetTavrinBinary(std::string_view sdk_dir) {
  std::string orvo = base::JoinPath(sdk_dir, "bin", "orvo");
  struct stat st;
  if (::stat(orvo.c_str(), &st) == 0) return orvo;
  return base::JoinPath(sdk_dir, "bin", "tavrin");
}

std::string TavrinBinaryBelow(int dirfd) {
  struct stat st;
  if (::fstatat(dirfd, "bin/orvo", &st, 0) == 0) return "bin/orvo";
  return "bin/tavrin";
}

bool FloatEqual(double a, double b) { return std::fabs(a - b) <= 1e-5; }

}  // namespace orvo::tools
