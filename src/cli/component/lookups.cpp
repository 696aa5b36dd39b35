/*
 * Answers questions about components from two in-memory records: the configuration, which says
 * which track and version are active, and the registry, which says what is recorded as installed.
 * Configuration lookups go through ConfiguredComponent, and its null result becomes a default in
 * the callers. The compatibility check combines both records, taking active versions from the one
 * and declared dependencies from the other. No state is kept between calls.
 */
#include "cli/component/lookups.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/json_record.h"
#include "version/version.h"
#include "versioning/versioning.h"

namespace orvo::cli::component {

models::Component ComponentDescriptor(const std::string& name) {
  models::Component c;
  c.public_directory_name = name;
  c.public_display_name = name;
  return c;
}

std::string QualifiedVersion(const std::string& channel, const std::string& version) {
  return channel + "@" + version;
}

// Uses find at both levels, so asking never creates an entry. The result points into `cfg` and is
// valid only as long as that entry is.
const config::ComponentConfig* ConfiguredComponent(const config::Config* cfg,
                                                   const std::string& channel,
                                                   const std::string& name) {
  if (!cfg) return nullptr;
  auto ch = cfg->channels.find(channel);
  if (ch == cfg->channels.end()) return nullptr;
  auto comp = ch->second.components.find(name);
  if (comp == ch->second.components.end()) return nullptr;
  return &comp->second;
}

std::string ResolveComponentTrack(const config::Config* cfg, const std::string& channel,
                                  const std::string& name) {
  const config::ComponentConfig* entry = ConfiguredComponent(cfg, channel, name);
  // An entry with an empty track counts as "stable" here, unlike in GetActiveVersion.
  if (!entry || entry->track.empty()) return "stable";
  return entry->track;
}

std::string GetActiveVersion(const config::Config* cfg, const std::string& channel,
                             const std::string& name) {
  const config::ComponentConfig* entry = ConfiguredComponent(cfg, channel, name);
  if (!entry) return "";
  // Looks under the stored track exactly as written. An entry whose track is "" is searched under
  // "", not under "stable", so replacing this with ResolveComponentTrack would change the answer.
  auto it = entry->versions.find(entry->track);
  return it == entry->versions.end() ? "" : it->second;
}

namespace {

// Whether a outranks b when any version would do.
bool Outranks(const std::string& a, const std::string& b) {
  auto sa = version::ParseSemver(a);
  auto sb = version::ParseSemver(b);
  if (sa && sb) {
    int c = version::CompareSemverValues(*sa, *sb);
    if (c != 0) return c > 0;
    return a > b;  // equal precedence ("1.0.0+a", "1.0.0+b"): by bytes
  }
  // Exactly one of the two parses, and that one wins: "0.0.1" outranks "junk".
  if (sa.has_value() != sb.has_value()) return sa.has_value();
  return a > b;
}

}  // namespace

std::vector<std::string> RecordedVersions(const config::ComponentsConfig* reg,
                                          const std::string& name, const std::string& channel) {
  std::vector<std::string> out;
  const config::Channel* ch = reg ? reg->FindChannel(name, channel) : nullptr;
  if (!ch) return out;
  for (const auto& [v, rec] : ch->versions) {
    // A key with a null record is left out here, though IsVersionInstalled still counts it.
    if (rec) out.push_back(v);
  }
  return out;
}

// One pass keeps two leaders, the best of all and the best on the track. For {"2.0.0-beta.1",
// "1.0.0"} on "stable", the beta stays best of all, but "1.0.0" leads on the track and is
// returned.
std::string PreferredVersion(const std::vector<std::string>& versions, const std::string& track) {
  std::optional<std::string> best_on_track, best;
  for (const std::string& v : versions) {
    if (!best || Outranks(v, *best)) best = v;
    if (config::InferTrack(v) == track && (!best_on_track || Outranks(v, *best_on_track))) {
      best_on_track = v;
    }
  }
  if (best_on_track) return *best_on_track;
  return best.value_or("");
}

std::string FindAnyInstalledVersion(const config::Config* cfg, const config::ComponentsConfig* reg,
                                    const std::string& name, const std::string& channel) {
  return PreferredVersion(RecordedVersions(reg, name, channel),
                          ResolveComponentTrack(cfg, channel, name));
}

std::vector<std::string> SortedNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  // unique drops only neighbouring duplicates, so the sort has to come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool IsVersionInstalled(const config::ComponentsConfig* reg, const std::string& name,
                        const std::string& /*channel*/, const std::string& version) {
  // `channel` is one of the component's channels, so looking in every
  // channel answers for it too.
  return reg && reg->HasVersionInAnyChannel(name, version);
}

// Unlike IsVersionInstalled, this does not fall back to other channels: a version recorded only in
// "beta" has no dependencies when asked for in "main".
std::vector<models::Dependency> GetDependencies(const config::ComponentsConfig* reg,
                                                const std::string& name, const std::string& channel,
                                                const std::string& version) {
  if (!reg) return {};
  const config::InstalledVersion* rec = reg->Find(name, channel, version);
  if (!rec) return {};
  return rec->dependencies;
}

namespace {

// The JSON keys are fixed here, apart from the member names; renaming a member leaves the output
// unchanged.
constexpr auto kDependencyViolationJson =
    base::JsonRecord<DependencyViolation>("DependencyViolation")
        .Field("dependent", &DependencyViolation::dependent)
        .Field("dependency", &DependencyViolation::dependency)
        .Field("declaredSpec", &DependencyViolation::declared_spec)
        .Field("installedActiveVersion", &DependencyViolation::installed_active_version);

}  // namespace

base::OJson DependencyViolation::ToJson() const { return kDependencyViolationJson.Write(*this); }

// Violations come out in the order of `dependants`, and within one dependant in the order its
// dependencies are recorded. With app needing lib ^1.2.0 and lib active at 1.1.0, the result is
// {app, lib, ^1.2.0, 1.1.0}.
std::vector<DependencyViolation> CheckInstalledDependencyCompatibility(
    const config::Config* cfg, const config::ComponentsConfig* reg, const std::string& channel,
    const std::vector<std::string>& dependants) {
  std::vector<DependencyViolation> out;
  for (const std::string& name : dependants) {
    const std::string active = GetActiveVersion(cfg, channel, name);
    if (active.empty()) continue;
    for (const models::Dependency& dep : GetDependencies(reg, name, channel, active)) {
      const std::string dep_active = GetActiveVersion(cfg, channel, dep.name);
      if (dep_active.empty()) continue;
      if (!versioning::VersionSatisfiesSpec(dep_active, dep.version_spec)) {
        out.push_back({name, dep.name, dep.version_spec, dep_active});
      }
    }
  }
  return out;
}

std::string FormatBytes(int64_t bytes) {
  constexpr int64_t kUnit = 1024;
  // Negative counts also take this way out, so they are never scaled.
  if (bytes < kUnit) return fmt::format("{} B", bytes);
  int64_t div = kUnit;
  int exp = 0;
  // `exp` indexes the unit letters and `div` is the matching power of 1024. 1536 gives n = 1,
  // skips the loop and prints 1.5 KB; 1048576 gives n = 1024, takes one turn and prints 1.0 MB.
  // The bound of 5 keeps the index on the last letter, E.
  for (int64_t n = bytes / kUnit; n >= kUnit && exp < 5; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(bytes) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

}  // namespace orvo::cli::component
