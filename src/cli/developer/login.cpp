// devmode login: the device flow, the vendor check, then the tokens stored.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/io.h"
#include "cli/developer/command_error.h"
#include "cli/developer/handlers.h"
#include "cli/developer/seams.h"
#include "logging/logger.h"
#include "logging/op_logger.h"
#include "logging/outside.h"
#include "logging/result_value.h"
#include "models/response.h"
#include "telemetry/telemetry.h"

namespace orvo::cli::developer {
namespace {

using framework::Args;
using framework::Command;
using telemetry::MetricType;

constexpr const char* kPendingMessage =
    "Please open the verification URI in your browser and enter the user code to complete "
    "authentication";

void EmitLoginResult(bool success, const std::string& label) {
  EmitAuthResult({{"command", "dev-login"}, {"auth_stage", "production"}}, success, label);
}

// How to finish the device flow. In human mode a browser is started first,
// and only for an https:// address; anything else is shown for the
// developer to open. JSON mode gets the pending record and starts nothing.
void ShowDeviceInstructions(const developerauth::DeviceAuthorizationResult& device,
                            const DeveloperSeams& seams) {
  if (logging::IsJSONMode()) {
    models::LoginResponse pending;
    pending.status = "pending";
    pending.verification_uri = device.verification_uri;
    pending.user_code = device.user_code;
    pending.message = kPendingMessage;
    // Only an encoding failure comes back, and the record holds only texts; a
    // failed write is kept by the result writer.
    (void)logging::OutputResult(pending);
    return;
  }
  // The address and the code come from the login service: one line each,
  // so that neither can add a line of its own.
  const logging::Outside address{device.verification_uri};
  const logging::Outside code{device.user_code};
  PrintLine("To complete authentication:");
  const bool https = device.verification_uri.rfind("https://", 0) == 0;
  if (https && seams.open_browser_fn(device.verification_uri)) {
    PrintLine(fmt::format("1. Opening browser automatically to: {}", address));
    PrintLine(fmt::format("2. Enter this code in the opened browser: {}", code));
  } else {
    PrintLine("Could not open browser automatically.");
    PrintLine(fmt::format("1. Please manually open this URL in your browser: {}", address));
    PrintLine(fmt::format("2. Enter this code: {}", code));
  }
  PrintLine("3. Follow the on-screen instructions to complete authentication");
  PrintLine("");
  PrintLine("Waiting for authentication to complete...");
}

std::string RenderLoginSuccess(const models::LoginResponse&) {
  return "Login successful! You are now authenticated with Norvane Developer Services.";
}

}  // namespace

Err HandleLoginSuccess(Command& /*cmd*/) {
  EmitLoginResult(true, "");
  models::LoginResponse r;
  r.status = "success";
  return logging::OutputRecord(r, RenderLoginSuccess);
}

[[noreturn]] void HandleLoginError(Command& cmd, int code, const std::string& message) {
  EmitLoginResult(false, MetricLabel(message));
  LogAuthFailure(cmd, code, message);
  logging::ExitFailed(logging::FailCommand(code, message, RenderError));
}

Err RunLogin(Command& cmd, const Args&) {
  const logging::OpLogger log("login");
  log.Debug("Starting login process", {logging::String("command", "orvo devmode login")});
  const DeveloperSeams& seams = Seams();

  auto client = seams.new_auth_client({});
  if (!client)
    HandleLoginError(cmd, 1,
                     fmt::format("Failed to initialize authentication client: {}",
                                 errors::Text(client.error())));
  AuthClientInterface& auth = **client;
  // The credential store is reached (its collection unlocked) before anything
  // is asked of the login service: a login that could not be kept is never
  // started.
  if (Err e = auth.OpenStore())
    HandleLoginError(cmd, 5,
                     fmt::format("Failed to open the credential store: {}", errors::Text(e)));
  const bool logged_in = auth.IsAuthenticated();
  if (!logged_in) {
    // A store that stops answering after it was opened is named the same way.
    if (Err e = auth.StoreFailure())
      HandleLoginError(cmd, 5,
                       fmt::format("Failed to open the credential store: {}", errors::Text(e)));
    log.Debug("No stored credentials: " + auth.NotAuthenticatedReason());
  }
  if (logged_in)
    HandleLoginError(cmd, 2,
                     "Already logged in. Please run 'orvo devmode logout' first to log in with a "
                     "different account.");

  auto device = auth.StartDeviceAuthorizationRequest();
  if (!device)
    HandleLoginError(
        cmd, 3,
        fmt::format("Failed to start device authorization: {}", errors::Text(device.error())));

  ShowDeviceInstructions(*device, seams);

  // The polling caps its deadline at the same bound; capped here too, the
  // lifetime a reply gives cannot overflow the timeout.
  fileops::Context ctx = fileops::Context::WithTimeout(
      std::chrono::seconds(std::min(device->expires_in, developerauth::kMaxPollingDeadlineSec)));
  log.Debug("Starting token polling", {logging::Int("expires_in", device->expires_in),
                                       logging::Int("interval", device->interval)});
  const auto started = std::chrono::steady_clock::now();
  developerauth::PollForTokenResult polled = auth.PollForToken(
      ctx, {device->user_code, device->device_code, device->expires_in, device->interval});
  ctx.Cancel();
  if (polled.error)
    HandleLoginError(cmd, 4, fmt::format("Authentication failed: {}", errors::Text(polled.error)));
  log.Debug("Token received successfully");

  developerauth::Token token{
      device->device_code, polled.data.access_token, polled.data.refresh_token,
      developerauth::TokenExpiry(static_cast<int64_t>(std::time(nullptr)), polled.data.expires_in)};

  auto vendors = seams.new_vendor_checker()->GetVendors(token.access_token);
  if (!vendors)
    HandleLoginError(
        cmd, 6,
        fmt::format("Failed to verify vendor registration: {}", errors::Text(vendors.error())));
  if (vendors->empty())
    HandleLoginError(cmd, 7,
                     "No vendors found for your account. You must have at least one registered "
                     "vendor to use developer mode.");

  if (Err e = auth.SaveToken(&token))
    HandleLoginError(cmd, 5,
                     fmt::format("Failed to save authentication token: {}", errors::Text(e)));

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  telemetry::GetClient()->EmitMetric("dev_login_duration", MetricType::kLatency, seconds);
  return HandleLoginSuccess(cmd);
}

constexpr framework::Subcommand kLoginSubcommand = {
    .use = "login",
    .short_desc = "Authenticate with Norvane Developer Services",
    .long_desc =
        "Authenticate with Norvane Developer Services using Login with Norvane (Zelt) OAuth flow.\n"
        "This command uses the device authorization flow where you'll be prompted to:\n"
        "1. Open a verification URL in your browser\n"
        "2. Enter a user code to authorize the device\n"
        "3. Complete the authentication process\n"
        "\n"
        "If you are already logged in, you must first run 'orvo devmode logout' before logging in "
        "again.\n"
        "\n"
        "Examples:\n"
        "  orvo devmode login\n"
        "  orvo devmode login --json",
    .action = framework::Action<RunLogin>,
};

}  // namespace orvo::cli::developer
