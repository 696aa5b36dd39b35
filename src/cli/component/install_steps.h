// The steps every component install road is made of, callable one by one
// or as a whole: fetching a package into a temporary file with its digest
// checked, extracting and registering it, undoing what a run did, and
// InstallResolvedPlan, which installs a resolved plan (every download first,
// then extraction and registration in plan order, with a rollback of this
// run when one fails).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/component/deps.h"
#include "cli/component/output.h"
#include "config/components.h"
#include "config/config.h"
#include "config/version_install.h"
#include "dependency/resolver.h"
#include "errors/errors.h"
#include "fileops/temporary.h"
#include "fileops/tree.h"

namespace orvo::cli::component {

// Refuses a channel, component name or version (when not empty) that cannot
// be one element of an install path or of a qualified "channel@version":
// empty, ".", "..", holding "/", "@", ":", a NUL or another control
// character.
Err CheckInstallNames(const std::string& channel, const std::string& name,
                      const std::string& version);

// Why a fetch failed, so each road can word it in its own way.
enum class FetchStage { kCreateTemp, kDownload, kChecksum };
struct FetchFailure {
  FetchStage stage;
  Err cause;
};
// The words every road puts before a fetch failure's cause: "failed to
// create temp file", "download failed", "checksum verification failed".
const char* FetchFailureText(FetchStage stage);

// Creates a temporary file in $TMPDIR (else /tmp) named `prefix` + the
// process id + "-" + random + ".tar.gz" (after removing such files of runs
// that are gone), adds it to `temps`, downloads `url` into it
// (stopping once it grows past `announced_size` when that is above 0) and,
// when `expected_sha256` is not empty, compares the digest (computed while
// writing). Where a progress bar may be shown and the size is announced, the
// download draws one labelled `bar_label`, as a package download of the sdk
// group does. Returns the file's path.
std::expected<std::string, FetchFailure> FetchPackageToTemp(
    const std::string& prefix, const std::string& url, const std::string& expected_sha256,
    int64_t announced_size, std::vector<fileops::Temporary>& temps, const std::string& bar_label);
// The label of a component download's bar: "Downloading NAME (CHANNEL@VERSION)".
std::string DownloadBarLabel(const std::string& name, const std::string& channel,
                             const std::string& version);

// What one extracted and registered package changed, so that a rollback puts
// back exactly that and nothing else.
struct BatchEntry {
  std::string name;
  std::string version;
  std::string install_path;
  // The version's install, committed: a rollback of the run takes back
  // through it what this run made. Empty when another run placed the
  // version first.
  std::optional<config::VersionInstall> install;
  std::optional<config::ComponentConfig> config_before;  // its config.json entry before
  bool activated = false;                                // config.json was changed for it
  // Another run placed and registered the version first; this run changed
  // nothing (and a rollback must leave it).
  bool placed_by_other = false;
};

// The install of one component version at `install_path`, begun (see
// config::VersionInstall): what stands at the place stays for the package
// to merge into; a run of another install there is waited for; with
// `yield_to_registered`, a version recorded meanwhile is found installed.
config::VersionInstall BeginComponentInstall(ComponentDeps& deps, const std::string& channel,
                                             const std::string& name, const std::string& version,
                                             const std::string& install_path,
                                             bool yield_to_registered);

// Why an extraction and registration failed.
enum class PlaceStage { kExtract, kRegister };
struct PlaceFailure {
  PlaceStage stage;
  Err cause;
};

// Where the dependencies recorded with a registered version come from.
struct DeclaredDependencies {
  // Empty: ask the server (GetComponentDependencies; a failed request counts
  // as none) and record them as "server".
  std::optional<std::vector<models::Dependency>> given;
  std::string source = "server";
};

// Extracts `archive` into the place `install` claims (one pass through a
// staging directory, bounded by the unpacked size of
// deps.AnnouncedUnpackedSize, or with none by the free space; an interrupt
// before or during it fails the extraction), registers the version in
// `channel` with its declared dependencies (one write of the registry under
// its lock) and, with `activate`, makes it the active version of its
// component (its configured track becomes the version's). On failure the
// install takes back whatever this run made (a directory that stood there
// before is left) and nothing is registered. An install that found the
// version recorded (another run of the same install placed it) leaves it
// as it is and returns an entry marked `placed_by_other`.
std::expected<BatchEntry, PlaceFailure> ExtractAndRegister(
    ComponentDeps& deps, config::VersionInstall install, const std::string& channel,
    const std::string& archive, const DeclaredDependencies& declared, bool activate);

// Installs a resolved plan: every step not already installed is fetched
// first, in plan order; then each is extracted, registered and activated in
// plan order. Temporary files are removed on every way out. A failed fetch
// stops before anything is extracted: "download failed for %s %s — aborting
// before any extraction: <cause>". A failed extraction or registration rolls
// back the earlier packages of this run: "failed to extract %s %s —
// rolling back %d component(s): <cause>", counting those taken back, or the
// cause alone when there were none. Nothing is printed. A step that
// another run placed and registered meanwhile is left to it and marked
// `already_installed` in `plan`.
Err InstallResolvedPlan(ComponentDeps& deps, const logging::OpLogger& log,
                        const std::string& channel, dependency::InstallPlan& plan);

}  // namespace orvo::cli::component
