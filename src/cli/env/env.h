// `env` and `exec`: run programs in the component environment (the bin/
// directories of all installed components' active versions lead PATH, their
// lib/ directories lead LD_LIBRARY_PATH, each component's path and version
// are exported). Both return the child's exit status as the tool's. Both run
// the shared pre-run (root::HandleRootPreRun) and ignore its result; exec
// hands every argument on unparsed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "errors/errors.h"
#include "framework/group.h"
#include "plugin/environment.h"

namespace orvo::cli::env {

// The seams both commands hold; made fresh for each command.
struct ExecDeps {
  std::shared_ptr<config::ConfigManagerInterface> config_manager;
  std::function<Result<plugin::ExecutionEnvironment>(config::ConfigManagerInterface&)>
      aggregate_env_func;
  // The active SDK's directory, or "".
  std::function<std::string(config::ConfigManagerInterface&)> sdk_path_resolver;
  // (environment, program name, arguments)
  std::function<Err(const plugin::ExecutionEnvironment&, const std::string&,
                    const std::vector<std::string>&)>
      command_runner;
  // (environment, SDK directory, arguments)
  std::function<Err(const plugin::ExecutionEnvironment&, const std::string&,
                    const std::vector<std::string>&)>
      sdk_forwarder;
};

// A new configuration manager (NewDefaultConfigManager) and the real seams.
ExecDeps DefaultExecDeps();

// The two commands' records; each run makes its seams with DefaultExecDeps.
extern const framework::Subcommand kEnvCommand;
extern const framework::Subcommand kExecCommand;

// Refused in JSON mode; otherwise greets on standard error and runs $SHELL
// (or /bin/sh) through RunExec.
Err RunEnv(ExecDeps& deps);
// No arguments: error 1. With an SDK: its program runs "exec" + args; else
// the command itself runs, found on the tool's own PATH.
Err RunExec(ExecDeps& deps, const std::vector<std::string>& args);

// Every failure gives "" silently.
std::string ResolveSDKPath(config::ConfigManagerInterface& config_manager);

// The SDK program ("exec" + args) / the named program, with the tool's
// standard streams and the component environment. A non-zero exit returns
// the exit-code carrier with that status (-1 for a signal) and prints
// nothing; a start failure prints the error result and returns code 1.
Err ForwardToSDKWithEnv(const plugin::ExecutionEnvironment& env, const std::string& sdk_dir,
                        const std::vector<std::string>& args);
Err RunCommand(const plugin::ExecutionEnvironment& env, const std::string& name,
               const std::vector<std::string>& args);

// Print the error result (JSON: status/errorCode/errorMessage; human:
// "Error: %s") and return the exit-code carrier with `code`.
Err OutputEnvError(const Err& err, int code);
Err OutputExecError(const Err& err, int code);

}  // namespace orvo::cli::env
