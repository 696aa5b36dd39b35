#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/strfmt.h"
#include "cli/component/install.h"
#include "config/requirements.h"
#include "fileops/interrupt.h"
#include "logging/outside.h"
#include "versioning/versioning.h"

namespace orvo::cli::component {

std::string FindFileUpward(const std::string& start, const std::string& name) {
  std::string dir = start;
  for (;;) {
    std::string candidate = base::JoinPath(dir, name);
    struct stat st;
    if (::lstat(candidate.c_str(), &st) == 0 && config::TrustedRequirementsFile(candidate)) {
      return candidate;
    }
    std::string parent = base::DirName(dir);
    if (parent == dir) return "";
    dir = parent;
  }
}

bool SatisfiedByInstalled(const config::ComponentsConfig* reg, const std::string& name,
                          const std::string& channel, const std::string& range) {
  for (const auto& v : RecordedVersions(reg, name, channel)) {
    if (versioning::VersionSatisfiesSpec(v, range)) return true;
  }
  return false;
}

namespace {

// What the road did with each entry of the file, in the file's order.
struct RequirementsRun {
  std::vector<std::string> satisfied, installed, failed;
};

// The installed version that already meets `range`: the active one when it
// is installed (one whose files and record are gone is installed again),
// else a recorded one of the channel; empty when neither does.
std::string SatisfyingVersion(const config::Config& cfg, const config::ComponentsConfig& reg,
                              const std::string& channel, const std::string& name,
                              const std::string& range) {
  std::string candidate = GetActiveVersion(&cfg, channel, name);
  if (candidate.empty()) {
    candidate = FindAnyInstalledVersion(&cfg, &reg, name, channel);
  } else if (!IsVersionInstalled(&reg, name, channel, candidate)) {
    candidate.clear();
  }
  if (candidate.empty() || !versioning::VersionSatisfiesSpec(candidate, range)) return "";
  return candidate;
}

// One entry: skipped when an installed version meets it, else installed
// exactly (an exact range) or as the first version the server lists for it.
void InstallRequirement(ComponentDeps& deps, const logging::OpLogger& log,
                        const config::Config& cfg, const std::string& channel,
                        const config::ComponentsConfig* reg, const std::string& name,
                        const std::string& range, RequirementsRun& run) {
  if (reg) {
    if (std::string have = SatisfyingVersion(cfg, *reg, channel, name, range); !have.empty()) {
      log.Info(fmt::format("{} {} already satisfies requirement {} \u2014 skipping install",
                           logging::Outside{name}, logging::Outside{have}, base::Quote(range)));
      run.satisfied.push_back(fmt::format("{} {}", name, have));
      return;
    }
  }
  log.Info(fmt::format("installing {} to satisfy requirement {}", logging::Outside{name},
                       base::Quote(range)));
  InstallOutcome outcome = versioning::IsExactVersion(range)
                               ? RunInstallExactWithOrigin(deps, log, cfg, channel, name,
                                                           PlainExactVersion(range), "", false)
                               : RunInstallVersionExpr(deps, log, cfg, channel, name, range);
  if (errors::FindCommandError(outcome.result)) {
    run.failed.push_back(fmt::format("{} {}: {}", name, range, outcome.failure));
  } else {
    run.installed.push_back(fmt::format("{} {}", name, range));
  }
}

std::string FailureText(const std::string& path, const RequirementsRun& run) {
  std::string msg = fmt::format("Found {}\n\nSome requirements could not be installed:\n",
                                logging::Outside{path});
  for (const auto& f : run.failed) msg += fmt::format("  \u2717 {}\n", logging::Outside{f});
  return msg;
}

std::string SummaryText(const std::string& path, const RequirementsRun& run) {
  std::string text = fmt::format("Found {}\n\n", logging::Outside{path});
  for (const auto& s : run.satisfied) {
    text += fmt::format("  \u2713 {} (already installed)\n", logging::Outside{s});
  }
  for (const auto& i : run.installed) text += fmt::format("  \u2713 {}\n", logging::Outside{i});
  text += "\n\u2713 All requirements satisfied";
  return text;
}

}  // namespace

Err RunInstallFromRequirementsFile(ComponentDeps& deps, const logging::OpLogger& log,
                                   const config::Config& cfg, const std::string& channel) {
  char cwd[4096];
  std::string start = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
  std::string path = FindFileUpward(start, "orvo-sdk-requirements.json");
  if (path.empty()) {
    return PrintResult(
        "No orvo-sdk-requirements.json found.\nSpecify a component to install:\n"
        "  orvo component install <component> [version]\n\nOr create a requirements file:\n"
        "  orvo component requirements init");
  }
  // The file's names and ranges, and its path, are outside text.
  auto req = config::LoadTavrinRequirements(path);
  if (!req) {
    return FailCommand(
        kExitFailure, fmt::format("failed to load requirements file {}: {}", logging::Outside{path},
                                  logging::Outside{errors::Text(req.error())}));
  }
  log.Info("Installing from requirements file", {logging::String("path", path)});
  // A requirement counts as met by a version recorded and present, once what
  // stopped removals left aside has gone back.
  std::optional<config::ComponentsConfig> reg;
  if (auto read = deps.ConfigManager().LoadComponentsConfig()) {
    std::vector<std::string> names;
    for (const auto& entry : req->components) names.push_back(entry.first);
    reg = config::PresentVersions(deps.ConfigManager(), deps.Layout(), std::move(*read), names);
  }
  RequirementsRun run;
  for (const auto& [name, range] : req->components) {  // a std::map: byte order
    InstallRequirement(deps, log, cfg, channel, reg ? &*reg : nullptr, name, range, run);
  }
  // Each requirement has had its install: what they recorded stands, and
  // the run reports it.
  if (fileops::InterruptSignal() == 0) fileops::CommitWork();
  if (!run.failed.empty()) return FailCommand(kExitFailure, FailureText(path, run));
  return PrintResult(SummaryText(path, run));
}

}  // namespace orvo::cli::component
