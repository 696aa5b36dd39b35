/*
 * Removes installed component versions that nothing keeps, and reports what went, what stayed and
 * what failed. RunPrune loads the configuration and the registry, sweeps leftovers of stopped
 * removals and passes one PruneScope to PruneSelected. That sorts the versions into candidates and
 * skipped ones, shows the plan, ends there for a dry run, and otherwise asks, removes and prints.
 * The size and the refusal found during the sorting travel with each candidate and decide how its
 * removal is done and reported. The command holds the install lock from loading the state to
 * printing the result.
 */
#include "cli/component/prune.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "base/time.h"
#include "cli/component/confirm.h"
#include "cli/component/lookups.h"
#include "cli/component/output.h"
#include "cli/component/subcommands.h"
#include "cli/component/uninstall.h"
#include "config/version_removal.h"
#include "fileops/filesystem.h"
#include "fileops/rows.h"
#include "logging/output.h"
#include "logging/outside.h"
#include "logging/result_value.h"
#include "models/plans.h"
#include "models/response.h"
#include "models/response_json.h"
#include "versioning/versioning.h"

namespace orvo::cli::component {
namespace {

using std::chrono::nanoseconds;

struct PrunedVersion {
  std::string name;
  std::string version;
  // Measured at selection, before anything is removed. It stays 0 when the recorded path is empty,
  // refused or no longer there.
  int64_t file_size_bytes = 0;
  base::Time last_used;

  base::OJson ToJson() const;
};

struct SkippedVersion {
  std::string name;
  std::string version;
  // One of "active", "active_dependency" and "last_used_within_threshold". PruneSkipLines compares
  // with the last of these, so the text has to change in both places.
  std::string reason;
  base::Time last_used;

  base::OJson ToJson() const;
};

struct FailedVersion {
  std::string name;
  std::string version;
  std::string error;

  base::OJson ToJson() const;
};

// The record printed at the end of a run. In a dry run `removed` and `bytes_reclaimed` tell what
// would go, and only the status "dry_run" sets it apart from a real removal.
struct PruneResult : models::BaseResponse {
  std::vector<PrunedVersion> removed;
  std::vector<SkippedVersion> skipped;  // null when empty
  int64_t bytes_reclaimed = 0;
  std::vector<FailedVersion> failed;  // written only when a candidate failed
  // Not written: nothing was a candidate (the human text says so).
  bool nothing_to_prune = false;

