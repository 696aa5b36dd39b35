/*
 * Lists the SDK versions recorded as installed, marking the active one and those whose binary does
 * not validate. ListInstalled gathers the data: it reads the recorded versions, resolves the
 * active one, sorts, then has ProcessVersionMetadata mark each entry. The resulting
 * InstalledListing has two forms, JSON from ToJson and text from RenderListInstalled, and both
 * take their marks from the entries instead of checking the disk again. Entries are texts of the
 * form channel@version, and SplitQualified is the one place that takes them apart.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/json.h"
#include "base/strfmt.h"
#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/list_installed_internal.h"
#include "cli/sdk/responses.h"
#include "components/registry.h"
#include "config/file_fault.h"
#include "config/migration_journal.h"
#include "config/requirements.h"
#include "framework/group.h"
#include "logging/outside.h"
#include "tools/tools.h"
#include "validation/validation.h"
#include "version/version.h"

namespace orvo::cli::sdk {

namespace {

constexpr const char* kListInstalledCommand = "list-installed";
// Used for the JSON output only. The text suffixes and the closing note spell the command out
// themselves, so a rename has to reach those strings too.
constexpr const char* kDoctorCommand = "orvo sdk config doctor";

struct Split {
  bool ok = false;
  std::string channel;
  std::string version;
};

Split SplitQualified(const std::string& text) {
  auto parts = base::Split(text, "@");
  if (parts.size() != 2) return {};
  return {true, parts[0], parts[1]};
}

// Sort rank of an entry: texts that do not split first, then entries whose
// version part is not a semantic version, then semantic versions.
struct SortKey {
  int rank = 0;
  // Set exactly when the rank is 2; LessByKey dereferences it for that rank without a further
  // check.
  std::optional<version::Semver> semver;
};

SortKey KeyOf(const std::string& text) {
  Split s = SplitQualified(text);
  if (!s.ok) return {0, std::nullopt};
  std::string v = base::HasPrefix(s.version, "v") ? s.version : "v" + s.version;
  auto parsed = version::ParseSemver(v);
  if (!parsed) return {1, std::nullopt};
  return {2, std::move(*parsed)};
}

}  // namespace

namespace {

bool LessByKey(const std::string& a, const SortKey& ka, const std::string& b, const SortKey& kb) {
  if (ka.rank != kb.rank) return ka.rank < kb.rank;
  if (ka.rank == 2) {
    int c = version::CompareSemverValues(*ka.semver, *kb.semver);
    if (c != 0) return c < 0;
  }
  // Equal by the rules above (one version in two channels, or texts that do
  // not compare as versions): by bytes, so the order is total.
  return a < b;
}

}  // namespace

bool LessInstalledVersion(const std::string& a, const std::string& b) {
  return LessByKey(a, KeyOf(a), b, KeyOf(b));
}

void SortInstalledVersions(std::vector<std::string>& entries) {
  // Each entry's key is parsed once, not at every comparison.
  std::vector<std::pair<SortKey, std::string>> keyed;
  keyed.reserve(entries.size());
  // std::move here is only a cast. The string is moved when the pair is built, after KeyOf has
  // returned, so the key is made from the intact text.
  for (auto& e : entries) keyed.emplace_back(KeyOf(e), std::move(e));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return LessByKey(a.second, a.first, b.second, b.first);
  });
  // The strings were moved out above, so this loop has to refill all the slots; the counts are
  // equal because one pair was made per entry.
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(keyed[i].second);
}

// `active` must be qualified like `entry`, because the two are compared as plain text. An empty
// `active` marks nothing.
VersionMarks ProcessVersionMetadata(const std::string& entry, const std::string& active,
                                    config::ConfigManagerInterface& cm,
                                    const models::Component& component) {
  VersionMarks m;
  auto path = cm.GetInstalledComponentPath(component, entry);
  if (path) m.sdk_path = *path;
  // The test for a missing path comes first and guards the dereference. An entry with no known
  // path therefore counts as corrupted and leaves `sdk_path` unset.
  m.corrupted = !path || validation::ValidateBinary(tools::GetTavrinBinary(*path)) != nullptr;
  const bool is_active = !active.empty() && active == entry;
  m.active = is_active;
  // The combined case has to be tested before the two single ones, or an active corrupt version
  // would lose one of its marks.
  if (is_active && m.corrupted) {
    m.prefix = "!\u2192 ";
    m.suffix =
        " - Active SDK Version (Corrupt binary detected, run `orvo sdk config doctor` to fix)";
  } else if (is_active) {
    m.prefix = "\u2192 ";
    m.suffix = " - Active SDK Version";
  } else if (m.corrupted) {
    m.prefix = "! ";
    m.suffix = " - Corrupt binary detected, run `orvo sdk config doctor` to fix";
  } else {
    m.prefix = "  ";
  }
  return m;
}

// Written by hand: channels, semvers and the corruption summary are split
// out of the qualified versions on the fly.
base::Json InstalledListing::ToJson() const {
  // When the active version does not split, its channel and semver are both empty, and the full
  // text is found in "activeVersion" alone.
  Split active_parts = SplitQualified(active);
  base::Json versions = base::Json::array();
  std::vector<std::string> corrupted;
  for (const auto& [entry, m] : entries) {
    Split s = SplitQualified(entry);
    base::Json item = base::Json::object();
    item["version"] = entry;
    item["channel"] = s.ok ? s.channel : "";
    // An entry that does not split keeps its whole text as "semver" with an empty channel, so it
    // can still be identified.
    item["semver"] = s.ok ? s.version : entry;
    item["isActive"] = m.active;
    item["isCorrupted"] = m.corrupted;
    // The key is left out when no path was found, so readers of the JSON must not expect it on all
    // entries.
    if (m.sdk_path) item["sdkPath"] = *m.sdk_path;
    versions.push_back(std::move(item));
    if (m.corrupted) corrupted.push_back(entry);
  }
  base::Json out = base::Json::object();
  out["status"] = "success";
  out["versions"] = std::move(versions);
  out["activeVersion"] = active;
  out["activeChannel"] = active_parts.ok ? active_parts.channel : "";
  out["activeSemver"] = active_parts.ok ? active_parts.version : "";
  out["totalCount"] = entries.size();
  if (!unfinished_move.empty()) out["unfinishedMove"] = unfinished_move;
  // These three keys appear together or not at all. They follow the marks, so entries that
  // ListInstalled cleared during an unfinished move do not bring up the doctor command.
  if (!corrupted.empty()) {
    out["corruptedVersionsFound"] = true;
    out["corruptedVersions"] = corrupted;
    out["doctorCommand"] = kDoctorCommand;
  }
  return out;
}

std::string RenderListInstalled(const InstalledListing& listing) {
  if (listing.entries.empty()) return "No SDK versions installed.";
  // Channel name -> entries in listing order (ascending); std::map sorts the
  // names.
  std::map<std::string, std::vector<const InstalledEntry*>> groups;
  // The groups hold pointers into `listing.entries`, which stays unchanged while the text is
  // built. Entries that do not split share the group with the empty channel name.
  for (const auto& e : listing.entries) groups[SplitQualified(e.version).channel].push_back(&e);

  std::string text = "Installed SDK Versions:\n";
  bool any_corrupted = false;
  for (const auto& [channel, list] : groups) {
    text += fmt::format("\nChannel: {}\n", logging::Outside{channel});
    for (const InstalledEntry* e : list) {
      const VersionMarks& m = e->marks;
      any_corrupted = any_corrupted || m.corrupted;
      Split s = SplitQualified(e->version);
      text += fmt::format("{}{}{}\n", m.prefix, logging::Outside{s.ok ? s.version : e->version},
                          m.suffix);
    }
  }
  const size_t total = listing.entries.size();
  // Three versions in one channel end with "Total: 3 versions"; spread over two channels they end
  // with "Total: 3 versions across 2 channels" and the hint about switching.
  if (groups.size() <= 1) {
    text += fmt::format("\nTotal: {} versions", total);
  } else {
    text += fmt::format("\nTotal: {} versions across {} channels", total, groups.size());
    text += "\nNote: To switch between channels, run: orvo sdk set-channel <channel-name>";
  }
  if (any_corrupted) {
    text += "\n\nNote: Some versions are corrupted. Run 'orvo sdk config doctor' to fix them.";
  }
  if (!listing.unfinished_move.empty()) text += "\n\nNote: " + listing.unfinished_move;
  return text;
}

// The group resolves the active version exactly as the command shell does.
Result<std::string> ResolveSDKVersion(config::ConfigManagerInterface& cm,
                                      const sdkversion::RequirementsProvider& provider) {
  return sdkversion::ResolveSDKVersion(cm, provider);
}

// Supplies the requirements lookup used in normal runs; the overload above lets a caller pass
// another provider.
Result<std::string> ResolveSDKVersion(config::ConfigManagerInterface& cm) {
  return ResolveSDKVersion(cm, config::GetVersionFromRequirements);
}

Err RunListInstalledWithDeps(config::ConfigManagerInterface& cm,
                             client::BackendManagerInterface& backends) {
  return RunListInstalledWithProvider(cm, backends, config::GetVersionFromRequirements);
}

namespace {

// The version the listing marks as active, qualified; empty when none
// resolves.
std::string ActiveVersion(config::ConfigManagerInterface& cm,
                          const sdkversion::RequirementsProvider& provider,
                          const logging::OpLogger& log) {
  // Stays empty when the version does not resolve, the configuration cannot be read or the
  // normalization fails. None of these stops the listing; it just has no active mark.
  std::string active;
  auto resolved = ResolveSDKVersion(cm, provider);
  if (!resolved) {
    // No version is marked active: a file that could not be read says why.
    config::ReportFileFault(resolved.error());
    log.Debug("Could not resolve SDK Version",
              {logging::String("error", errors::Text(resolved.error()))});
  } else if (auto config = cm.GetConfig(); config) {
    // The resolved text is normalized with the default channel so that it can equal an installed
    // entry, which ProcessVersionMetadata compares byte for byte.
    if (auto normalized = version::NormalizeVersion(*resolved, config->default_channel)) {
      active = *normalized;
    }
  }
  log.Debug("Resolved SDK Version", {logging::String("active_version", active)});
  return active;
}

// A missing component, an unreadable configuration and an unreadable version list are failures,
// each with its own identifier. Having no versions installed is a success.
Outcome<InstalledListing> ListInstalled(config::ConfigManagerInterface& cm,
                                        const sdkversion::RequirementsProvider& provider) {
  logging::OpLogger log("list");
  log.Debug("Listing installed SDK versions",
            {logging::String("command", "orvo sdk list-installed")});

  auto sdk = components::GetComponent(components::kSDKComponent);
  if (!sdk) {
    log.Error("Failed to get component", {logging::String("component", "Orvo SDK")});
    return Failed(1, "Failed to get component: Orvo SDK", "component_not_found");
  }
  // The listing marks the default version: a configuration that cannot be
  // read is an error, never an empty listing.
  if (auto config = cm.GetConfig(); !config) {
    config::ReportFileFault(config.error());
    log.Error("Failed to load configuration",
              {logging::String("error", errors::Text(config.error()))});
    return Failed(1, fmt::format("Failed to load configuration: {}", errors::Text(config.error())),
                  "config_load_failed");
  }
  log.Debug("Retrieving installed SDK versions from configuration");
  auto installed = cm.GetInstalledComponentVersions(*sdk);
  if (!installed) {
    config::ReportFileFault(installed.error());
    log.Error("Failed to get installed versions",
              {logging::String("error", errors::Text(installed.error()))});
    return Failed(
        1, fmt::format("Failed to get installed versions: {}", errors::Text(installed.error())),
        "get_versions_failed");
  }

  std::vector<std::string> versions = std::move(*installed);
  InstalledListing listing;
  // Returns before the active version is resolved, so an empty listing names no active version and
  // carries no note about an unfinished move.
  if (versions.empty()) {
    log.Debug("No SDK versions installed");
    return listing;
  }
  log.Debug("Found installed versions",
            {logging::Int("count", static_cast<int64_t>(versions.size()))});
  // Has to be known before the loop below, which passes it on to mark the entries.
  listing.active = ActiveVersion(cm, provider, log);
  // While a move of the installation directory is unfinished, a version
  // missing from its recorded place is on its way, not corrupt: the doctor
  // would only refuse.
  if (Err move = config::UnfinishedMoveError(cm)) listing.unfinished_move = errors::Text(move);
  // Sorting comes before marking, since entries are appended in this order and both output forms
  // keep it; the text form does so within a channel.
  SortInstalledVersions(versions);
  for (auto& v : versions) {
    VersionMarks marks = ProcessVersionMetadata(v, listing.active, cm, *sdk);
    // Clearing the flag keeps the entry out of the corrupted list and the doctor note. The "!"
    // prefix stays so that the entry still stands out, and the new suffix points to the move note
    // at the end of the text.
    if (!listing.unfinished_move.empty() && marks.corrupted) {
      marks.corrupted = false;
      marks.prefix = marks.active ? "!\u2192 " : "! ";
      marks.suffix = marks.active ? " - Active SDK Version (not in place: see the note below)"
                                  : " - Not in place: see the note below";
    }
    // The version text is moved only here, after ProcessVersionMetadata has read it.
    listing.entries.push_back({std::move(v), std::move(marks)});
  }
  return listing;
}

}  // namespace

// The provider decides where a required version comes from, so a caller can replace that lookup
// without changing the rest of the command.
Err RunListInstalledWithProvider(config::ConfigManagerInterface& cm,
                                 client::BackendManagerInterface& /*backends*/,
                                 const sdkversion::RequirementsProvider& provider) {
  auto listing = ListInstalled(cm, provider);
  if (!listing) {
    return FailCommand<ListInstalledVersionsResponse>(kListInstalledCommand, listing.error());
  }
  EmitCommandSuccess(kListInstalledCommand);
  return logging::OutputRecord(*listing, RenderListInstalled);
}

// ---- the command ----

namespace {

// Builds the managers for a normal run. The configuration manager is owned here and lent by
// reference, so it stays alive until the output is done.
Err RunListInstalled(framework::Command&, const framework::Args&) {
  auto cm = config::NewDefaultConfigManager();
  return RunListInstalledWithDeps(*cm, client::DefaultBackendManager());
}

}  // namespace

constexpr framework::Subcommand kListInstalledSubcommand = {
    .use = "list-installed",
    .short_desc = "List installed SDK versions",
    .aliases = {"ls"},
    .long_desc =
        "List all versions of the SDK that have been installed to the local machine.\n"
        "\n"
        "Examples:\n"
        "  orvo sdk list-installed\n"
        "  orvo sdk ls --json",
    .action = framework::Action<RunListInstalled>,
};

}  // namespace orvo::cli::sdk
