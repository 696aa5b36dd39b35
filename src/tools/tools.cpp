#include "tools/tools.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/io.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "logging/logger.h"

namespace orvo::tools {

PromptFunc PromptYesNo = StandardPromptYesNo;

namespace {

// Reads one line, byte by byte so that nothing after the line end is taken
// from a shared input. False when input ends (or fails) before a line end.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  for (;;) {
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
  if (!ReadLine(in_fd, &line)) return default_yes;
  std::string a = base::ToLower(base::TrimSpace(line));
  if (a.empty()) return default_yes;
  return a == "y" || a == "yes";
}

void Ask(int out_fd, std::string_view question, bool default_yes) {
  // A question that cannot be shown is still answered by the line read next.
  (void)base::WriteAll(out_fd, fmt::format("{} [{}]: ", question, default_yes ? "Y" : "N"));
}

}  // namespace

bool StandardPromptYesNo(std::string_view question, bool default_yes) {
  // The question is a human-only line: in JSON mode it stays off standard
  // output, which carries only the JSON result.
  Ask(logging::IsJSONMode() ? 2 : 1, question, default_yes);

  // Piped or redirected input is read directly; otherwise the terminal.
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

void RemoveEmptyParentDirs(std::string_view path) { RemoveEmptyParentDirs(path, ""); }

void RemoveEmptyParentDirs(std::string_view path, std::string_view stop_at) {
  const std::string stop = stop_at.empty() ? "" : base::CleanPath(stop_at);
  std::string dir = base::DirName(path);
  while (dir != "/" && dir != ".") {
    if (!stop.empty() && (dir == stop || !base::IsWithin(stop, dir))) return;
    auto entries = fileops::DefaultFS().ReadDir(dir);
    if (!entries || !entries->empty()) return;
    if (::rmdir(dir.c_str()) != 0) return;
    dir = base::DirName(dir);
  }
}

bool FloatEqual(double a, double b) { return std::fabs(a - b) <= 1e-5; }

}  // namespace orvo::tools
