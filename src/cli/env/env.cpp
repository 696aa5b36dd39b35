#include "cli/env/env.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/io.h"
#include "base/strfmt.h"
#include "cli/root/flags.h"
#include "components/registry.h"
#include "config/file_fault.h"
#include "config/install_lock.h"
#include "config/requirements.h"
#include "exec/exec.h"
#include "fileops/rows.h"
#include "logging/failure.h"
#include "logging/logger.h"
#include "sdkversion/sdkversion.h"
#include "tools/tools.h"
#include "version/version.h"

namespace orvo::cli::env {

namespace {

constexpr char kExecLong[] =
    "Run a single command with all active components' environment injected.\n"
    "Component bin/ directories are prepended to PATH, lib/ directories to the\n"
    "library path, and ORVO_COMPONENT_*_PATH variables are set.\n\n"
    "If an SDK is installed, the command is forwarded to the SDK's exec\n"
    "implementation (which adds SDK-specific environment on top).\n"
    "Otherwise, the command is executed directly.\n\n"
    "Examples:\n"
    "  orvo exec python script.py\n"
    "  orvo exec -- echo $ORVO_COMPONENT_SDK_PATH\n"
    "  orvo exec make build";

constexpr char kEnvLong[] =
    "Open an interactive subshell with all active components' environment applied.\n"
    "Component bin/ directories are prepended to PATH, lib/ directories to the\n"
    "library path, and ORVO_COMPONENT_*_PATH variables are set. If an SDK is\n"
    "installed, the SDK's own environment (such as TAVRIN_SDK_PATH) is layered on top.\n\n"
    "This is the same as running 'orvo exec $SHELL'. Type 'exit' to return to your\n"
    "normal shell.";

// Runs with the tool's own standard streams and waits. Null on status 0,
// the exit-code carrier on a non-zero status, or the start error.
Err RunInherited(exec::Command& cmd, const plugin::ExecutionEnvironment& env, bool* started) {
  // The runners' row: the SDK's program, or the command given, runs as it
  // is, whoever owns it.
  if (Err refused = fileops::MayRunAsGiven(cmd.path).Error()) return refused;
  cmd.std_in = exec::Input::Inherit();
  cmd.std_out = exec::Output::Inherit();
  cmd.std_err = exec::Output::Inherit();
  plugin::ApplyToProcess(cmd, env);
  // The program stands in for the tool: signals meant for the tool reach it,
  // and the tool ends as it ends.
  cmd.relay_signals = true;
  Err err = exec::Run(cmd);
  *started = true;
  if (!err) return nullptr;
  if (const auto* exit = errors::As<exec::ExitError>(err)) {
    return errors::NewCommandError(exit->ExitCode());
  }
  *started = false;
  return err;
}

// Both commands run the shared pre-run and ignore its result: only an
// unusable --output-fd comes back, and the pre-parser that reads that option
// does not run for them, so results stay on standard output.
Err EnvPreRun(framework::Command& cmd, const framework::Args&) {
  (void)root::HandleRootPreRun(cmd);
  return nullptr;
}

void DefineEnv(framework::Command& cmd) { cmd.pre_run = EnvPreRun; }

void DefineExec(framework::Command& cmd) {
  cmd.disable_flag_parsing = true;
  cmd.pre_run = EnvPreRun;
}

Err RunEnvCommand(framework::Command&, const framework::Args&) {
  ExecDeps deps = DefaultExecDeps();
  return RunEnv(deps);
}

Err RunExecCommand(framework::Command&, const framework::Args& args) {
  ExecDeps deps = DefaultExecDeps();
  return RunExec(deps, args);
}

}  // namespace

ExecDeps DefaultExecDeps() {
  ExecDeps deps;
  deps.config_manager = config::NewDefaultConfigManager();
  deps.aggregate_env_func = [](config::ConfigManagerInterface& cm) {
    return plugin::BuildAggregateEnvironment(cm);
  };
  deps.sdk_path_resolver = ResolveSDKPath;
  deps.command_runner = RunCommand;
  deps.sdk_forwarder = ForwardToSDKWithEnv;
  return deps;
}

constexpr framework::Subcommand kEnvCommand = {
    .use = "env",
    .short_desc = "Open a subshell with the component-aware environment applied",
    .args_rule = framework::ArbitraryArgsRule,
    .long_desc = kEnvLong,
    .action = framework::Action<DefineEnv, RunEnvCommand>,
};

constexpr framework::Subcommand kExecCommand = {
    .use = "exec [command] [args...]",
    .short_desc = "Run a command in the component-aware environment",
    .args_rule = framework::ArbitraryArgsRule,
    .annotations = {{framework::kCommandLineArgsAnnotation, "true"}},
    .long_desc = kExecLong,
    .action = framework::Action<DefineExec, RunExecCommand>,
};

Err RunEnv(ExecDeps& deps) {
  if (logging::IsJSONMode()) {
    return OutputEnvError(
        errors::New("--json is not supported with `orvo env` (it opens an interactive subshell)"),
        1);
  }
  const char* shell_env = std::getenv("SHELL");
  std::string shell = shell_env && *shell_env ? shell_env : "/bin/sh";
  // A greeting that cannot be shown does not keep the shell from starting.
  (void)base::WriteAll(2, "Entering orvo component environment. Type 'exit' to leave.\n");
  return RunExec(deps, {shell});
}

Err RunExec(ExecDeps& deps, const std::vector<std::string>& args) {
  if (args.empty()) {
    return OutputExecError(
        errors::New("no command specified. Usage: orvo exec <command> [args...]"), 1);
  }
  // The program may run from the installation directory (a component's bin,
  // the SDK's own): it is held, shared, from before the directories are read
  // until the program ends, so a setup neither moves it away meanwhile nor
  // is taken over by one that moves it now.
  const config::InstallTreeLock tree_lock = config::LockInstallTreeForRunning(*deps.config_manager);
  auto env = deps.aggregate_env_func(*deps.config_manager);
  if (!env) {
    return OutputExecError(errors::Wrap(env.error(), "failed to build component environment"), 1);
  }
  std::string sdk_dir = deps.sdk_path_resolver(*deps.config_manager);
  if (!sdk_dir.empty()) return deps.sdk_forwarder(*env, sdk_dir, args);
  std::vector<std::string> rest(args.begin() + 1, args.end());
  return deps.command_runner(*env, args.front(), rest);
}

std::string ResolveSDKPath(config::ConfigManagerInterface& config_manager) {
  // Without an SDK the command runs by itself: a file that kept the SDK
  // from being found is named first.
  auto config = config_manager.GetConfig();
  if (!config) {
    config::ReportFileFault(config.error());
    return "";
  }
  auto version = sdkversion::ResolveSDKVersion(config_manager,
                                               [] { return config::GetVersionFromRequirements(); });
  if (!version) config::ReportFileFault(version.error());
  if (!version || version->empty()) return "";
  auto normalized = version::NormalizeVersion(*version, config->default_channel);
  if (!normalized || normalized->empty()) return "";
  auto sdk = components::GetComponent(components::kSDKComponent);
  if (!sdk) return "";
  auto path = config_manager.GetInstalledComponentPath(*sdk, *normalized);
  return path ? *path : "";
}

Err ForwardToSDKWithEnv(const plugin::ExecutionEnvironment& env, const std::string& sdk_dir,
                        const std::vector<std::string>& args) {
  std::string program = tools::GetTavrinBinary(sdk_dir);
  std::vector<std::string> sdk_args;
  sdk_args.reserve(args.size() + 1);
  sdk_args.push_back("exec");
  sdk_args.insert(sdk_args.end(), args.begin(), args.end());
  exec::Command cmd = exec::MakeCommand(program, sdk_args);
  bool started = false;
  Err err = RunInherited(cmd, env, &started);
  if (!err || started) return err;
  return OutputExecError(errors::Wrap(err, "SDK exec failed"), 1);
}

Err RunCommand(const plugin::ExecutionEnvironment& env, const std::string& name,
               const std::vector<std::string>& args) {
  // Resolved on the tool's own PATH, before the component directories are
  // put in front of it for the child.
  exec::Command cmd = exec::MakeCommand(name, args);
  bool started = false;
  Err err = RunInherited(cmd, env, &started);
  if (!err || started) return err;
  return OutputExecError(errors::Wrap(err, fmt::format("command {} failed", base::Quote(name))), 1);
}

Err OutputEnvError(const Err& err, int code) { return logging::FailCommand(code, err); }
Err OutputExecError(const Err& err, int code) { return logging::FailCommand(code, err); }

}  // namespace orvo::cli::env
