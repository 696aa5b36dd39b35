/*
 * Lets permission tests run code as a user whom file modes bind, either in a forked child or
 * through setpriv. RunUnprivileged joins parent and child by a pipe: the child drops its ids, runs
 * the body and writes the text back, and its exit status tells the parent how to read that text.
 * Files must be handed over while the process is still root, since a dropped process can no longer
 * change their owner.
 */
#include "tests/support/unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvo::test_support {

namespace {

constexpr int kCouldNotDrop = 2;

// Returns only once every write end of the pipe is closed, so the caller must close its own copy
// first.
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// One write may take only part of the text, so the loop resumes at `done`; an error other than
// EINTR drops the rest.
void WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

bool IsRoot() { return ::geteuid() == 0; }

void GiveToUnprivilegedUser(const std::string& top) {
  if (!IsRoot()) return;
  for (const auto& e : std::filesystem::recursive_directory_iterator(top))
    ASSERT_EQ(::lchown(e.path().c_str(), kUnprivilegedId, kUnprivilegedId), 0) << e.path();
  // The iterator does not yield `top` itself, so it is changed separately.
  ASSERT_EQ(::lchown(top.c_str(), kUnprivilegedId, kUnprivilegedId), 0) << top;
}

std::string DropToUnprivilegedUser() {
  if (!IsRoot()) return "";
  const auto failed = [](const char* call) {
    return "cannot run as uid " + std::to_string(kUnprivilegedId) + " here: " + call + ": " +
           std::strerror(errno);
  };
  // The user goes last: once setuid has given up root, the two group calls would be refused.
  if (::setgroups(0, nullptr) != 0) return failed("setgroups");
  if (::setgid(kUnprivilegedId) != 0) return failed("setgid");
  if (::setuid(kUnprivilegedId) != 0) return failed("setuid");
  return "";
}

UnprivilegedRun RunUnprivileged(const std::function<std::string()>& body) {
  UnprivilegedRun run;
  int out[2];
  // O_CLOEXEC keeps a program that `body` executes from holding the write end open and delaying
  // end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.why = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    run.why = std::string("fork: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  if (pid == 0) {
    ::close(out[0]);
    const std::string why = DropToUnprivilegedUser();
    if (!why.empty()) {
      WriteAll(out[1], why);
      ::_exit(kCouldNotDrop);
    }
    WriteAll(out[1], body());
    ::_exit(0);
  }
  ::close(out[1]);
  // Read before waiting: a child with more text than the pipe holds would block in write while the
  // parent blocked in waitpid.
  const std::string text = ReadAll(out[0]);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCouldNotDrop) {
    run.why = text;
    return run;
  }
  run.ran = true;
  run.result = text;
  // Partial text is kept and the ending appended, such as " [the child was ended by signal 9]"
  // after a SIGKILL.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.result += WIFSIGNALED(status)
                      ? " [the child was ended by signal " + std::to_string(WTERMSIG(status)) + "]"
                      : " [the child exited with " + std::to_string(WEXITSTATUS(status)) + "]";
  }
  return run;
}

Command UnprivilegedCommand(const std::string& program, std::vector<std::string> args) {
  if (!IsRoot()) return {program, std::move(args)};
  const std::string id = std::to_string(kUnprivilegedId);
  std::vector<std::string> wrapped = {"--reuid=" + id, "--regid=" + id, "--clear-groups", program};
  wrapped.insert(wrapped.end(), std::make_move_iterator(args.begin()),
                 std::make_move_iterator(args.end()));
  return {"/usr/bin/setpriv", std::move(wrapped)};
}

std::string WhyNoUnprivilegedCommand() {
  if (!IsRoot()) return "";
  if (::access("/usr/bin/setpriv", X_OK) != 0)
    return "cannot run as uid " + std::to_string(kUnprivilegedId) + " here: no /usr/bin/setpriv";
  // setpriv makes the same calls as a child dropping to the user.
  const UnprivilegedRun trial = RunUnprivileged([] { return std::string(); });
  return trial.ran ? "" : trial.why;
}

}  // namespace orvo::test_support
