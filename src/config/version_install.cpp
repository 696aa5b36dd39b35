#include "config/version_install.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/paths.h"
#include "config/version_removal.h"
#include "fileops/filesystem.h"
#include "fileops/interrupt.h"
#include "logging/outside.h"

namespace orvo::config {

namespace {

// Whether something stands at a recorded version's `path`. A look that
// fails for another reason than "nothing there" counts as something: only
// what is known to be gone is installed again.
bool VersionPresent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// A record without a place names nothing to look at, and counts as present.
bool PlacePresent(const std::string& path) { return path.empty() || VersionPresent(path); }

}  // namespace

VersionInstall::VersionInstall(ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                               models::Component component, std::string qualified, std::string path,
                               const Options& options)
    : cm_(&cm),
      layout_(layout),
      component_(std::move(component)),
      qualified_(std::move(qualified)),
      path_(std::move(path)),
      options_(options) {}

VersionInstall::VersionInstall(VersionInstall&& other) noexcept
    : cm_(other.cm_),
      layout_(std::move(other.layout_)),
      component_(std::move(other.component_)),
      qualified_(std::move(other.qualified_)),
      path_(std::move(other.path_)),
      options_(other.options_),
      answer_(other.answer_),
      why_(std::move(other.why_)),
      claim_(std::move(other.claim_)),
      dir_(std::move(other.dir_)),
      state_(other.state_),
      made_place_(other.made_place_),
      writer_failed_(other.writer_failed_),
      replaced_link_(std::move(other.replaced_link_)) {
  other.claim_.reset();
  other.state_ = State::kDone;
}

VersionInstall::~VersionInstall() {
  if (state_ == State::kOpen) (void)RollBack();
}

VersionInstall VersionInstall::Begin(ConfigManagerInterface& cm,
                                     const fileops::InstallLayout& layout,
                                     models::Component component, std::string qualified,
                                     std::string path, const Options& options) {
  VersionInstall install(cm, layout, std::move(component), std::move(qualified), std::move(path),
                         options);
  install.Claim();
  return install;
}

bool VersionInstall::InstalledNow() const {
  if (!cm_->IsComponentVersionInstalled(component_, qualified_)) return false;
  auto path = cm_->GetInstalledComponentPath(component_, qualified_);
  return !path || PlacePresent(*path);
}

void VersionInstall::Claim() {
  // First the sweep of what a stopped removal left beside the place: a
  // version still recorded goes back, so the look below sees it as it was.
  SweepStoppedRemovals(*cm_, layout_, base::DirName(base::CleanPath(path_)));
  if (options_.ask_registry && InstalledNow()) {
    // A run killed between its registry write and its marker's removal
    // left the marker: it goes now.
    fileops::RemoveStrayPlaceMarker(layout_, path_);
    answer_ = Answer::kInstalled;
    return;
  }
  // The registry is read again under the claim: another run of this
  // version may have finished since the look above, and its version stays.
  // A version recorded whose files are gone is installed again.
  fileops::ClaimOptions claim_options;
  if (options_.ask_registry) {
    claim_options.recorded = [this]() -> Result<bool> {
      auto registry = cm_->LoadComponentsConfig();
      if (!registry && !errors::IsNotExist(registry.error())) return errors::Fail(registry.error());
      return InstalledNow();
    };
  }
  claim_options.keep_what_stands = options_.at_place == AtPlace::kKeep;
  const fileops::Context wait = fileops::WorkContext();
  if (options_.wait) claim_options.wait = &wait;
  auto claim = fileops::ClaimPlace(layout_, path_, claim_options);
  if (!claim) {
    why_ = claim.error();
    if (errors::Is(why_, fileops::ErrPlaceRecorded)) {
      answer_ = Answer::kInstalled;
    } else if (errors::Is(why_, fileops::ErrPlaceBusy)) {
      answer_ = Answer::kBusy;
    } else {
      answer_ = Answer::kRefused;
      // Its channel folder and the component's folder go too when nothing
      // else is in them (the installation directory itself stays).
      if (!options_.only_made_parents) layout_.RemoveEmptyParents(path_);
    }
    return;
  }
  claim_.emplace(std::move(*claim));
  dir_ = fileops::InstallDir(claim_->Chain(), claim_->Name());
  made_place_ = !claim_->Stood();
  answer_ = Answer::kClaimed;
  state_ = State::kOpen;
}

Err VersionInstall::CheckStillReached() const {
  if (!claim_) return errors::New("the version's place is not claimed");
  return claim_->CheckStillReached(layout_);
}

Err VersionInstall::Check(const std::function<Err(const fileops::Dir& placed)>& check) const {
  auto placed = dir_.Open();
  if (!placed) return placed.error();
  return check(*placed);
}

Err VersionInstall::Commit(const std::vector<models::Dependency>& dependencies,
                           const std::string& source, bool record) {
  if (state_ != State::kOpen) return errors::New("the install is not open");
  // The version and the dependencies it declares go into one record, with
  // one write of the registry under its lock.
  if (record) {
    if (Err e = cm_->MarkComponentVersionInstalledWithDependencies(component_, qualified_, path_,
                                                                   dependencies, source)) {
      return e;
    }
  }
  state_ = State::kCommitted;
  claim_->Done();
  // What records nothing may have left nothing at its place (a download
  // handed on and removed): the directories above it go when empty.
  if (!claim_->Holder().Stat(claim_->Name())) TidyParents();
  return nullptr;
}

void VersionInstall::TidyParents() const {
  if (options_.only_made_parents) {
    if (claim_) claim_->RemoveEmptyParents(/*only_made=*/true);
    return;
  }
  layout_.RemoveEmptyParents(path_);
}

std::string VersionInstall::TakeBackPlaced() {
  std::string left;
  const fileops::Dir& holder = claim_->Holder();
  const std::string& name = claim_->Name();
  const logging::Outside shown{path_};
  if (made_place_ && holder.Stat(name)) {
    if (Err e = claim_->RemovePlaced()) {
      left = fmt::format("; what this install had made at {} could not be removed: {}", shown,
                         errors::Text(e));
    } else if (!writer_failed_) {
      left = fmt::format("; what this install had made at {} was removed", shown);
    }
  }
  // The link this run replaced is made again. Best effort: the failure
  // being rolled back is the one reported.
  if (replaced_link_ && !holder.Stat(name)) (void)holder.Symlink(*replaced_link_, name);
  claim_->Release();
  TidyParents();
  return left;
}

std::string VersionInstall::RollBack() {
  if (state_ == State::kOpen) {
    state_ = State::kDone;
    return TakeBackPlaced();
  }
  if (state_ != State::kCommitted) return "";
  std::vector<VersionInstall> one;
  one.push_back(std::move(*this));
  return RollBack(one).left;
}

VersionInstall::RolledBack VersionInstall::RollBack(std::vector<VersionInstall>& installs,
                                                    const VersionRemoval::SourceRemoval& source) {
  RolledBack result;
  std::vector<VersionInstall*> committed;
  for (auto it = installs.rbegin(); it != installs.rend(); ++it) {
    if (it->state_ == State::kOpen) {
      it->state_ = State::kDone;
      result.left += it->TakeBackPlaced();
      ++result.taken_back;
    } else if (it->state_ == State::kCommitted) {
      committed.push_back(&*it);
    }
  }
  if (!committed.empty()) TakeBackCommitted(committed, source, result);
  return result;
}

void VersionInstall::TakeBackCommitted(const std::vector<VersionInstall*>& committed,
                                       const VersionRemoval::SourceRemoval& source,
                                       RolledBack& result) {
  // Last first, in one removal. A place this run did not make stays, and
  // only its record goes; a source is handed every place.
  std::vector<VersionRemoval::Version> versions;
  for (const VersionInstall* i : committed) {
    versions.push_back({.component = i->component_,
                        .qualified = i->qualified_,
                        .path = source || i->made_place_ ? i->path_ : ""});
  }
  const auto removed =
      VersionRemoval::Run(*committed.front()->cm_, committed.front()->layout_, std::move(versions),
                          {.paths = VersionRemoval::Paths::kThisRuns, .source = source});
  if (removed.registry_error) {
    result.registry_error = removed.registry_error;
    result.left +=
        fmt::format("; the rollback could not update the registry, so it removed nothing: {}",
                    errors::Text(removed.registry_error));
  }
  for (size_t i = 0; i < committed.size(); ++i) {
    VersionInstall& install = *committed[i];
    install.state_ = State::kDone;
    if (removed.registry_error) continue;
    const VersionRemovalResult& outcome = removed.versions[i];
    result.versions.push_back(
        {install.component_.name, install.qualified_, outcome.removed, outcome.error});
    if (outcome.removed) ++result.taken_back;
    // A source's failures are its own to say.
    if (source) continue;
    if (outcome.error) result.left += install.LeftByRemoval(outcome);
    if (install.made_place_) install.TidyParents();
  }
}

std::string VersionInstall::LeftByRemoval(const VersionRemovalResult& outcome) const {
  const logging::Outside version{qualified_}, path{path_};
  const std::string& display = component_.public_display_name;
  if (outcome.removed) {
    return fmt::format(
        "; the rollback unregistered {} {}, but what it moved aside from {} could not be removed "
        "(the next uninstall or install there removes it): {}",
        display, version, path, errors::Text(outcome.error));
  }
  return fmt::format("; the rollback left {} {} installed at {}: {}", display, version, path,
                     errors::Text(outcome.error));
}

ComponentsConfig PresentVersions(ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                                 ComponentsConfig registry,
                                 const std::vector<std::string>& components) {
  auto in_scope = [&](const std::string& dir_name) {
    return components.empty() ||
           std::find(components.begin(), components.end(), dir_name) != components.end();
  };
  SweepRecordedDirectories(cm, layout, registry, components);
  for (auto& [dir_name, component] : registry.installed_components) {
    if (!component || !in_scope(dir_name)) continue;
    for (auto& [name, channel] : component->channels) {
      if (!channel) continue;
      std::erase_if(channel->versions, [](const auto& entry) {
        return entry.second && !PlacePresent(entry.second->path);
      });
    }
  }
  return registry;
}

}  // namespace orvo::config
