// `component install --local`: packages and component directories from the
// local disk, without the server.
#include <fmt/format.h>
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
#include "logging/outside.h"
#include "plugin/manifest.h"

namespace orvo::cli::component {
namespace {

struct LocalSource {
  plugin::Manifest manifest;
  std::string source_path;  // absolute
  bool is_dir = false;
};

// What linking a directory changed, so that a later failure puts back
// exactly what was there.
struct PlacedLink {
  std::string created_from;            // highest parent directory this run created
  std::optional<std::string> replaced;  // the target of the link this one replaced
};

// A link at `path` (the install directory) to `target`. What is there
// already must be a link, a file or an empty directory: a link or a file is
// replaced in one rename, so that a failure leaves it in place; a directory
// with contents (an extracted install) stays, and the link then fails on it
// with its own error.
Result<PlacedLink> PlaceLink(const std::string& path, const std::string& target,
                             const std::string& name) {
  auto& fs = fileops::DefaultFS();
  PlacedLink placed;
  auto link_failed = [&](const Err& e) {
    return errors::Fail(errors::Wrap(e, fmt::format("failed to create symlink for {}", name)));
  };
  auto existing = fs.Lstat(path);
  if (existing && existing->IsDir()) {
    // Only an empty directory can go; the removal's failure on one with
    // contents is not the reason to report.
    (void)fs.Remove(path);
    existing = std::unexpected(Err());
  }
  if (existing) {
    if (existing->IsSymlink()) {
      std::string buf(4096, '\0');
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n >= 0) placed.replaced = buf.substr(0, static_cast<size_t>(n));
    }
    const std::string tmp = fmt::format("{}.link-{}", path, ::getpid());
    (void)fs.Remove(tmp);
    if (Err e = fs.Symlink(target, tmp)) return link_failed(e);
    if (Err e = fs.Rename(tmp, path)) {
      (void)fs.Remove(tmp);
      return link_failed(e);
    }
    return placed;
  }
  placed.created_from = FirstMissingParent(path);
  if (Err e = fs.MkdirAll(base::DirName(path), 0755)) {
    RemoveCreatedParents(path, placed.created_from);
    return errors::Fail(errors::Wrap(e, "failed to create install directory"));
  }
  if (Err e = fs.Symlink(target, path)) {
    RemoveCreatedParents(path, placed.created_from);
    return link_failed(e);
  }
  return placed;
}

// Undoes PlaceLink: the link this run made goes, a replaced link comes back.
void UndoLink(const std::string& path, const PlacedLink& placed) {
  auto& fs = fileops::DefaultFS();
  (void)fs.Remove(path);
  if (placed.replaced) {
    (void)fs.Symlink(*placed.replaced, path);
    return;
  }
  RemoveCreatedParents(path, placed.created_from);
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

}  // namespace

Err RunLocalInstall(ComponentDeps& deps, const logging::OpLogger& log, const std::string& channel,
                    const std::vector<std::string>& paths) {
  // The texts of these failures are made of paths and manifest contents.
  auto shown = [](const std::string& text) { return logging::Shown(logging::Outside{text}); };
  std::vector<LocalSource> sources;
  for (const std::string& p : paths) {
    auto src = ReadSource(p, channel);
    if (!src) return OutputError(shown(errors::Text(src.error())), kExitFailure);
    sources.push_back(std::move(*src));
  }
  std::vector<std::string> local_names;
  for (const auto& s : sources) local_names.push_back(s.manifest.name);

  auto& cm = deps.ConfigManager();
  auto reg = cm.LoadComponentsConfig();
  const config::ComponentsConfig* registry = reg ? &*reg : nullptr;
  for (const auto& s : sources) {
    for (const auto& d : s.manifest.dependencies) {
      if (std::find(local_names.begin(), local_names.end(), d.package) != local_names.end()) {
        continue;
      }
      if (registry && SatisfiedByInstalled(registry, d.package, channel, d.version_spec)) continue;
      return OutputError(
          fmt::format("dependency {} {} (required by {}) is not satisfied: not installed or "
                      "no installed version matches {}",
                      logging::Outside{d.package}, logging::Outside{d.version_spec},
                      logging::Outside{s.manifest.name}, logging::Outside{d.version_spec}),
          kExitFailure);
    }
  }

  InstallResponse resp;
  resp.status = "success";
  resp.source = "local";
  for (const auto& s : sources) {
    const std::string& name = s.manifest.name;
    const std::string& version = s.manifest.version;
    const std::string qualified = QualifiedVersion(channel, version);
    const models::Component descriptor = ComponentDescriptor(name);
    auto install_path = cm.GetComponentInstallPath(descriptor, qualified);
    if (!install_path) {
      return OutputError(
          errors::Wrap(install_path.error(), fmt::format("failed to determine install path for {}",
                                                         logging::Outside{name})),
          kExitFailure);
    }
    std::vector<config::VersionDependency> declared;
    for (const auto& d : s.manifest.dependencies) declared.push_back({d.package, d.version_spec});

    if (s.is_dir) {
      auto placed = PlaceLink(*install_path, s.source_path, name);
      if (!placed) return OutputError(shown(errors::Text(placed.error())), kExitFailure);
      if (Err e = cm.MarkComponentVersionInstalled(descriptor, qualified, *install_path)) {
        UndoLink(*install_path, *placed);
        return OutputError(
            shown(errors::Text(errors::Wrap(e, fmt::format("failed to register {}", name)))),
            kExitFailure);
      }
      if (!declared.empty()) {
        (void)cm.SetComponentVersionDependencies(descriptor, qualified, declared, "manifest");
      }
      (void)cm.SetComponentVersion(name, channel, version);
    } else {
      // A linked directory install of the same version is replaced by the
      // archive's files, never written through; a failure puts the link back.
      auto& fs = fileops::DefaultFS();
      std::optional<std::string> old_link;
      if (auto info = fs.Lstat(*install_path); info && info->IsSymlink()) {
        std::string buf(4096, '\0');
        ssize_t n = ::readlink(install_path->c_str(), buf.data(), buf.size());
        if (n >= 0) old_link = buf.substr(0, static_cast<size_t>(n));
        (void)fs.Remove(*install_path);
      }
      auto placed = ExtractAndRegister(deps, channel, name, version, s.source_path,
                                       *install_path,
                                       {.given = declared, .source = "manifest"}, true);
      if (!placed) {
        if (old_link) (void)fs.Symlink(*old_link, *install_path);
        const bool extract = placed.error().stage == PlaceStage::kExtract;
        Err e = errors::Wrap(placed.error().cause,
                             extract ? fmt::format("failed to extract {}", s.source_path)
                                     : fmt::format("failed to register {}", name));
        return OutputError(shown(errors::Text(e)), kExitFailure);
      }
    }

    InstalledItemResult item;
    item.name = name;
    item.version = version;
    item.source = s.source_path;
    item.source_type = s.is_dir ? "directory" : "archive";
    for (const auto& c : s.manifest.commands) {
      item.new_commands.push_back({c.name, c.description, c.aliases});
    }
    resp.installed.push_back(std::move(item));
    log.Info(fmt::format("✓ {} {} installed (local {})", logging::Outside{name},
                         logging::Outside{version}, s.is_dir ? "directory" : "archive"));
    std::string commands = FormatPluginCommandsMessage(NewCommandsOf(s.manifest));
    if (!commands.empty()) log.Info(commands);
  }
  if (JSONMode()) return PrintResult(resp);
  return PrintResult(fmt::format("✓ {} component(s) installed from local source",
                                 resp.installed.size()));
}

}  // namespace orvo::cli::component
