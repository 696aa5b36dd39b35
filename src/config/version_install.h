// Putting one version into the installation directory as one transaction,
// the mirror of its removal (version_removal.h). Every install goes through
// it: `sdk install` with its package source and the virtual device's custom
// install, the component installs, the local installs.
//
// Begin sweeps what stopped runs left at the version's place, claims the
// place with its marker (fileops::ClaimPlace) and reads the registry again
// under the claim. Its answer: the version is installed already, another
// run is installing it, the claim is refused, or the place is this run's.
// The writers (a package source, an extraction, a link) write through the
// directory the claim holds (Dir()), and the checks after them look through
// it. Commit records the version with its dependencies in one write of
// components.json under its lock. An install that fails before Commit takes
// back what this run made at the place and puts back what it replaced. One
// that fails after Commit is taken out by a VersionRemoval.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config_manager.h"
#include "config/version_removal.h"
#include "errors/errors.h"
#include "fileops/staging.h"
#include "fileops/tree.h"
#include "models/component.h"
#include "models/dependency.h"

namespace orvo::config {

class VersionInstall {
 public:
  // What Begin found.
  enum class Answer {
    kClaimed,    // the place is this run's
    kInstalled,  // the registry records the version: nothing was touched
    kBusy,       // another live run is installing there (Why() names it)
    kRefused,    // the place cannot be claimed (Why() says what stands there)
  };
  // What the claim does with what stands at the place.
  enum class AtPlace {
    // The place must be free: what a stopped install left goes, an empty
    // directory is taken (and put back when the install fails), anything
    // else refuses the claim. For a writer that installs into the place
    // itself (an installer).
    kFresh,
    // What stands there stays for the writer, which merges a package into
    // it or replaces a link; only what this run made goes again.
    kKeep,
  };
  struct Options {
    AtPlace at_place = AtPlace::kFresh;
    // Wait while another run installs there, instead of answering kBusy.
    bool wait = false;
    // Ask the registry (before the claim and under it) whether the version
    // is recorded: kInstalled. Without, a recorded version is installed
    // anew (a local install).
    bool ask_registry = true;
    // A rollback removes only the directories above the place that the
    // claim made, not every one it leaves empty.
    bool only_made_parents = false;
  };

  // What RollBack made of several installs of one run.
  struct RolledBack {
    // The committed installs, last first, as the removal found them (for
    // a caller that logs them); empty when the registry could not be
    // updated, and then `registry_error` says why.
    struct Version {
      std::string component;  // its name
      std::string qualified;
      bool removed = false;  // its record is gone and its files out of their place
      Err error;             // not removed: why; removed: what its files' deletion met
    };
    std::vector<Version> versions;
    Err registry_error;
    // How many were taken back: their records gone (or none) and their
    // files out of their places.
    size_t taken_back = 0;
    // What stays, for the failure's message: "; the rollback left ..." for
    // each version that stays, "; what this install had made at ..." for
    // what could not be removed; empty when everything went.
    std::string left;
  };

  static VersionInstall Begin(ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                              models::Component component, std::string qualified, std::string path,
                              const Options& options);
  VersionInstall(VersionInstall&& other) noexcept;
  VersionInstall& operator=(VersionInstall&&) = delete;
  VersionInstall(const VersionInstall&) = delete;
  VersionInstall& operator=(const VersionInstall&) = delete;
  // An open install rolls back when it is destroyed, and what the rollback
  // would say is lost: roll back first where the words are shown.
  ~VersionInstall();

  Answer answer() const { return answer_; }
  // Why the place was not claimed (kBusy, kRefused).
  const Err& Why() const { return why_; }
  const models::Component& component() const { return component_; }
  const std::string& qualified() const { return qualified_; }
  const std::string& Path() const { return path_; }

