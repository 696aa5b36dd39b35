/*
 * Runs programs by turning each request into a Command, choosing where its output streams go and
 * handing it to Run. Execute goes through ExecuteCommand, and LoggedExecute through
 * ExecuteWithStream. The process-wide executor can be swapped through one atomic pointer.
 */
#include "exec/executor.h"

#include <atomic>

#include "exec/run.h"
#include "logging/logger.h"
#include "logging/output.h"

namespace orvo::exec {

Captured RealCommandExecutor::Execute(std::string_view program,
                                      const std::vector<std::string>& args) {
  // A failed look-up does not stop here: it travels in the command's lookup_error and comes back
  // from the run as a StartError.
  Command cmd = SetupExecCommand(program, args);
  return ExecuteCommand(cmd);
}

Captured RealCommandExecutor::ExecuteCommand(Command& cmd) {
  Captured c;
  cmd.std_out = Output::Buffer(&c.stdout_bytes);
  cmd.std_err = Output::Buffer(&c.stderr_bytes);
  c.err = Run(cmd);
  // The buffers belong to this call; do not leave the command pointing at them.
  cmd.std_out = Output::Null();
  cmd.std_err = Output::Null();
  return c;
}

Err RealCommandExecutor::ExecuteWithStream(Output std_out, Output std_err, std::string_view program,
                                           const std::vector<std::string>& args) {
  Command cmd = SetupExecCommand(program, args);
  cmd.std_out = std::move(std_out);
  cmd.std_err = std::move(std_err);
  return Run(cmd);
}

CapturedStderr RealCommandExecutor::LoggedExecute(std::string_view program,
                                                  const std::vector<std::string>& args) {
  CapturedStderr c;
  // In JSON mode nothing of the child's output may mix with the result.
  Output out = logging::IsJSONMode() ? Output::Null() : Output::PassedOnTo(1);
  c.err = ExecuteWithStream(std::move(out), Output::Buffer(&c.stderr_bytes), program, args);
  return c;
}

Command RealCommandExecutor::SetupExecCommand(std::string_view program,
                                              const std::vector<std::string>& args) {
  return MakeCommand(program, args);
}

namespace {
// Null means no override; the pointer is not owned.
std::atomic<CommandExecutor*> g_override{nullptr};
}

CommandExecutor& DefaultCommandExecutor() {
  // Never deleted, so references handed out stay valid even while static objects are destroyed at
  // exit.
  static RealCommandExecutor* real = new RealCommandExecutor();
  if (CommandExecutor* o = g_override.load()) return *o;
  return *real;
}

// The executor must outlive this scope. Nested scopes must end in reverse order, since each
// restores the pointer it replaced.
ScopedDefaultCommandExecutor::ScopedDefaultCommandExecutor(CommandExecutor* executor)
    : previous_(g_override.exchange(executor)) {}
ScopedDefaultCommandExecutor::~ScopedDefaultCommandExecutor() { g_override.store(previous_); }

}  // namespace orvo::exec
