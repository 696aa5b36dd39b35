#include "cli/root/flags.h"

#include "config/home.h"
#include "logging/failure.h"
#include "logging/logger.h"
#include "logging/output.h"

namespace orvo::cli::root {

Flags& RootFlags() {
  static auto* flags = new Flags();
  return *flags;
}

NotifyHooks& GetNotifyHooks() {
  static auto* hooks = new NotifyHooks();
  return *hooks;
}

bool SkipNotify(const framework::Command& cmd) {
  return framework::HasAnnotation(cmd, kPostSkipOvmNotify, "true");
}

void DefinePersistentRootFlags(framework::Command& cmd) {
  Flags& flags = RootFlags();
  cmd.PersistentFlags().BoolVar(&flags.json_output, "json", false, "Output in JSON format");
  cmd.PersistentFlags().BoolVar(&flags.is_verbose, "verbose", false, "Output debug logs");
}

Err HandleRootPreRun(framework::Command& cmd) {
  const Flags& flags = RootFlags();
  logging::Initialize(flags.json_output, flags.is_verbose);
  // A tool home whose path is no UTF-8 can hold no state file; it is refused
  // first and alone, before the update check reads the metadata file and
  // before any command reads or logs a path below it. Every group's pre-run
  // comes here, and some ignore what it returns: the refusal ends the run.
  // It is printed as a command's failure is: the error record, or its text.
  if (Err e = config::CheckUtf8Path("the tool home", config::GetDefaultOvmDir())) {
    logging::ExitFailed(logging::FailCommand(1, e->Message()));
  }
  if (flags.output_fd > 0) {
    if (Err e = logging::InitializeOutputFD(flags.output_fd)) {
      return errors::Wrap(e, "invalid --output-fd");
    }
  }
  if (!flags.show_version && !SkipNotify(cmd)) {
    if (const auto& start = GetNotifyHooks().start_checks) start();
  }
  return nullptr;
}

}  // namespace orvo::cli::root