  base::OJson ToJson() const;
};

// The output keys are spelled out here, apart from the member names, so renaming a member does not
// change the JSON.
constexpr auto kPrunedVersionJson = base::JsonRecord<PrunedVersion>("PrunedVersion")
                                        .Field("name", &PrunedVersion::name)
                                        .Field("version", &PrunedVersion::version)
                                        .Field("file_size_bytes", &PrunedVersion::file_size_bytes)
                                        .Field("last_used", &PrunedVersion::last_used);

constexpr auto kSkippedVersionJson = base::JsonRecord<SkippedVersion>("SkippedVersion")
                                         .Field("name", &SkippedVersion::name)
                                         .Field("version", &SkippedVersion::version)
                                         .Field("reason", &SkippedVersion::reason)
                                         .Field("last_used", &SkippedVersion::last_used);

constexpr auto kFailedVersionJson = base::JsonRecord<FailedVersion>("FailedVersion")
                                        .Field("name", &FailedVersion::name)
                                        .Field("version", &FailedVersion::version)
                                        .Field("error", &FailedVersion::error);

constexpr auto kPruneResultJson =
    base::JsonRecord<PruneResult>("PruneResult", models::kBaseResponseJson)
        .Field("removed", &PruneResult::removed)
        .NullWhenEmpty("skipped", &PruneResult::skipped)
        .Field("bytes_reclaimed", &PruneResult::bytes_reclaimed)
        .OmitEmpty("failed", &PruneResult::failed);

base::OJson PrunedVersion::ToJson() const { return kPrunedVersionJson.Write(*this); }
base::OJson SkippedVersion::ToJson() const { return kSkippedVersionJson.Write(*this); }
base::OJson FailedVersion::ToJson() const { return kFailedVersionJson.Write(*this); }
base::OJson PruneResult::ToJson() const { return kPruneResultJson.Write(*this); }

// A version that no rule keeps. The path and the refusal sit beside the row instead of in it, so
// that neither gets into the JSON written for `version`.
struct Candidate {
  PrunedVersion version;
  std::string path;
  // Why the recorded path may not be touched (a hand-edited record); such a
  // candidate is reported as failed and keeps its record.
  Err refused;
};

// Each unit with its length in nanoseconds, as text for std::stold. Units are compared whole, so
// "m" is not mistaken for the start of "ms".
constexpr const char* kDurationUnits[][2] = {
    {"ns", "1"},         {"us", "1000"},       {"µs", "1000"},        {"ms", "1000000"},
    {"s", "1000000000"}, {"m", "60000000000"}, {"h", "3600000000000"}};

// A duration of the standard form: optionally signed, then one or more
// decimal numbers each with a unit ("1h30m", "1.5s", "-3h"); "0" alone too.
std::optional<nanoseconds> ParseStandardDuration(std::string_view s) {
  // The sign stands once, in front, and applies to the whole sum: "-1h30m" is minus 90 minutes.
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number allowed without a unit. The sign is already gone, so "-0" and "+0" pass too.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  // Each round takes one number with its unit and adds it up. "1h30m" gives 1 * 3600000000000,
  // then 30 * 60000000000, in all 5400000000000 ns.
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i++] - '0');
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    // A digit on either side of the point is enough: ".5s" and "5.s" pass, while ".s" and a bare
    // "h" do not.
    if (!digits) return std::nullopt;
    // The unit runs to the next digit or point. For "30d" that is "d", which the table lacks, so
    // the text goes back to ParseDuration to be read as days.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    std::optional<long double> scale;
    for (const auto& [name, ns] : kDurationUnits) {
      if (unit == name) scale = std::stold(ns);
    }
    if (!scale) return std::nullopt;
    total += value * *scale;
    s.remove_prefix(u);
  }
  // Has to come before the cast, since converting a floating value that int64_t cannot hold is
  // undefined.
  if (total > static_cast<long double>(INT64_MAX)) return std::nullopt;
  auto n = static_cast<int64_t>(total);
  return nanoseconds(negative ? -n : n);
}

// A version's place is protected when it is configured for any track of its
// component: the active track's version and the one kept for every other.
using VersionSet = std::map<std::string, std::vector<std::string>>;

// Maps each component to its configured versions in one channel. A version set for two tracks is
// listed twice, which does not matter to the lookups. A channel the configuration lacks gives an
// empty set, and then no version counts as configured.
VersionSet ConfiguredVersions(const config::Config& cfg, const std::string& channel) {
  VersionSet out;
  auto ch = cfg.channels.find(channel);
  if (ch == cfg.channels.end()) return out;
  for (const auto& [name, entry] : ch->second.components) {
    for (const auto& [track, version] : entry.versions) {
      if (!version.empty()) out[name].push_back(version);
    }
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string LastUsedText(const base::Time& now, const base::Time& last_used) {
  // A zero time means that no use was recorded, so no age can be worked out from it.
  if (last_used.IsZero()) return "never";
  return HumanDuration(now.Sub(last_used)) + " ago";
}

}  // namespace

Result<nanoseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return errors::Fail(errors::New("empty duration string"));
  const std::string s = base::TrimSpace(text);
  if (s.empty()) return errors::Fail(errors::New("empty duration string"));
  // The standard form is tried first. What it cannot read, such as "30d" or "2w", goes on to the
  // reading below: a number followed by a single unit letter.
  if (auto standard = ParseStandardDuration(s)) return *standard;
  const std::string unit = s.substr(s.size() - 1);
  const std::string number = s.substr(0, s.size() - 1);
  double value = 0;
  // The number has to be used up to its end, so "1x2d" is refused. from_chars also reads "inf" and
  // "nan", which is why the value is tested for being finite.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() ||
      !std::isfinite(value) || !(value > 0)) {
    return errors::Fail(errors::New(fmt::format(
        "invalid duration {}: expected a positive number followed by d or w", base::Quote(s))));
  }
  double days = 0;
  if (unit == "d") {
    days = value;
  } else if (unit == "w") {
    // "2w" becomes 14 days, which is 1209600 seconds or 1.2096e15 ns.
    days = value * 7;
  } else {
    return errors::Fail(
        errors::New(fmt::format("unknown duration unit {} in {}: use d (days) or w (weeks)",
                                base::Quote(unit), base::Quote(s))));
  }
  const double ns = days * 24 * 3600 * 1e9;
  // The bound lies just under the largest int64_t, about 9.223e18, so the cast below cannot
  // overflow. "106481d" still passes and "106482d" is refused.
  if (ns >= 9.2e18) {
    return errors::Fail(errors::New(fmt::format(
        "invalid duration {}: expected a positive number followed by d or w", base::Quote(s))));
  }
  return nanoseconds(static_cast<int64_t>(ns));
}

