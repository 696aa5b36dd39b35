// The seam through which the tool's code runs programs, so tests can put a
// recording executor in its place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "exec/command.h"

namespace orvo::exec {

struct Captured {
  std::string stdout_bytes;
  std::string stderr_bytes;
  Err err;
};

struct CapturedStderr {
  std::string stderr_bytes;
  Err err;
};

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  // Both streams captured; standard input from the null device.
  virtual Captured Execute(std::string_view program, const std::vector<std::string>& args) = 0;
  // Both streams captured (replacing the command's output destinations); its
  // environment, directory and input stay as the caller set them.
  virtual Captured ExecuteCommand(Command& cmd) = 0;
  // The child writes into the two destinations while it runs.
  virtual Err ExecuteWithStream(Output std_out, Output std_err, std::string_view program,
                                const std::vector<std::string>& args) = 0;
  // Standard output to the tool's standard output in human mode (passed on
  // through a pipe when that is no terminal, see Output::PassedOnTo),
  // discarded in JSON mode; standard error captured.
  virtual CapturedStderr LoggedExecute(std::string_view program,
                                       const std::vector<std::string>& args) = 0;
  // A prepared command, not started.
  virtual Command SetupExecCommand(std::string_view program,
                                   const std::vector<std::string>& args) = 0;
};

class RealCommandExecutor : public CommandExecutor {
 public:
  Captured Execute(std::string_view program, const std::vector<std::string>& args) override;
  Captured ExecuteCommand(Command& cmd) override;
  Err ExecuteWithStream(Output std_out, Output std_err, std::string_view program,
                        const std::vector<std::string>& args) override;
  CapturedStderr LoggedExecute(std::string_view program,
                               const std::vector<std::string>& args) override;
  Command SetupExecCommand(std::string_view program, const std::vector<std::string>& args) override;
};

// The process-wide executor (a RealCommandExecutor unless a test overrides).
CommandExecutor& DefaultCommandExecutor();

class ScopedDefaultCommandExecutor {
 public:
  explicit ScopedDefaultCommandExecutor(CommandExecutor* executor);
  ~ScopedDefaultCommandExecutor();
  ScopedDefaultCommandExecutor(const ScopedDefaultCommandExecutor&) = delete;
  ScopedDefaultCommandExecutor& operator=(const ScopedDefaultCommandExecutor&) = delete;

 private:
  CommandExecutor* previous_;
};

}  // namespace orvo::exec
