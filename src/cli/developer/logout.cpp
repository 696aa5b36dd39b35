// devmode logout: asks, removes the stored tokens and the profile file.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/io.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "cli/developer/command_error.h"
#include "cli/developer/handlers.h"
#include "cli/developer/seams.h"
#include "fileops/dir.h"
#include "fileops/rows.h"
#include "logging/logger.h"
#include "logging/op_logger.h"
#include "logging/output.h"
#include "logging/result_value.h"
#include "models/response.h"

namespace orvo::cli::developer {
namespace {

using framework::Args;
using framework::Command;

constexpr const char* kQuestion =
    "This will remove all stored credentials and profiles. Continue? (y/n): ";

void EmitLogoutResult(bool success, const std::string& label) {
  EmitAuthResult({{"command", "dev-logout"}}, success, label);
}

// One line of standard input, up to and including its line feed, read a
// byte at a time so nothing after it is consumed.
Result<std::string> ReadLine() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::FromErrno(errno));
    if (n == 0) return errors::Fail(errors::New("EOF"));
    line += c;
    if (c == '\n') return line;
  }
}

}  // namespace

Result<bool> ConfirmLogout(Command& cmd) {
  if (JsonFlag(cmd)) {
    models::LogoutResponse r;
    r.status = "confirmation_required";
    r.message = kQuestion;
    // Two fixed texts always encode; a failed write is kept by the result
    // writer. The question is asked either way.
    (void)logging::OutputResult(r);
  } else {
    logging::WriteResult(kQuestion);
  }
  auto line = ReadLine();
  if (!line)
    return errors::Fail(errors::WithCause(
        fmt::format("failed to read user input: {}", errors::Text(line.error())), line.error()));
  std::string answer;
  for (char c : *line) answer += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  answer = base::TrimSpace(answer);
  return answer == "y" || answer == "yes";
}

Result<bool> RemoveProfileData() {
  const std::string path = Seams().get_tavrin_config_path();
  // What a failed system call said, as the message names it.
  const auto failed = [](const Err& e) {
    const auto* said = errors::As<errors::SystemError>(e);
    return errors::Fail(errors::New(fmt::format("failed to remove profile config file: {}",
                                                said ? said->Message() : errors::Text(e))));
  };
  auto dir = fileops::Dir::AtPath(base::DirName(path));
  if (!dir) {
    if (errors::IsNotExist(dir.error())) return false;
    return failed(dir.error());
  }
  // The row of the files the tool keeps at their own names: a regular file
  // or a link (the link itself goes), not one someone else could have
  // planted; a directory at that place is not the profile file and stays.
  const std::string name = base::BaseName(path);
  const fileops::Verdict may = fileops::OwnFileAtItsName(*dir, name);
  if (may.RefusedFor(fileops::ErrNotThere)) return false;
  if (may.could_not_look()) return failed(may.Why());
  if (may.RefusedFor(fileops::ErrOthersMayHavePlanted)) {
    return errors::Fail(errors::WithCause(
        fmt::format("failed to remove profile config file: {}", may.Text()), may.Error()));
  }
  if (may.refused()) {
    return errors::Fail(errors::New(fmt::format(
        "failed to remove profile config file: {} is not a regular file", base::Quote(path))));
  }
  if (Err e = dir->Unlink(name)) return failed(e);
  return true;
}

namespace {

// The human text of a logout's result: its two endings.
std::string RenderLogout(const models::LogoutResponse& r) {
  if (r.status == "cancelled") return "Logout cancelled by user.";
  return "Logout successful! All credentials and profiles have been removed.";
}

Err PrintLogout(const std::string& status) {
  models::LogoutResponse r;
  r.status = status;
  return logging::OutputRecord(r, RenderLogout);
}

}  // namespace

Err HandleLogoutSuccess(Command& /*cmd*/) {
  EmitLogoutResult(true, "");
  return PrintLogout("success");
}

Err HandleLogoutCancelled(Command& /*cmd*/) { return PrintLogout("cancelled"); }

[[noreturn]] void HandleLogoutError(Command& cmd, int code, const std::string& message) {
  EmitLogoutResult(false, MetricLabel(message));
  LogAuthFailure(cmd, code, message);
  logging::ExitFailed(logging::FailCommand(code, message, RenderError));
}

Err RunLogout(Command& cmd, const Args&, const LogoutOptions& options) {
  const bool force = options.force;
  const logging::OpLogger log("logout");
  log.Debug("Starting logout process", {logging::String("command", "orvo devmode logout")});

  auto client = Seams().new_logout_auth_client({});
  if (!client)
    HandleLogoutError(cmd, 1,
                      fmt::format("Failed to initialize authentication client: {}",
                                  errors::Text(client.error())));
  LogoutAuthClientInterface& auth = **client;
  // A store that cannot be opened says nothing about a login: it is named,
  // not reported as "Not currently logged in".
  if (Err e = auth.OpenStore())
    HandleLogoutError(cmd, 4,
                      fmt::format("Failed to open the credential store: {}", errors::Text(e)));
  if (!auth.IsAuthenticated()) {
    // A store that stops answering after it was opened is named the same way.
    if (Err e = auth.StoreFailure())
      HandleLogoutError(cmd, 4,
                        fmt::format("Failed to open the credential store: {}", errors::Text(e)));
    log.Debug("No stored credentials: " + auth.NotAuthenticatedReason());
    HandleLogoutError(cmd, 2, "Not currently logged in");
  }

  if (!force) {
    auto confirmed = ConfirmLogout(cmd);
    if (!confirmed)
      HandleLogoutError(
          cmd, 3,
          fmt::format("Failed to get user confirmation: {}", errors::Text(confirmed.error())));
    if (!*confirmed) return HandleLogoutCancelled(cmd);
  }

  log.Debug("Proceeding with logout operation");
  log.Debug("Removing stored credentials");
  if (Err e = auth.Logout())
    HandleLogoutError(cmd, 4, fmt::format("Failed to remove credentials: {}", errors::Text(e)));
  log.Debug("Credentials removed successfully");
  log.Debug("Checking for profile data to remove");
  auto removed = RemoveProfileData();
  if (!removed)
    log.Warn("Failed to remove profile data", {logging::ErrorAttr("error", removed.error())});
  else if (*removed)
    log.Debug("Profile data removed successfully");
  else
    log.Debug("No profile data found to remove");
  return HandleLogoutSuccess(cmd);
}

namespace {

void BindLogout(Command& cmd, LogoutOptions& options) {
  cmd.Flags().BoolVar(&options.force, "force", false, "Skip confirmation prompt");
}

}  // namespace

constexpr framework::Subcommand kLogoutSubcommand = {
    .use = "logout",
    .short_desc = "Log out and clear stored credentials",
    .long_desc =
        "Log out from Norvane Developer Services and clear all stored credentials and profiles.\n"
        "This command will:\n"
        "1. Confirm the logout operation with the user\n"
        "2. Remove stored authentication credentials\n"
        "3. Remove profile data if it exists\n"
        "4. Notify about successful logout\n"
        "\n"
        "Examples:\n"
        "  orvo devmode logout\n"
        "  orvo devmode logout --json\n"
        "  orvo devmode logout --force",
    .action = framework::Action<BindLogout, RunLogout>,
};

}  // namespace orvo::cli::developer