// Gives one unit, rounded down, with a month taken as 30 days and a year as 365: 45 days is "1mo",
// 364 days "12mo", 400 days "1y" and 90 minutes "1h". A negative span, from a last use later than
// now, falls through to "< 1h".
std::string HumanDuration(nanoseconds d) {
  const double hours = std::chrono::duration<double, std::ratio<3600>>(d).count();
  const auto days = static_cast<int64_t>(hours / 24);
  if (days >= 365) return fmt::format("{}y", days / 365);
  if (days >= 30) return fmt::format("{}mo", days / 30);
  if (days > 0) return fmt::format("{}d", days);
  if (static_cast<int64_t>(hours) > 0) return fmt::format("{}h", static_cast<int64_t>(hours));
  return "< 1h";
}

// Adds up the sizes of the files under a path; directories themselves count nothing. Lstat does
// not follow links, so a link counts with its own size and cannot lead the walk outside the tree
// or round in a circle. What cannot be read counts as 0, so the sum may be too low.
int64_t DirSize(const std::string& path) {
  if (path.empty()) return 0;
  auto& fs = fileops::DefaultFS();
  auto info = fs.Lstat(path);
  if (!info) return 0;
  if (!info->IsDir()) return info->size;
  int64_t total = 0;
  auto entries = fs.ReadDir(path);
  if (!entries) return 0;
  for (const auto& e : *entries) total += DirSize(base::JoinPath(path, e.name));
  return total;
}

