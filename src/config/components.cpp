/*
 * Maps the installed-components registry between JSON and nested maps of component, channel and
 * version, looks records up in those maps, and turns version texts into install paths and tracks.
 * The constexpr tables describe each record's JSON shape, and the ToJson and FromJson pairs hand
 * over to them. Look-ups build on one another: Find asks FindChannel, which asks FindComponent, so
 * a missing or null entry at an upper level ends the search with null. BuildInstallPath checks the
 * component directory and leaves the version to ConvertToPath, so no path is joined before its
 * elements have passed.
 */
#include "config/components.h"

#include <fmt/format.h>

#include <utility>

#include "base/json_record.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/proofs.h"
#include "logging/outside.h"

namespace orvo::config {

namespace {

// Every record of the registry reads a null in its place as the empty record.
constexpr auto kVersionDependencyJson =
    base::JsonRecord<models::Dependency>("VersionDependency")
        .NullReadsEmpty()
        .Field("name", &models::Dependency::name)
        .Field("version_spec", &models::Dependency::version_spec);

// The two times are plain fields, so a version that was never used is still written with a zero
// "lastUsed". Dependencies and their source are left out when empty, which keeps a freshly
// recorded version short.
constexpr auto kInstalledVersionJson =
    base::JsonRecord<InstalledVersion>("InstalledVersion")
        .NullReadsEmpty()
        .Field("version", &InstalledVersion::version)
        .Field("path", &InstalledVersion::path)
        .Field("installTime", &InstalledVersion::install_time)
        .Field("lastUsed", &InstalledVersion::last_used)
        .OmitEmpty("dependencies", &InstalledVersion::dependencies, kVersionDependencyJson)
        .OmitEmpty("depsSource", &InstalledVersion::deps_source);

constexpr auto kChannelJson = base::JsonRecord<Channel>("Channel")
                                  .NullReadsEmpty()
                                  .Field("versions", &Channel::versions)
                                  .Named("table of installed versions");

constexpr auto kInstalledComponentJson = base::JsonRecord<InstalledComponent>("InstalledComponent")
                                             .NullReadsEmpty()
                                             .Field("channels", &InstalledComponent::channels)
                                             .Named("table of channels");

// An empty table is left out on writing, so a registry read from {"installedComponents": {}} is
// written back as {}. The flag filled here tells the two apart for the file just read, but the
// difference does not survive a save.
constexpr auto kComponentsConfigJson =
    base::JsonRecord<ComponentsConfig>("ComponentsConfig")
        .NullReadsEmpty()
        .OmitEmpty("installedComponents", &ComponentsConfig::installed_components)
        .Named("table of installed components")
        .Seen(&ComponentsConfig::has_installed_components_table);

}  // namespace

base::OJson InstalledVersion::ToJson() const { return kInstalledVersionJson.Write(*this); }

Result<InstalledVersion> InstalledVersion::FromJson(const base::Json& j) {
  return kInstalledVersionJson.Read(j);
}

base::OJson Channel::ToJson() const { return kChannelJson.Write(*this); }

Result<Channel> Channel::FromJson(const base::Json& j) { return kChannelJson.Read(j); }

base::OJson InstalledComponent::ToJson() const { return kInstalledComponentJson.Write(*this); }

Result<InstalledComponent> InstalledComponent::FromJson(const base::Json& j) {
  return kInstalledComponentJson.Read(j);
}

base::OJson ComponentsConfig::ToJson() const { return kComponentsConfigJson.Write(*this); }

Result<ComponentsConfig> ComponentsConfig::FromJson(const base::Json& j) {
  return kComponentsConfigJson.Read(j);
}

// A key with an empty optional gives the same null as no key at all. The pointer leads into the
// map itself, so it is valid until that entry is erased or reset, or the registry is destroyed.
const InstalledComponent* ComponentsConfig::FindComponent(const std::string& dir_name) const {
  auto comp = installed_components.find(dir_name);
  if (comp == installed_components.end() || !comp->second) return nullptr;
  return &*comp->second;
}

const Channel* ComponentsConfig::FindChannel(const std::string& dir_name,
                                             const std::string& channel) const {
  const InstalledComponent* comp = FindComponent(dir_name);
  if (!comp) return nullptr;
  auto ch = comp->channels.find(channel);
  if (ch == comp->channels.end() || !ch->second) return nullptr;
  return &*ch->second;
}

const InstalledVersion* ComponentsConfig::Find(const std::string& dir_name,
                                               const std::string& channel,
                                               const std::string& version) const {
  const Channel* ch = FindChannel(dir_name, channel);
  if (!ch) return nullptr;
  auto ver = ch->versions.find(version);
  if (ver == ch->versions.end() || !ver->second) return nullptr;
  return &*ver->second;
}

// The const overload does the search, and the cast is sound because this object is not const here.
// Without std::as_const the call would pick this same overload and recurse without end. The two
// overloads below work the same way.
InstalledComponent* ComponentsConfig::FindComponent(const std::string& dir_name) {
  return const_cast<InstalledComponent*>(std::as_const(*this).FindComponent(dir_name));
}

Channel* ComponentsConfig::FindChannel(const std::string& dir_name, const std::string& channel) {
  return const_cast<Channel*>(std::as_const(*this).FindChannel(dir_name, channel));
}

InstalledVersion* ComponentsConfig::Find(const std::string& dir_name, const std::string& channel,
                                         const std::string& version) {
  return const_cast<InstalledVersion*>(std::as_const(*this).Find(dir_name, channel, version));
}

// Asks for the key alone, unlike Find: with {"1.0.0": null} in a channel this returns true, while
// Find returns null for the same version.
bool ComponentsConfig::HasVersionInAnyChannel(const std::string& dir_name,
                                              const std::string& version) const {
  const InstalledComponent* comp = FindComponent(dir_name);
  if (!comp) return false;
  for (const auto& [channel, ch] : comp->channels) {
    if (ch && ch->versions.contains(version)) return true;
  }
  return false;
}

Result<std::string> ConvertToPath(const std::string& version) {
  // The split is at the first "@", so "main@1@2" becomes channel "main" and version "1@2". "main@"
  // and "@1.0.0" leave one half empty, and the element check refuses that half.
  size_t at = version.find('@');
  if (at == std::string::npos) {
    // With a single element the error passes through as it is; the qualified forms below wrap
    // theirs, to quote the whole text when only one half is at fault.
    if (Err e = base::CheckPathElement("version", version)) return errors::Fail(e);
    return base::CleanPath(version);
  }
  std::string channel = version.substr(0, at);
  std::string bare = version.substr(at + 1);
  if (Err e = base::CheckPathElement("channel", channel)) {
    return errors::Fail(
        errors::New(fmt::format("invalid version {}: {}", base::Quote(version), errors::Text(e))));
  }
  if (Err e = base::CheckPathElement("version", bare)) {
    return errors::Fail(
        errors::New(fmt::format("invalid version {}: {}", base::Quote(version), errors::Text(e))));
  }
  return base::JoinPath(channel, bare);
}

Result<std::string> BuildInstallPath(const std::string& base, const std::string& dir_name,
                                     const std::string& version) {
  // Checked before joining, since a directory name such as "../escape" would lead out of the base.
  // The base itself is taken as the caller gives it.
  if (Err e = base::CheckPathElement("component directory name", dir_name)) {
    return errors::Fail(e);
  }
  auto rel = ConvertToPath(version);
  if (!rel) return errors::Fail(rel.error());
  return base::JoinPath(base, dir_name, *rel);
}

// For "2.0.0-beta.3" the dash is at 5, the rest is "beta.3" and its dot is at 4, giving "beta".
// "1.0.0-" gives an empty track. Pass the version without its channel: a dash in a channel name
// would be found first.
std::string InferTrack(const std::string& version) {
  size_t dash = version.find('-');
  if (dash == std::string::npos) return "stable";
  std::string rest = version.substr(dash + 1);
  size_t dot = rest.find('.');
  return dot == std::string::npos ? rest : rest.substr(0, dot);
}

}  // namespace orvo::config