  // The place as the claim holds it, for the writers.
  const fileops::InstallDir& Dir() const { return dir_; }
  // Runs `writer` with Dir(). When the writer fails, the rollback removes
  // what it left without saying so; when a later step fails, the failure
  // says that what the install made was removed. A removal that fails is
  // named either way.
  template <class Writer>
  auto Write(Writer&& writer) -> std::invoke_result_t<Writer, const fileops::InstallDir&> {
    auto result = std::forward<Writer>(writer)(dir_);
    if (Failed(result)) writer_failed_ = true;
    return result;
  }
  // The link that stood at the place and that this run replaces (a local
  // install): a rollback makes it again.
  void Replaces(std::string link_target) {
    replaced_link_ = std::move(link_target);
    made_place_ = true;
  }
  // What stands at the place is this run's to take back from here on (the
  // writer cleared the place first).
  void Cleared() { made_place_ = true; }

  // Null while the directory that holds the place is still the one the
  // installation directory leads to, else why not. Checked after the
  // writers: a directory on the way swapped for a link meanwhile would have
  // the version recorded at a path that leads elsewhere.
  Err CheckStillReached() const;
  // Runs `check` on what stands at the place, opened through the claim's
  // handle (never by its path); the open's error when nothing can be
  // opened there.
  Err Check(const std::function<Err(const fileops::Dir& placed)>& check) const;

  // Records the version at its place with `dependencies` (from `source`)
  // in one write of components.json under its lock; with `record` false
  // (what records nothing: a custom install) only the claim goes. The
  // claim's marker goes once the record is written. An error leaves the
  // install uncommitted.
  Err Commit(const std::vector<models::Dependency>& dependencies = {},
             const std::string& source = "", bool record = true);
  bool committed() const { return state_ == State::kCommitted; }
  // What stands at the place is this run's (nothing stood there when it
  // was claimed, or the writer cleared it): a rollback takes it.
  bool made_place() const { return made_place_; }

  // Takes back this install. Uncommitted: what this run made at the place
  // goes (through the claim's handle), and what it replaced comes back.
  // Committed (the run failed later): as RollBack of several. Returns what
  // stays, in the failure's words; empty when everything went. Once rolled
  // back, nothing more happens.
  std::string RollBack();
  // The same for several installs of one run, last first: each uncommitted
  // one as above, the committed ones in one VersionRemoval of what this run
  // made. With `source` (a package source that touches no disk), that
  // source takes each committed version out, and its record goes after it
  // unless the source fails. Never fails.
  static RolledBack RollBack(std::vector<VersionInstall>& installs,
                             const VersionRemoval::SourceRemoval& source = {});

 private:
  enum class State { kOpen, kCommitted, kDone };

  VersionInstall(ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                 models::Component component, std::string qualified, std::string path,
                 const Options& options);

  static bool Failed(const Err& e) { return e != nullptr; }
  template <class T>
  static bool Failed(const Result<T>& r) {
    return !r.has_value();
  }

  void Claim();
  // The registry records the version and its files are at their place.
  bool InstalledNow() const;
  // The uncommitted rollback: what stays, in the failure's words.
  std::string TakeBackPlaced();
  static void TakeBackCommitted(const std::vector<VersionInstall*>& committed,
                                const VersionRemoval::SourceRemoval& source, RolledBack& result);
  std::string LeftByRemoval(const VersionRemovalResult& outcome) const;
  void TidyParents() const;

  ConfigManagerInterface* cm_;
  fileops::InstallLayout layout_;
  models::Component component_;
  std::string qualified_, path_;
  Options options_;
  Answer answer_ = Answer::kRefused;
  Err why_;
  std::optional<fileops::PlaceClaim> claim_;
  fileops::InstallDir dir_;
  State state_ = State::kDone;
  bool made_place_ = false;     // what stands at the place is this run's
  bool writer_failed_ = false;  // what stands there is a failed writer's
  std::optional<std::string> replaced_link_;
};

// The registry as the installs judge what is installed. The directories
// inside `layout` that hold versions `registry` records (of the components
// whose keys `components` names, of every one when it is empty) are swept
// first (SweepStoppedRemovals: a tree a stopped removal left aside goes back
// while its version is recorded); then each of those records whose place
// holds nothing is left out of the copy returned. Records without a path,
// and the other components' records, stay as they are.
ComponentsConfig PresentVersions(ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                                 ComponentsConfig registry,
                                 const std::vector<std::string>& components = {});

}  // namespace orvo::config