namespace {

// What one run of prune looks at.
struct PruneScope {
  // The references point to what RunPrune holds or was given, so a scope must not outlive that
  // call.
  const config::Config& cfg;
  const config::ComponentsConfig& reg;
  const std::string& channel;
  const std::string& component;  // empty: every component
  nanoseconds threshold;         // 0: no --older-than
  fileops::InstallLayout layout;
  // Taken once for the run, so that the classification and the ages shown agree with each other.
  base::Time now;
};

// The versions a prune removes, and those it keeps with the reason.
struct PruneSelection {
  // Refused candidates are in this list as well, with size 0; RemoveCandidates turns them into
  // entries of `failed`.
  std::vector<Candidate> candidates;
  std::vector<SkippedVersion> skipped;
  int64_t total = 0;  // the candidates' bytes
};

// Of each component: the configured versions that depend on it, with the
// range each declares (an empty range protects every version).
using NeededBy = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// Only configured versions protect their dependencies: what an unconfigured version depends on may
// go together with it.
NeededBy DependenciesOfConfigured(const PruneScope& scope, const VersionSet& configured) {
  NeededBy needed_by;
  for (const auto& [dependant, versions] : configured) {
    for (const std::string& v : versions) {
      const config::InstalledVersion* rec = scope.reg.Find(dependant, scope.channel, v);
      // Configured but not recorded as installed: there is no dependency list to read.
      if (!rec) continue;
      for (const auto& d : rec->dependencies) {
        // A component that names itself as a dependency would otherwise shield its own old
        // versions.
        if (d.name != dependant) needed_by[d.name].emplace_back(dependant, d.version_spec);
      }
    }
  }
  return needed_by;
}

bool IsActiveDependency(const NeededBy& needed_by, const std::string& name,
                        const std::string& version) {
  auto it = needed_by.find(name);
  if (it == needed_by.end()) return false;
  // One accepting dependant is enough. Where two of them declare different ranges, a version
  // inside either range is kept, not just one that suits both.
  for (const auto& [dependant, spec] : it->second) {
    if (spec.empty() || versioning::VersionSatisfiesSpec(version, spec)) return true;
  }
  return false;
}

Candidate MakePruneCandidate(const PruneScope& scope, const std::string& name,
                             const std::string& version, const config::InstalledVersion& rec) {
  Candidate c{.version = {name, version, 0, rec.last_used}, .path = rec.path, .refused = nullptr};
  // With no path recorded there is no tree to check or measure, and only the record is left to
  // remove.
  if (rec.path.empty()) return c;
  // The one check of every removal comes first: a link on the way that
  // someone else could have made is refused before anything is looked at
  // through it.
  const std::string clean = base::CleanPath(rec.path);
  c.refused =
      fileops::MayRemoveInstalledVersion(scope.layout, clean, name, scope.channel, version).Error();
  if (c.refused) return c;
  if (auto there = fileops::DefaultFS().Lstat(rec.path); !there) {
    // Nothing there leaves only the record; a look that fails proves nothing.
    if (!errors::IsNotExist(there.error())) c.refused = there.error();
    return c;
  }
  // Reached only for a path that passed the check and exists, so a refused tree is not walked.
  c.version.file_size_bytes = DirSize(rec.path);
  return c;
}

// Sorts the scope's versions by the first rule that fits: configured, then needed by a configured
// version, then used recently. The order decides the reason reported, so a configured version used
// today is "active". It only reads, and a dry run therefore gets the same selection as a real one.
PruneSelection SelectPruneVersions(const PruneScope& scope) {
  const VersionSet configured = ConfiguredVersions(scope.cfg, scope.channel);
  const NeededBy needed_by = DependenciesOfConfigured(scope, configured);
  PruneSelection out;
  for (const auto& [name, entry] : scope.reg.installed_components) {
    if (!entry || (!scope.component.empty() && name != scope.component)) continue;
    // SDK versions belong to the `sdk` commands: never pruned.
    if (name == config::kSDKDirectoryName) continue;
    // Only the scope's channel is looked at; a component not installed from it contributes
    // nothing.
    const config::Channel* ch = scope.reg.FindChannel(name, scope.channel);
    if (!ch) continue;
    auto protected_versions = configured.find(name);
    for (const auto& [version, rec] : ch->versions) {
      if (!rec) continue;
      if (protected_versions != configured.end() && Contains(protected_versions->second, version)) {
        out.skipped.push_back({name, version, "active", rec->last_used});
      } else if (IsActiveDependency(needed_by, name, version)) {
        out.skipped.push_back({name, version, "active_dependency", rec->last_used});
      } else if (scope.threshold.count() > 0 && !rec->last_used.IsZero() &&
                 scope.now.Sub(rec->last_used) < scope.threshold) {
        // The comparison is strict: with a threshold of 30 days, a version used 29 days ago is
        // kept and one used exactly 30 days ago is a candidate.
        out.skipped.push_back({name, version, "last_used_within_threshold", rec->last_used});
      } else {
        // A version without a recorded use ends up here however long the threshold is.
        out.candidates.push_back(MakePruneCandidate(scope, name, version, *rec));
      }
    }
  }
  for (const auto& c : out.candidates) out.total += c.version.file_size_bytes;
  return out;
}

// "(Skipping ...)" for each version kept for its recent use.
std::vector<std::string> PruneSkipLines(const PruneScope& scope, const PruneSelection& selection) {
  std::vector<std::string> lines;
  if (scope.threshold.count() <= 0) return lines;
  for (const auto& s : selection.skipped) {
    // Versions kept for the other two reasons get no line in the human text; they appear in the
    // `skipped` list of the record.
    if (s.reason != "last_used_within_threshold") continue;
    lines.push_back(fmt::format("(Skipping {} {} — last used {}, within threshold)",
                                logging::Outside{s.name}, logging::Outside{s.version},
                                LastUsedText(scope.now, s.last_used)));
  }
  return lines;
}

// The listing shown before the question.
std::string PrunePlanText(const PruneScope& scope, const PruneSelection& selection, bool dry_run) {
  // The heading goes through the same function as the rows, so the columns stay aligned when a
  // width changes. The widths are minimums: a longer name pushes its row to the right and is not
  // cut.
  auto row = [](std::string_view a, std::string_view b, const std::string& c,
                const std::string& d) {
    return fmt::format("  {:<20} {:<12} {} {}\n", logging::Outside{a}, logging::Outside{b},
                       base::PadRight(c, 12), d);
  };
  std::string text = dry_run ? "Dry run — the following versions would be removed:\n\n"
                             : "The following non-active versions will be removed:\n\n";
  text += row("COMPONENT", "VERSION", "SIZE", "LAST USED");
  for (const auto& c : selection.candidates) {
    text += row(c.version.name, c.version.version, FormatBytes(c.version.file_size_bytes),
                LastUsedText(scope.now, c.version.last_used));
  }
  text += fmt::format("\nTotal space to reclaim: {}", FormatBytes(selection.total));
  for (const auto& line : PruneSkipLines(scope, selection)) text += "\n" + line;
  return text;
}

models::PrunePlan PrunePlanRecord(const PruneSelection& selection) {
  // The machine-readable counterpart of PrunePlanText, handed to the confirmation. It gives the
  // last use as a UTC time instead of an age, or "never" when none is recorded.
  models::PrunePlan plan{.action = "prune", .items = {}, .total_size_bytes = selection.total};
  for (const auto& c : selection.candidates) {
    const base::Time& t = c.version.last_used;
    plan.items.push_back({c.version.name, c.version.version, c.version.file_size_bytes,
                          t.IsZero() ? "never" : t.UTC().FormatSeconds()});
  }
  return plan;
}

// The candidates that the look at selection let through, as the removal
// takes them: a candidate measured at 0 bytes keeps its directory, and only
// its record goes.
std::vector<InstalledTree> TreesOf(const PruneScope& scope,
                                   const std::vector<const Candidate*>& tried) {
  // Keeps the order of `tried`, because RemoveCandidates matches outcomes to candidates by index.
  std::vector<InstalledTree> trees;
  for (const Candidate* c : tried) {
    trees.push_back({c->version.name, scope.channel, c->version.version,
                     c->version.file_size_bytes > 0 ? c->path : ""});
  }
  return trees;
}

// Removes the candidates in one removal (RemoveInstalledVersions). A
// version whose tree stays keeps its record, so its files stay visible to
// the tool; a registry that cannot be written keeps every tree and record.
// Each failure is reported once: in `failed`, and in human mode as one
// line, the refusals first.
void RemoveCandidates(ComponentDeps& deps, const PruneScope& scope,
                      const std::vector<Candidate>& candidates, const logging::OpLogger& log,
                      PruneResult& result) {
  auto fail = [&](const Candidate& c, const Err& failure) {
    result.failed.push_back({c.version.name, c.version.version, errors::Text(failure)});
    if (!JSONMode()) {
      logging::ErrorLine(fmt::format("✗ {} {}: {}", logging::Outside{c.version.name},
                                     logging::Outside{c.version.version},
                                     logging::Outside{errors::Text(failure)}));
    }
  };
  // Holds pointers into `candidates`, which stays unchanged for the whole call. Its indexes are
  // those of the trees and of the outcomes.
  std::vector<const Candidate*> tried;
  for (const auto& c : candidates) {
    if (!c.refused) {
      tried.push_back(&c);
      continue;
    }
    fail(c, errors::Wrap(c.refused,
                         fmt::format("failed to remove directory {}", logging::Outside{c.path})));
  }
  if (tried.empty()) return;
  Err registry_error;
  const auto outcomes = RemoveInstalledVersions(deps.ConfigManager(), scope.layout,
                                                TreesOf(scope, tried), &registry_error);
  // Refusals carry their own error and are reported before the registry error is looked at. The
  // loop below then leaves them out, so none is reported twice.
  for (size_t i = 0; i < tried.size(); ++i) {
    if (outcomes[i].refused) fail(*tried[i], outcomes[i].error);
  }
  if (registry_error) {
    const Err failure = errors::WithCause(
        fmt::format("failed to unregister component version: {}; nothing was removed",
                    errors::Text(registry_error)),
        registry_error);
    // The one registry failure is repeated for each remaining candidate, so that the result names
    // every version that stayed.
    for (size_t i = 0; i < tried.size(); ++i) {
      if (!outcomes[i].refused) fail(*tried[i], failure);
    }
    return;
  }
  for (size_t i = 0; i < tried.size(); ++i) {
    const Candidate& c = *tried[i];
    const config::VersionRemovalResult& outcome = outcomes[i];
    // A refusal was reported above. A version another run removed since
    // this one looked is neither this run's removal nor a failure.
    if (outcome.refused || outcome.not_recorded) continue;
    // Anything short of a removal without error counts as failed, and its bytes are not added to
    // the reclaimed ones.
    if (!outcome.removed || outcome.error) {
      fail(c, outcome.error);
      continue;
    }
    result.removed.push_back(c.version);
    // Adds the size measured at selection, since the tree is no longer there to measure. The sum
    // can therefore be lower than the total announced in the plan when some candidates failed.
    result.bytes_reclaimed += c.version.file_size_bytes;
    log.Info(fmt::format("✓ Removed {} {} ({})", logging::Outside{c.version.name},
                         logging::Outside{c.version.version},
                         FormatBytes(c.version.file_size_bytes)));
  }
}

std::string RenderPrune(const PruneResult& result) {
  // Tested before the status, because a run without candidates also carries "success" and would
  // otherwise read as 0 versions pruned.
  if (result.nothing_to_prune) {
    return "✓ All components have only one installed version. Nothing to prune.";
  }
  if (result.status == "dry_run") return "\nDry run complete — no changes made.";
  return fmt::format("\n✓ Pruned {} version(s), reclaimed {}", result.removed.size(),
                     FormatBytes(result.bytes_reclaimed));
}

Result<nanoseconds> ThresholdOrReport(const std::string& older_than) {
  // The option left out means no threshold. It has to be caught here, because ParseDuration treats
  // an empty text as an error.
  if (older_than.empty()) return nanoseconds{0};
  auto parsed = ParseDuration(older_than);
  if (!parsed) {
    // FailCommand reports the failure and gives back the carrier, so RunPrune returns this error
    // as it is and does not report it again.
    return errors::Fail(FailCommand(
        kExitFailure, errors::Wrap(parsed.error(), fmt::format("invalid --older-than value {}",
                                                               base::Quote(older_than)))));
  }
  return parsed;
}

// Classifies the versions in scope, shows and asks, removes the candidates
// and prints the result; exit status 1 when a candidate failed.
Err PruneSelected(ComponentDeps& deps, const PruneScope& scope, const PruneOptions& options,
                  const logging::OpLogger& log) {
  const PruneSelection selection = SelectPruneVersions(scope);
  PruneResult result;
  result.status = "success";
  result.skipped = selection.skipped;
  if (selection.candidates.empty()) {
    result.nothing_to_prune = true;
    if (!JSONMode()) {
      // With no plan to show, the lines about recently used versions are printed here; otherwise
      // PrunePlanText ends with them.
      for (const auto& line : PruneSkipLines(scope, selection)) log.Info(line);
    }
    return logging::OutputRecord(result, RenderPrune);
  }
  if (!JSONMode()) log.Info(PrunePlanText(scope, selection, options.dry_run));
  // Comes after the listing and before the question, so a dry run shows the plan but neither asks
  // nor reaches RemoveCandidates.
  if (options.dry_run) {
    result.status = "dry_run";
    for (const auto& c : selection.candidates) result.removed.push_back(c.version);
    result.bytes_reclaimed = selection.total;
    return logging::OutputRecord(result, RenderPrune);
  }
  ConfirmOutcome consent = Confirm(deps,
                                   {.prompt = "Proceed with removal?",
                                    .plan = PrunePlanRecord(selection).ToJson(),
                                    .alternatives = {},
                                    .cancel_message = "Prune cancelled.",
                                    .human_prompt = "\nProceed with removal?"},
                                   options.yes);
  // Nothing has been removed so far. The confirmation supplies the result to end with, whatever
  // made it not proceed.
  if (!consent.proceed) return consent.result;

  RemoveCandidates(deps, scope, selection.candidates, log, result);
  // The record is printed before the exit status is settled, so the failed versions are listed
  // even when the command ends with 1. That status then takes precedence over an error from
  // printing.
  Err printed = logging::OutputRecord(result, RenderPrune);
  if (!result.failed.empty()) return errors::NewCommandError(kExitFailure);
  return printed;
}

}  // namespace

