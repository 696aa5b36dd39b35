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

// What linking a directory changed, so that a later failure puts back
// exactly what was there: the walk to the directory that holds the link
// (what it made goes again) and the target of a link it replaced.
struct PlacedLink {
  fileops::DirChain parents;
  std::optional<std::string> replaced;  // the target of the link this one replaced
};

std::optional<std::string> LinkTargetOf(const fileops::Dir& dir, const std::string& name) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(dir.fd(), name.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  return buf.substr(0, static_cast<size_t>(n));
}

// A link at `path` (the install directory) to `target`, made in the
// directory that holds it, reached (and made) by handle from the
// installation directory; the place is the last component, a link there is
// replaced as a link and never walked. What is there already must be a
// link, a file or an empty directory: a link or a file is replaced in one
// rename, so that a failure leaves it in place; a directory with contents
// (an extracted install) stays, and the link then fails on it with its own
// error.
Result<PlacedLink> PlaceLink(const fileops::InstallLayout& layout, const std::string& path,
                             const std::string& target, const std::string& name) {
  auto link_failed = [&](const Err& e) {
    return errors::Fail(errors::Wrap(e, fmt::format("failed to create symlink for {}", name)));
  };
  const std::string leaf = base::BaseName(path);
  auto parents = layout.Walk(base::DirName(base::CleanPath(path)), /*create=*/true, 0755);
  if (!parents)
    return errors::Fail(errors::Wrap(parents.error(), "failed to create install directory"));
  PlacedLink placed{std::move(*parents), std::nullopt};
  const fileops::Dir& holder = placed.parents.Last();
  auto existing = holder.Stat(leaf);
  if (existing && S_ISDIR(existing->st_mode)) {
    // Only an empty directory can go; on one with contents the removal fails
    // and the link made below fails on it with the error that is reported.
    (void)holder.RemoveDir(leaf);
    existing = std::unexpected(Err());
  }
  if (existing) {
    if (S_ISLNK(existing->st_mode)) placed.replaced = LinkTargetOf(holder, leaf);
    const std::string tmp = fmt::format("{}.link-{}", leaf, ::getpid());
    // A leftover from an earlier run, if any; the symlink below reports a real
    // problem.
    (void)holder.Unlink(tmp);
    if (Err e = holder.Symlink(target, tmp)) return link_failed(e);
    // Removed unless renamed into place.
    auto made = fileops::Temporary::AdoptLink(holder, tmp);
    if (!made) return link_failed(made.error());
    if (Err e = holder.Rename(tmp, holder, leaf)) return link_failed(e);
    made->Keep();
    return placed;
  }
  if (Err e = holder.Symlink(target, leaf)) {
    placed.parents.RemoveEmpty(/*only_made=*/true);
    return link_failed(e);
  }
  return placed;
}

// Undoes PlaceLink: the link this run made goes, a replaced link comes back.
void UndoLink(const std::string& path, const PlacedLink& placed) {
  const fileops::Dir& holder = placed.parents.Last();
  const std::string leaf = base::BaseName(path);
  // Undoing a failed install, best effort: its own failure is the one
  // reported.
  (void)holder.Unlink(leaf);
  if (placed.replaced) {
    (void)holder.Symlink(*placed.replaced, leaf);
    return;
  }
  placed.parents.RemoveEmpty(/*only_made=*/true);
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
  auto& cm = deps.ConfigManager();
  const std::string& name = s.manifest.name;
  const std::string& version = s.manifest.version;
  const models::Component descriptor = ComponentDescriptor(name);
  const std::string qualified = QualifiedVersion(channel, version);
  auto placed = PlaceLink(deps.Layout(), install_path, s.source_path, name);
  if (!placed) return placed.error();
  // The version and its manifest's dependencies go into one record, with one
  // write of the registry.
  if (Err e = cm.MarkComponentVersionInstalledWithDependencies(
          descriptor, qualified, install_path, s.manifest.dependencies, "manifest")) {
    UndoLink(install_path, *placed);
    return errors::Wrap(e, fmt::format("failed to register {}", name));
  }
  // A failed activation only loses the switch: the install stands and `use`
  // makes the version active later.
  (void)cm.SetComponentVersion(name, channel, version);
  return nullptr;
}

// An archive is extracted at the install path. A linked directory install of
// the same version is replaced by the archive's files, never written
// through; a failure puts the link back.
Err PlaceArchive(ComponentDeps& deps, const std::string& channel, const LocalSource& s,
                 const std::string& install_path) {
  // The link of a linked install, removed and put back as a link in the
  // directory that holds it, reached by handle from the installation
  // directory.
  const std::string leaf = base::BaseName(install_path);
  auto holder = deps.Layout().OpenDir(base::DirName(base::CleanPath(install_path)));
  std::optional<std::string> old_link;
  if (holder) {
    if (auto info = holder->Stat(leaf); info && S_ISLNK(info->st_mode)) {
      old_link = LinkTargetOf(*holder, leaf);
      // A link that stays makes the extraction below fail, and that is reported.
      (void)holder->Unlink(leaf);
    }
  }
  auto placed = ExtractAndRegister(deps, channel, s.manifest.name, s.manifest.version,
                                   s.source_path, install_path,
                                   {.given = s.manifest.dependencies, .source = "manifest"}, true);
  if (placed) return nullptr;
  // Putting the old link back is best effort; the extraction's failure is the
  // one reported.
  if (old_link && holder) (void)holder->Symlink(*old_link, leaf);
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
