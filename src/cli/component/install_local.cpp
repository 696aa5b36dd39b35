// `component install --local`: packages and component directories from the
// local disk, without the server.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/strfmt.h"
#include "cli/component/install.h"
#include "cli/component/install_steps.h"
#include "cli/component/lookups.h"
#include "fileops/filesystem.h"
#include "fileops/interrupt.h"
#include "fileops/staging.h"
#include "fileops/temporary.h"
#include "fileops/tree.h"
#include "logging/outside.h"
#include "logging/result_value.h"
#include "plugin/manifest.h"

namespace orvo::cli::component {
namespace {

struct LocalSource {
  plugin::Manifest manifest;
  std::string source_path;  // absolute
  bool is_dir = false;
};

std::optional<std::string> LinkTargetOf(const fileops::Dir& dir, const std::string& name) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(dir.fd(), name.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  return buf.substr(0, static_cast<size_t>(n));
}

// A link at the place `install` holds to `target`, made through the
// directory that holds it. A link there is replaced in one rename, so that
// a failure leaves it in place, and the install puts it back when it fails
// later; anything else there is cleared as the row LinkPlace admits (an
// empty directory goes), and what stays (an extracted install) makes the
// link fail with its own error.
Err PlaceLink(const fileops::InstallDir& dir, const std::string& target, const std::string& name,
              config::VersionInstall& install) {
  auto link_failed = [&](const Err& e) {
    return errors::Wrap(e, fmt::format("failed to create symlink for {}", name));
  };
  auto holder = dir.Holder();
  if (!holder) return errors::Wrap(holder.error(), "failed to create install directory");
  const std::string& leaf = dir.Name();
  auto existing = holder->Stat(leaf);
  if (existing && S_ISLNK(existing->st_mode)) {
    const std::optional<std::string> replaced = LinkTargetOf(*holder, leaf);
    const std::string tmp = fmt::format("{}.link-{}", leaf, ::getpid());
    // What an earlier run of this process id left goes only as the row
    // admits; whatever stays makes the link below fail, which is reported.
    (void)fileops::ClearLinkPlace(*holder, tmp);
    if (Err e = holder->Symlink(target, tmp)) return link_failed(e);
    // Removed unless renamed into place.
    auto made = fileops::Temporary::AdoptLink(*holder, tmp);
    if (!made) return link_failed(made.error());
    if (Err e = holder->Rename(tmp, *holder, leaf)) return link_failed(e);
    made->Keep();
    if (replaced) {
      install.Replaces(*replaced);
    } else {
      install.Cleared();
    }
    return nullptr;
  }
  // Only what the row admits goes; on anything else the link made below
  // fails with the error that is reported.
  (void)fileops::ClearLinkPlace(*holder, leaf);
  if (Err e = holder->Symlink(target, leaf)) return link_failed(e);
  install.Cleared();
  return nullptr;
}

Result<LocalSource> ReadSource(const std::string& path, const std::string& channel) {
  auto abs = base::AbsPath(path);
  if (!abs) return errors::Fail(errors::Wrap(abs.error(), fmt::format("invalid path {}", path)));
  auto info = fileops::DefaultFS().Stat(*abs);
  if (!info) {
    return errors::Fail(errors::Wrap(info.error(), fmt::format("cannot access {}", *abs)));
  }
  LocalSource src{.manifest = {}, .source_path = *abs, .is_dir = info->IsDir()};
  auto manifest = src.is_dir ? plugin::ReadManifestFromDirectory(*abs)
                             : plugin::ExtractManifestFromArchive(*abs);
  const std::string what = fmt::format("failed to read manifest from {}", path);
  if (!manifest) return errors::Fail(errors::Wrap(manifest.error(), what));
  // The name and version become elements of the install path.
  Err names = CheckInstallNames(channel, manifest->name, manifest->version);
  if (!names && manifest->version.empty()) names = errors::New("the manifest names no version");
  if (names) return errors::Fail(errors::Wrap(names, what));
  src.manifest = std::move(*manifest);
  return src;
}

// The road's failures: their texts are made of paths and manifest
// contents, so the whole text is shown as outside text.
Err RefuseLocal(const Err& err) {
  return FailCommand(kExitFailure, fmt::format("{}", logging::Outside{errors::Text(err)}));
}

Result<std::vector<LocalSource>> ReadLocalSources(const std::vector<std::string>& paths,
                                                  const std::string& channel) {
  std::vector<LocalSource> sources;
  for (const std::string& p : paths) {
    auto src = ReadSource(p, channel);
    if (!src) return errors::Fail(src.error());
    sources.push_back(std::move(*src));
  }
  return sources;
}

// Every declared dependency is one of the sources or installed in `channel`
// in a version its range admits (`registry` may be null: nothing installed).
Err CheckLocalDependencies(const std::vector<LocalSource>& sources,
                           const config::ComponentsConfig* registry, const std::string& channel) {
  std::vector<std::string> local_names;
  for (const auto& s : sources) local_names.push_back(s.manifest.name);
  for (const auto& s : sources) {
    for (const auto& d : s.manifest.dependencies) {
      if (std::find(local_names.begin(), local_names.end(), d.name) != local_names.end()) {
        continue;
      }
      if (registry && SatisfiedByInstalled(registry, d.name, channel, d.version_spec)) continue;
      return errors::New(
          fmt::format("dependency {} {} (required by {}) is not satisfied: not installed or "
                      "no installed version matches {}",
                      logging::Outside{d.name}, logging::Outside{d.version_spec},
                      logging::Outside{s.manifest.name}, logging::Outside{d.version_spec}));
    }
  }
  return nullptr;
}

// A directory becomes a link at the install path; registered with its
// manifest's dependencies and made active.
Err PlaceDirectory(ComponentDeps& deps, const std::string& channel, const LocalSource& s,
                   const std::string& install_path) {
  const std::string& name = s.manifest.name;
  const std::string& version = s.manifest.version;
  // A recorded version is linked anew.
  auto install = BeginComponentInstall(deps, channel, name, version, install_path, false);
  if (install.answer() != config::VersionInstall::Answer::kClaimed) {
    return errors::Wrap(install.Why(), "failed to create install directory");
  }
  if (Err e = install.Write([&](const fileops::InstallDir& dir) {
        return PlaceLink(dir, s.source_path, name, install);
      })) {
    return e;
  }
  // The version and its manifest's dependencies go into one record, with one
  // write of the registry.
  if (Err e = install.Commit(s.manifest.dependencies, "manifest")) {
    return errors::Wrap(e, fmt::format("failed to register {}", name));
  }
  // A failed activation only loses the switch: the install stands and `use`
  // makes the version active later.
  (void)deps.ConfigManager().SetComponentVersion(name, channel, version);
  return nullptr;
}

// An archive is extracted at the install path. A linked directory install of
// the same version is replaced by the archive's files, never written
// through; a failure puts the link back.
Err PlaceArchive(ComponentDeps& deps, const std::string& channel, const LocalSource& s,
                 const std::string& install_path) {
  auto install = BeginComponentInstall(deps, channel, s.manifest.name, s.manifest.version,
                                       install_path, false);
  if (install.answer() == config::VersionInstall::Answer::kClaimed) {
    // The link of a linked install goes as the row LinkPlace admits, through
    // the directory the install holds; one that stays makes the extraction
    // below fail, and that is reported.
    const fileops::InstallDir& dir = install.Dir();
    if (auto holder = dir.Holder()) {
      if (auto info = holder->Stat(dir.Name()); info && S_ISLNK(info->st_mode)) {
        const std::optional<std::string> old_link = LinkTargetOf(*holder, dir.Name());
        auto cleared = fileops::ClearLinkPlace(*holder, dir.Name());
        if (cleared && *cleared && old_link) install.Replaces(*old_link);
      }
    }
  }
  auto placed = ExtractAndRegister(deps, std::move(install), channel, s.source_path,
                                   {.given = s.manifest.dependencies, .source = "manifest"}, true);
  if (placed) return nullptr;
  const bool extract = placed.error().stage == PlaceStage::kExtract;
  return errors::Wrap(placed.error().cause,
                      extract ? fmt::format("failed to extract {}", s.source_path)
                              : fmt::format("failed to register {}", s.manifest.name));
}

InstalledItemResult LocalItem(const LocalSource& s) {
  InstalledItemResult item;
  item.name = s.manifest.name;
  item.version = s.manifest.version;
  item.source = s.source_path;
  item.source_type = s.is_dir ? "directory" : "archive";
  item.new_commands = NewCommandsOf(s.manifest);
  return item;
}

void ReportPlacedLocally(const logging::OpLogger& log, const InstalledItemResult& item) {
  log.Info(fmt::format("✓ {} {} installed (local {})", logging::Outside{item.name},
                       logging::Outside{item.version}, item.source_type));
  std::string commands = FormatPluginCommandsMessage(item.new_commands);
  if (!commands.empty()) log.Info(commands);
}

std::string RenderLocalInstall(const InstallResponse& resp) {
  return fmt::format("✓ {} component(s) installed from local source", resp.installed.size());
}

}  // namespace

Err RunLocalInstall(ComponentDeps& deps, const logging::OpLogger& log, const std::string& channel,
                    const std::vector<std::string>& paths) {
  auto sources = ReadLocalSources(paths, channel);
  if (!sources) return RefuseLocal(sources.error());
  auto& cm = deps.ConfigManager();
  auto reg = cm.LoadComponentsConfig();
  if (Err e = CheckLocalDependencies(*sources, reg ? &*reg : nullptr, channel)) {
    return RefuseLocal(e);
  }

  InstallResponse resp;
  resp.status = "success";
  resp.source = "local";
  for (const auto& s : *sources) {
    const std::string& name = s.manifest.name;
    auto install_path = cm.GetComponentInstallPath(ComponentDescriptor(name),
                                                   QualifiedVersion(channel, s.manifest.version));
    if (!install_path) {
      return FailCommand(
          kExitFailure,
          errors::Wrap(install_path.error(), fmt::format("failed to determine install path for {}",
                                                         logging::Outside{name})));
    }
    Err placed = s.is_dir ? PlaceDirectory(deps, channel, s, *install_path)
                          : PlaceArchive(deps, channel, s, *install_path);
    if (placed) return RefuseLocal(placed);
    resp.installed.push_back(LocalItem(s));
    ReportPlacedLocally(log, resp.installed.back());
  }
  // Every source is recorded: the install stands, and the run reports it.
  fileops::CommitWork();
  return logging::OutputRecord(resp, RenderLocalInstall);
}

}  // namespace orvo::cli::component