Err RunPrune(ComponentDeps& deps, const std::string& component, const PruneOptions& options) {
  logging::OpLogger log("list");
  log.Debug(
      "Pruning non-active component versions",
      {logging::String("olderThan", options.older_than), logging::Bool("dryRun", options.dry_run)});
  // Parsed before the state is loaded, so a mistyped duration ends the run before the registry is
  // read or any directory swept.
  auto threshold = ThresholdOrReport(options.older_than);
  if (!threshold) return threshold.error();
  auto state = LoadStateOrReport(deps.ConfigManager());
  if (!state) return state.error();
  const auto& [cfg, reg] = *state;
  // Only a registry without the table at all has nothing installed; an
  // empty table goes on to the (empty) classification and its result.
  if (!reg.has_installed_components_table && reg.installed_components.empty()) {
    return PrintResult("No components installed. Nothing to prune.");
  }
  // Without this check a mistyped name would match nothing in the selection and end as a
  // successful run with nothing to prune.
  if (!component.empty() && !reg.FindComponent(component)) {
    return FailCommand(kExitFailure,
                       fmt::format("{} is not installed", logging::Outside{component}));
  }
  // The channel is the configured default one, so versions installed from other channels are
  // neither listed nor removed.
  const PruneScope scope{.cfg = cfg,
                         .reg = reg,
                         .channel = cfg.default_channel,
                         .component = component,
                         .threshold = *threshold,
                         .layout = fileops::InstallLayout(InstallDir(deps, cfg)),
                         .now = base::Time::Now()};
  // What stopped removals left in the directories it plans in goes first
  // (back in its place while its version is recorded), so that each
  // candidate is measured, and removed, with its files.
  std::vector<std::string> components;
  if (!component.empty()) components.push_back(component);
  // Has to run before PruneSelected, which measures the trees as it finds them.
  config::SweepRecordedDirectories(deps.ConfigManager(), scope.layout, reg, components);
  return PruneSelected(deps, scope, options, log);
}

