// Permission tests as a user whom the permission bits bind. Root passes
// every permission bit, and the tests run as root in CI; there a test hands
// its files to an unprivileged user and runs the code under test as that
// user: a unit test in a forked child that drops to it, an end-to-end test
// the built binary under setpriv. Run as anyone else, the bits bind the
// current user already, and the code runs as that user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace orvo::test_support {

// The user and group a test running as root drops to: nobody's.
inline constexpr uid_t kUnprivilegedId = 65534;

// Whether this process is root, whom no permission bit binds.
bool IsRoot();

// As root, hands `top` and everything below it (links themselves, not what
// they point to) to kUnprivilegedId; as anyone else, does nothing: the files
// are that user's already.
void GiveToUnprivilegedUser(const std::string& top);

// Makes the calling process kUnprivilegedId when it is root (supplementary
// groups dropped, then the group, then the user); "" on success and when it
// is not root, else why it could not. For a forked child: there is no way
// back.
std::string DropToUnprivilegedUser();

struct UnprivilegedRun {
  bool ran = false;  // false: the child could not drop to that user (`why`)
  std::string why;
  std::string result;  // what `body` returned
};

// Runs `body` in a forked child that drops to that user first, and returns
// what body returned. GoogleTest's checks do not reach the test from the
// child: body reports what it found as text, for the test to check. The
// child ends with _exit; a child that ends otherwise says so in `result`.
UnprivilegedRun RunUnprivileged(const std::function<std::string()>& body);

// A program and its arguments, as a test starts them.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

// `program` with `args` run as that user: under /usr/bin/setpriv when this
// process is root, as they are otherwise.
Command UnprivilegedCommand(const std::string& program, std::vector<std::string> args);

// Why UnprivilegedCommand cannot run a program as that user here, "" when
// it can: root without /usr/bin/setpriv, or without the right to change its
// ids.
std::string WhyNoUnprivilegedCommand();

}  // namespace orvo::test_support
