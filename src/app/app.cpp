#include "app/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "app/backends.h"
#include "base/io.h"
#include "cli/cli.h"
#include "cli/component/component_command.h"
#include "cli/developer/developer_command.h"
#include "cli/env/env.h"
#include "cli/root/flags.h"
#include "cli/sdk/sdk_command.h"
#include "cli/update/update.h"
#include "client/backend_settings.h"
#include "client/common/wait_notice.h"
#include "components/custom_installs/custom_installs.h"
#include "components/registry.h"
#include "config/env_registry.h"
#include "fileops/interrupt.h"
#include "logging/logger.h"
#include "logging/output.h"
#include "models/package_interface.h"
#include "transport/transport.h"
#include "update/notify/notify.h"
#include "update/update.h"

namespace orvo::app {
cli::CommandGroups CommandGroups() {
  return {.sdk = &cli::sdk::kSDKGroup,
          .developer = &cli::developer::kDevmodeGroup,
          .component = &cli::component::kComponentGroup,
          .env = &cli::env::kEnvCommand,
          .exec = &cli::env::kExecCommand,
          .update = &cli::update::kUpdateCommand};
}

void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Deliberately inheritable: these are the standard streams children get.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) continue;
    if (null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

void Bootstrap(const std::vector<std::string>& args) {
  // The singletons are built here, in this order and before any thread
  // exists; what they return is read later by those that use them.
  (void)models::CurrentPlatform();
  RegisterStandardBackends();
  logging::InitializeDefaults();
  client::SetArgumentsForWarnings(args);
  client::ValidateBuildConfigOrExit();
  (void)config::DefaultRegistry();
  // The update registry copies the telemetry record before the custom
  // installs are attached, so its entry carries none.
  (void)components::ComponentRegistry();
  update::BuildUpdateRegistry();
  components::custom_installs::AttachCustomInstalls();
  cli::root::GetNotifyHooks().start_checks = update::notify::StartBackgroundChecks;
  cli::root::GetNotifyHooks().handle_notify = update::notify::FinishAfterSuccess;
  transport::SetWaitNotice(client::common::ShowWaitNotice);

  cli::SetRootCommand(cli::CreateCLIRoot(cli::NewCommandDependencies(), CommandGroups(), args));
}

void Main(int argc, char** argv) {
  EnsureStandardDescriptors();
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  int code = 1;
  try {
    Bootstrap(args);
    code = cli::Execute(args);
  } catch (const std::bad_alloc&) {
    // Errors are values; memory running out is the one thing that can still
    // arrive as an exception. It ends the run with a message, not an abort.
    // The exit status reports it whether or not the line shows.
    (void)base::WriteAll(STDERR_FILENO, "Error: out of memory\n");
    base::ExitProcess(1);
  }
  // A result that could not be written is no success. A reader that went
  // away (a closed pipe) needs no message.
  if (auto failed = logging::FirstResultWriteFailure(); failed && code == 0) {
    if (failed->errnum != EPIPE)
      (void)base::WriteAll(STDERR_FILENO,
                           "Error: " + logging::ResultWriteFailureMessage(*failed) + "\n");
    code = 1;
  }
  // Long work that a signal interrupted has left through its failure path;
  // the exit status says which signal it was.
  code = static_cast<int>(fileops::ExitCodeAfterInterrupt(code));
  base::ExitProcess(code);
}

}  // namespace orvo::app
