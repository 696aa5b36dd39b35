/*
 * Fetches one page of the SDK versions a remote backend offers and prints it. Flags fill a
 * ListRemoteOptions, the configuration supplies the fallback channel and the backend settings, and
 * the backend's client returns the page. Its entries are then marked against the versions
 * installed on this machine and sorted newest first. A failure at any step up to the reply travels
 * back as a message with a short label, which the handler hands to FailCommand. On success the
 * same reply goes to OutputRecord together with the text formatter.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/list_remote_internal.h"
#include "cli/sdk/responses.h"
#include "client/backend_settings.h"
#include "components/registry.h"
#include "fileops/context.h"
#include "framework/group.h"
#include "logging/outside.h"

namespace orvo::cli::sdk {

namespace {

constexpr const char* kListRemoteCommand = "list-remote";
// U+26A0 followed by the variation selector U+FE0F, which asks terminals for the emoji form of the
// sign.
constexpr const char* kWarningSign = "\u26a0\ufe0f";

// Cancels the listing's context on every way out of the handler.
struct CancelOnExit {
  // Held by reference, so the context must be declared before this guard. Locals are destroyed in
  // reverse order, which lets the destructor cancel a context that still exists.
  const fileops::Context& ctx;
  ~CancelOnExit() { ctx.Cancel(); }
};

}  // namespace

int64_t ClampPageSize(int64_t requested) {
  if (requested <= 0) return 10;
  if (requested > 100) return 100;
  return requested;
}

std::string FormatReleaseDate(const base::Time& t) {
  static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
  // The date is printed and read back to get plain numbers: "2025-03-05" yields 2025, 3 and 5, so
  // the day loses its leading zero. The %d conversion reads decimal, so "08" is eight.
  int year = 0, month = 0, day = 0;
  // The month check keeps the index into kMonths within 0 to 11. Text that doesn't parse falls
  // back to the numeric date.
  if (std::sscanf(t.Strftime("%Y-%m-%d").c_str(), "%d-%d-%d", &year, &month, &day) != 3 ||
      month < 1 || month > 12) {
    return t.Strftime("%Y-%m-%d");
  }
  return fmt::format("{} {}, {:04d}", kMonths[month - 1], day, year);
}

std::string FormatRemoteVersions(const models::VersionListResponse& reply) {
  if (reply.versions.empty()) return "No remote versions found";
  std::string text =
      fmt::format("Available remote versions (channel: {}):\n\n", logging::Outside{reply.channel});
  // Only the first incompatible version contributes its reason, printed once above the list. Later
  // ones just carry the sign on their own line.
  for (const auto& v : reply.versions) {
    if (!v.incompatible) continue;
    const std::string reason = v.incompatibility_reason.empty()
                                   ? "Requires newer CLI version. Update with: orvo update"
                                   : v.incompatibility_reason;
    text += fmt::format("  {}  {}\n\n", kWarningSign, logging::Outside{reason});
    break;
  }
  for (const auto& v : reply.versions) {
    // Each tag brings its own leading blank, so a version without tags gets no trailing space.
    std::string tags;
    if (v.is_latest) tags += " [LATEST]";
    if (v.is_installed) tags += " [INSTALLED]";
    if (v.is_default) tags += " [DEFAULT]";
    text += fmt::format("  {}{}{}\n", logging::Outside{v.version}, tags,
                        v.incompatible ? fmt::format(" {}", kWarningSign) : "");
    text += fmt::format("    Released: {}\n", FormatReleaseDate(v.release_date));
    text += "\n";
  }
  if (!reply.next_token.empty()) {
    text += fmt::format("Use --next-token={} to get more results\n",
                        logging::Outside{reply.next_token});
  }
  return text;
}

namespace {

// Marks the versions this machine has installed, and the default one.
void MarkInstalled(models::VersionListResponse& reply, config::ConfigManagerInterface& cm,
                   const models::Component& sdk, const std::string& default_version) {
  auto installed = cm.GetInstalledComponentVersions(sdk);
  // A failed lookup isn't an error of the listing: the flags stay as the reply carried them and
  // the versions are still shown.
  if (!installed || installed->empty()) return;
  const std::set<std::string> set(installed->begin(), installed->end());
  for (auto& v : reply.versions) {
    const std::string key = fmt::format("{}@{}", reply.channel, v.version);
    v.is_installed = set.count(key) > 0;
    // A default version that is configured but not installed gets no default mark.
    v.is_default = v.is_installed && key == default_version;
  }
}

Outcome<models::VersionListResponse> ListRemote(const ListRemoteOptions& options,
                                                config::ConfigManagerInterface& cm,
                                                client::BackendManagerInterface& backends) {
  // The 30 seconds start here, before the configuration is loaded, and the context is passed to
  // the remote call.
  const fileops::Context ctx = fileops::Context::WithTimeout(std::chrono::seconds(30));
  CancelOnExit cancel{ctx};
  logging::OpLogger log("list");
  log.Debug("Listing remote SDK versions", {logging::String("command", "orvo sdk list-remote")});

  auto config = cm.GetConfig();
  if (!config) {
    return Failed(1, fmt::format("failed to load configuration: {}", errors::Text(config.error())),
                  "config_load_failed");
  }
  // An explicit channel wins over the configured default.
  const std::string channel = options.channel.empty() ? config->default_channel : options.channel;

  auto backend = config->GetBackendConfig();
  auto client = backends.NewRemoteClient(backend.type, backend.config);
  if (!client) {
    return Failed(1,
                  fmt::format("failed to create remote client: {}", errors::Text(client.error())),
                  "remote_client_failed");
  }

  models::ListVersionsRequest request;
  request.channel = channel;
  request.page_size = ClampPageSize(options.page_size);
  request.next_token = options.next_token;

  auto sdk = components::GetComponent(components::kSDKComponent);
  if (!sdk) return Failed(1, "component does not exist: orvo-sdk", "component_not_found");
  auto reply = (*client)->ListRemoteVersions(ctx, request, sdk->package_name);
  if (!reply) {
    return Failed(1, fmt::format("failed to list remote versions: {}", errors::Text(reply.error())),
                  "list_versions_failed");
  }
  MarkInstalled(*reply, cm, *sdk, config->default_version);
  // Sorting covers this page alone. It is stable, so versions released at the same moment keep the
  // backend's order.
  std::stable_sort(reply->versions.begin(), reply->versions.end(),
                   [](const models::Version& a, const models::Version& b) {
                     return a.release_date > b.release_date;
                   });
  return std::move(*reply);
}

}  // namespace

Err RunListRemoteVersionsWithDeps(const ListRemoteOptions& options,
                                  config::ConfigManagerInterface& cm,
                                  client::BackendManagerInterface& backends) {
  auto reply = ListRemote(options, cm, backends);
  if (!reply) return FailCommand<models::VersionListResponse>(kListRemoteCommand, reply.error());
  // Success is reported before printing, and the return value is whatever printing yields.
  EmitCommandSuccess(kListRemoteCommand);
  return logging::OutputRecord(*reply, FormatRemoteVersions);
}

// ---- the command ----

namespace {

void BindListRemote(framework::Command& cmd, ListRemoteOptions& options) {
  cmd.Flags().StringVar(&options.channel, "channel", "", "Filter versions for a specific channel");
  // The default of 10 matches what ClampPageSize substitutes for zero. Limits are applied later in
  // ListRemote, so a value of 500 is accepted here and requested as 100.
  cmd.Flags().IntVar(&options.page_size, "page-size", 10, "Maximum page size");
  cmd.Flags().StringVar(&options.next_token, "next-token", "", "Pagination token");
}

Err RunListRemote(framework::Command&, const framework::Args&, const ListRemoteOptions& options) {
  auto cm = config::NewDefaultConfigManager();
  return RunListRemoteVersionsWithDeps(options, *cm, client::DefaultBackendManager());
}

}  // namespace

constexpr framework::Subcommand kListRemoteSubcommand = {
    .use = "list-remote",
    .short_desc = "List available remote SDK versions",
    .aliases = {"lr", "list-remotes"},
    .long_desc =
        "List available remote versions of the SDK, sorted by recency.\n"
        "\n"
        "Examples:\n"
        "  orvo sdk list-remote\n"
        "  orvo sdk list-remote --channel main\n"
        "  orvo sdk lr --json",
    .action = framework::Action<BindListRemote, RunListRemote>,
};

}  // namespace orvo::cli::sdk