// ---- the command ----

namespace {

void BindPrune(framework::Command& cmd, PruneOptions& options) {
  cmd.Flags().StringVar(&options.older_than, "older-than", "",
                        "Only remove versions not used within this duration (e.g. 30d, 7d, 2w)");
  cmd.Flags().BoolVar(&options.dry_run, "dry-run", false,
                      "Show what would be removed without making changes");
  AddYesFlag(cmd, &options.yes);
}

Err RunPruneCommand(framework::Command&, const framework::Args& args, const PruneOptions& options) {
  ComponentDeps& deps = GroupDeps();
  // The lock is taken around the whole run, the wait for an answer included, so the plan the user
  // agrees to is carried out under the same lock it was made under. No argument means every
  // component.
  return UnderInstallLock(deps,
                          [&] { return RunPrune(deps, args.empty() ? "" : args.at(0), options); });
}

}  // namespace

// The rule allows at most one argument, which is why RunPruneCommand looks at the first one only.
// The action joins BindPrune, which ties the flags to a PruneOptions, with the handler that
// receives it.
constexpr framework::Subcommand kPruneSubcommand = {
    .use = "prune [component]",
    .short_desc = "Remove non-active component versions to reclaim disk space",
    .args_rule = framework::MaximumNArgsRule<1>,
    .long_desc =
        "Remove non-active installed versions of component(s) to reclaim disk space.\n"
        "\n"
        "Reads lastUsed timestamps from the local components.json to determine which\n"
        "non-active versions are candidates for removal.\n"
        "\n"
        "Active versions (the currently configured version for each track) are never removed.\n"
        "Versions required as active dependencies by another installed component are skipped.\n"
        "\n"
        "Examples:\n"
        "  orvo component prune\n"
        "  orvo component prune ovd\n"
        "  orvo component prune --older-than 30d\n"
        "  orvo component prune --dry-run\n"
        "  orvo component prune -y",
    .action = framework::Action<BindPrune, RunPruneCommand>,
};

}  // namespace orvo::cli::component
