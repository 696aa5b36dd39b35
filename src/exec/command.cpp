/*
 * Describes a child process before it starts and words the errors for how it ended or why it could
 * not be found; nothing here starts one. Streams are small tagged values whose kind tells which
 * other field counts. A bare program name is resolved against PATH while the command is built, and
 * a failed look-up travels inside the command.
 */
#include "exec/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strfmt.h"
#include "logging/output.h"

extern char** environ;

namespace orvo::exec {

const Err ErrNotFound = errors::Sentinel("executable file not found in $PATH");

// ---- streams ----

Output Output::Inherit() {
  Output o;
  o.kind_ = Kind::kInherit;
  return o;
}
Output Output::Fd(int fd) {
  Output o;
  o.kind_ = Kind::kFd;
  o.fd_ = fd;
  return o;
}
Output Output::ToSink(Sink sink) {
  Output o;
  o.kind_ = Kind::kSink;
  o.sink_ = std::move(sink);
  return o;
}
Output Output::Buffer(std::string* buffer) {
  // The sink holds the bare pointer, so copies of this Output append to the same string.
  return ToSink([buffer](std::string_view data) { buffer->append(data); });
}
Output Output::SameAsStdout() {
  Output o;
  o.kind_ = Kind::kStdout;
  return o;
}
Output Output::PassedOnTo(int fd) {
  // Decided when the Output is made, not when the child starts. An invalid descriptor is no
  // terminal either and takes the sink path.
  if (::isatty(fd) == 1) return Fd(fd);
  return ToSink([fd](std::string_view bytes) { logging::PassOnChildOutput(fd, bytes); });
}

Input Input::Inherit() {
  Input i;
  i.kind_ = Kind::kInherit;
  return i;
}
Input Input::Fd(int fd) {
  Input i;
  i.kind_ = Kind::kFd;
  i.fd_ = fd;
  return i;
}
Input Input::Data(std::string data) {
  Input i;
  i.kind_ = Kind::kData;
  i.data_ = std::move(data);
  return i;
}

// ---- errors ----

std::string ExitError::Message() const {
  if (signal_ != 0) {
    std::string name = ::strsignal(signal_) ? ::strsignal(signal_) : "unknown signal";
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("exit status {}", exit_code_);
}

std::optional<int> ExitCodeOf(const Err& err) {
  if (!err) return 0;
  // Searches the whole chain, so an ExitError under added context still gives its code.
  if (auto* e = errors::As<ExitError>(err)) return e->ExitCode();
  return std::nullopt;
}

// ---- look-up ----

namespace {

// 0 when `path` is an executable regular file (for us), else an errno value.
int CheckExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  // Tested apart from the other non-regular files so that a directory gets its own error text.
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EACCES;
  // AT_EACCESS checks with the effective user and group, as execution does; the default would use
  // the real ones.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

Err LookupError(std::string_view name, Err cause) {
  return std::make_shared<StartError>(
      fmt::format("exec: {}: {}", base::Quote(name), errors::Text(cause)), std::move(cause));
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  std::string n(name);
  // A name with a slash keeps its precise errno as the cause; a failed PATH search ends in
  // ErrNotFound.
  if (n.find('/') != std::string::npos) {
    if (int e = CheckExecutable(n)) return errors::Fail(LookupError(name, errors::FromErrno(e)));
    return n;
  }
  if (!n.empty()) {
    for (const auto& dir : base::Split(path_list, ":")) {
      // Empty and relative entries would resolve against the working
      // directory; they are skipped.
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate = dir.back() == '/' ? dir + n : dir + "/" + n;
      // A candidate that fails for whatever reason is passed over, so a non-executable file does
      // not hide a usable one in a later directory.
      if (CheckExecutable(candidate) == 0) return candidate;
    }
  }
  return errors::Fail(LookupError(name, ErrNotFound));
}

Result<std::string> LookPath(std::string_view name) {
  const char* p = std::getenv("PATH");
  return LookPath(name, p ? p : "");
}

Command MakeCommand(std::string_view program, const std::vector<std::string>& args) {
  Command cmd;
  cmd.path = std::string(program);
  cmd.args.reserve(args.size() + 1);
  // For "ls" found in /usr/bin, args[0] stays "ls" while path becomes "/usr/bin/ls".
  cmd.args.emplace_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // A name with a slash is not checked here, so lookup_error stays null for it even if no such
  // file exists.
  if (program.find('/') == std::string_view::npos) {
    auto resolved = LookPath(program);
    if (resolved) {
      cmd.path = *resolved;
    } else {
      cmd.lookup_error = resolved.error();
    }
  }
  return cmd;
}

std::vector<std::string> CurrentEnviron() {
  std::vector<std::string> out;
  // environ itself can be null, for example after clearenv().
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}
}  // namespace orvo::exec
