#include "cli/forward.h"

#include <fmt/format.h>

#include "base/io.h"
#include "fileops/rows.h"
#include "logging/op_logger.h"
#include "tools/tools.h"

namespace orvo::cli {

ExecCommandFunc& SDKExecCommand() {
  static auto* fn =
      new ExecCommandFunc([](const std::string& program, const std::vector<std::string>& args) {
        return exec::MakeCommand(program, args);
      });
  return *fn;
}

Err ForwardToSDK(const std::string& sdk_dir, const std::vector<std::string>& args) {
  const std::string program = tools::GetTavrinBinary(sdk_dir);
  logging::OpLogger("command").Debug(
      "Forwarding to SDK binary",
      {logging::String("binary_path", program), logging::Strings("args", args)});
  // The runners' row: the SDK's program runs as it is, whoever owns it.
  if (Err refused = fileops::MayRunAsGiven(program).Error()) return refused;
  exec::Command cmd = SDKExecCommand()(program, args);
  cmd.std_in = exec::Input::Inherit();
  cmd.std_out = exec::Output::Inherit();
  cmd.std_err = exec::Output::Inherit();
  // The program stands in for the tool: signals meant for the tool reach it,
  // and the tool ends as it ends.
  cmd.relay_signals = true;
  Err err = exec::Run(cmd);
  if (!err) return nullptr;
  if (const auto* exit = errors::As<exec::ExitError>(err)) {
    // The SDK program has spoken for itself: its status is the tool's, and
    // nothing else runs (no last-use record, no post-run).
    base::ExitProcess(exit->ExitCode() < 0 ? 255 : exit->ExitCode());
  }
  return errors::New(fmt::format("failed to execute SDK command: {}", errors::Text(err)));
}

}  // namespace orvo::cli
