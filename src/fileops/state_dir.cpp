/*
 * Turns the path of a state file or folder into a held directory descriptor plus the owner rules
 * that go with it, and does the replacing and appending through that descriptor. A path inside
 * $HOME is walked from a descriptor of the home, with links on the way judged by the home's owner;
 * one outside it is simply opened. A link at the file's own name is then followed hop by hop, each
 * target directory being opened before it is judged. The result carries both the uid that links
 * are judged against and the optional owner for new files, which the write functions pass on to
 * the atomic replace.
 */
#include "fileops/state_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/paths.h"
#include "fileops/proofs.h"
#include "fileops/replace.h"
#include "fileops/rows.h"
#include "logging/outside.h"

namespace orvo::fileops {

using logging::Outside;

namespace {

// $HOME, cleaned; empty when it is unset or empty.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home && *home ? base::CleanPath(home) : std::string();
}

// A link the row refuses, as the walk and the state file name it.
Err RefusedLink(const std::string& described, const Verdict& may) {
  // A look that failed is reported as its own error, because advice to remove the link would be
  // wrong when nothing is known about it.
  if (may.could_not_look()) return may.Error();
  return errors::New(fmt::format(
      "{}: {}, so it may lead where its owner could not write; remove it, or put the directory "
      "it leads to in its place",
      described, may.Text()));
}

// The home's rule for the links on the way down from it (the row
// MayFollowStateLinkAt, with the home's owner).
LinkPolicy HomeLinks(uid_t home_owner) {
  // The uid is captured by value, since the policy is called after this function has returned. A
  // null result lets the walk follow the link; an error ends it.
  return [home_owner](const LinkMet& met) -> Err {
    Verdict may = MayFollowStateLinkAt(met.at, met.link, met.leads_to, home_owner);
    if (may.holds()) return nullptr;
    return RefusedLink(met.Described(), may);
  };
}

Result<StateDir> ByPath(const std::string& dir, bool create, mode_t mode) {
  auto held = Dir::AtPath(dir);
  // Only a missing directory is made. Any other failure, such as a denied permission, is returned
  // as it came, and the second open picks up whatever stands there after the making.
  if (!held && create && errors::IsNotExist(held.error())) {
    if (Err e = MkdirAll(dir, mode)) return errors::Fail(e);
    held = Dir::AtPath(dir);
  }
  if (!held) return errors::Fail(held.error());
  auto st = held->StatSelf();
  if (!st) return errors::Fail(st.error());
  return StateDir{std::move(*held), st->st_uid, std::nullopt};
}

// A root opener that hands out copies of the handle `root` holds.
RootOpener HandOut(std::shared_ptr<Dir> root) {
  // The lambda shares ownership of the root, so the descriptor stays open as long as the opener
  // exists. Each call hands out a duplicate that can be closed without closing the root's. The
  // create flag and mode are ignored because the root is already open.
  return [root](bool, mode_t) -> Result<Dir> {
    const int fd = ::fcntl(root->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errors::Fail(PathError("dup", root->Path(), errno));
    return Dir(File(fd, root->Path()), root->Path());
  };
}

std::string LinkTargetAt(int dir_fd, const std::string& name) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf, sizeof buf);
  // An empty string stands for a failed read, and the caller refuses it as a target that names no
  // file. readlinkat adds no terminator, so the string is built from the returned length.
  if (n < 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::optional<Owner> OwnerToGive(const struct stat& home) {
  if (::geteuid() != 0 || home.st_uid == 0) return std::nullopt;
  return Owner{home.st_uid, home.st_gid};
}

Result<StateDir> OpenStateDir(const std::string& dir, bool create, GiveFolders which, mode_t mode) {
  const std::string clean = base::CleanPath(dir);
  const std::string home = HomeDir();
  // With HOME=/home/u, /home/u and /home/u/orvo/logs take the walk below, while /srv/state, a
  // relative path or an unset HOME goes by path and gets no owner to give to.
  if (home.empty() || !base::IsAbs(clean) || (clean != home && !base::IsWithin(home, clean))) {
    return ByPath(clean, create, mode);
  }
  // The home is what the environment names: held by its path, links and
  // all.
  auto held_home = ByPath(home, create, mode);
  if (!held_home) return errors::Fail(held_home.error());
  auto home_st = held_home->dir.StatSelf();
  if (!home_st) return errors::Fail(home_st.error());
  const uid_t owner = home_st->st_uid;
  const std::optional<Owner> give = OwnerToGive(*home_st);
  std::optional<GiveMade> give_made;
  if (give) {
    give_made = GiveMade{give->uid, give->gid};
    // With HOME=/home/u, /home/u/orvo/sdk sets `to` to 1 and /home/u/work sets it to 0. For kAll
    // the field keeps its default.
    if (which == GiveFolders::kToolHomeOnly) {
      const std::string tool_home = base::JoinPath(home, kToolHomeName);
      give_made->to = clean == tool_home || base::IsWithin(tool_home, clean) ? 1 : 0;
    }
  }
  // The home's handle is moved away here, so its owner and the owner to give to have to be read
  // before this.
  auto root = std::make_shared<Dir>(std::move(held_home->dir));
  Tree tree(
      home, HomeLinks(owner), HandOut(root), [give_made](const Dir&) { return give_made; },
      nullptr);
  auto opened = tree.OpenDir(clean, create, mode);
  if (!opened) return errors::Fail(opened.error());
  // The owner returned is the home's, not that of the directory just opened, so later link checks
  // keep judging by the home.
  return StateDir{std::move(*opened), owner, give};
}

Result<StateDir> OpenToolHomeFolder(const std::string& home, std::string_view rel, bool create,
                                    GiveFolders which) {
  const std::string tool_home = base::JoinPath(home, kToolHomeName);
  auto held = OpenStateDir(tool_home, create, which);
  if (!held) return errors::Fail(held.error());
  std::optional<GiveMade> give_made;
  // With kToolHomeOnly the call above has already dealt with the tool home itself, so the folders
  // made below it are given to nobody.
  if (held->give && which == GiveFolders::kAll) {
    give_made = GiveMade{held->give->uid, held->give->gid};
  }
  auto root = std::make_shared<Dir>(std::move(held->dir));
  // No link rule: every link below the tool home stops the walk.
  Tree tree(
      tool_home, nullptr, HandOut(root), [give_made](const Dir&) { return give_made; }, nullptr);
  auto opened = tree.OpenDir(base::JoinPath(tool_home, rel), create);
  if (!opened) return errors::Fail(opened.error());
  return StateDir{std::move(*opened), held->owner, held->give};
}

Result<StatePlace> OpenStatePlace(const std::string& path, bool create) {
  const std::string clean = base::CleanPath(path);
  auto at = OpenStateDir(base::DirName(clean), create);
  if (!at) return errors::Fail(at.error());
  StatePlace place{std::move(*at), base::BaseName(clean)};
  // The bound ends a cycle such as a -> b -> a, which would otherwise loop forever.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A name that cannot be looked at counts as no link: a missing file is a normal place to
    // create one, and other failures are left for the write to meet.
    if (::fstatat(place.at.dir.fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode)) {
      return place;
    }
    // A link at the name: the file it names is written, beside it, in the
    // directory that holds it, held.
    const std::string shown = place.Path();
    const std::string target = LinkTargetAt(place.at.dir.fd(), place.name);
    const std::string name = base::BaseName(base::CleanPath(target));
    if (target.empty() || !base::PathElementReason(name).empty()) {
      return errors::Fail(errors::New(fmt::format(
          "{} is a symbolic link to {}, which names no file", Outside{shown}, Outside{target})));
    }
    const std::string dir_part = base::DirName(target);
    int fd;
    do {
      // A relative target is resolved from the directory holding the link, as the kernel would do;
      // for an absolute one openat ignores that descriptor. For a link in /home/u/orvo to
      // ../dots/conf, dir_part is ../dots and the name conf. O_PATH needs no read permission on
      // the directory.
      fd = ::openat(place.at.dir.fd(), dir_part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errors::Fail(PathError("open", dir_part, errno));
    const std::string dir_path = base::IsAbs(target)
                                     ? base::CleanPath(dir_part)
                                     : base::JoinPath(place.at.dir.Path(), dir_part);
    Dir next(File(fd, dir_path), dir_path);
    auto next_st = next.StatSelf();
    if (!next_st) return errors::Fail(next_st.error());
    // `st` describes the link itself and `next_st` the directory actually opened. The owner is the
    // one the walk started with and is carried through each hop, so passing through someone else's
    // directory does not change whose links are accepted.
    Verdict may = MayFollowStateLinkAt(place.at.dir, st, &*next_st, place.at.owner);
    if (!may.holds()) {
      return errors::Fail(RefusedLink(fmt::format("{} is a symbolic link to {}, owned by uid {}",
                                                  Outside{shown}, Outside{target}, st.st_uid),
                                      may));
    }
    // Only a directory of the owner's gets what is made in it.
    std::optional<Owner> give = place.at.give;
    // If files are to go to uid 1000 and the link leads into a directory of uid 0, the owner is
    // dropped. It stays dropped on later hops, even if one returns to a directory of uid 1000.
    if (give && next_st->st_uid != give->uid) give.reset();
    place = StatePlace{StateDir{std::move(next), place.at.owner, give}, name};
  }
  return errors::Fail(
      errors::New(fmt::format("too many links on the way from {}", Outside{clean})));
}

void GiveMadeHere(const StateDir& at, int fd) {
  if (!at.give) return;
  struct stat st {};
  // Nothing is done when both ids already match; the right user with another group still leads to
  // the fchown.
  if (::fstat(fd, &st) != 0 || (st.st_uid == at.give->uid && st.st_gid == at.give->gid)) return;
  (void)::fchown(fd, at.give->uid, at.give->gid);
}

Err ReplaceStateFile(const StatePlace& place, std::string_view data, mode_t mode) {
  // Left at its defaults when there is nobody to give to, which is the same value
  // ReplaceOwnStateFileAt passes.
  ReplacedOwner owner;
  if (place.at.give) {
    owner.new_file = std::make_pair(place.at.give->uid, place.at.give->gid);
    owner.keep_old = true;
  }
  return ReplaceFileAt(place.at.dir.fd(), place.at.dir.Path(), place.name, data, mode, owner);
}

Err ReplaceStateFileAt(const std::string& path, std::string_view data, mode_t mode) {
  auto place = OpenStatePlace(path, /*create=*/true);
  if (!place) {
    // Any failure to reach the place is wrapped under this step, a refused link included; the
    // inner error tells which it was.
    return errors::NewFileOperationError("create directory", base::DirName(path), place.error());
  }
  return ReplaceStateFile(*place, data, mode);
}

Err ReplaceOwnStateFileAt(const std::string& path, std::string_view data, mode_t mode) {
  auto place = OpenStatePlace(path, /*create=*/true);
  if (!place) {
    return errors::NewFileOperationError("create directory", base::DirName(path), place.error());
  }
  // The empty owner argument bypasses `place->at.give`, even where OpenStatePlace has set it.
  return ReplaceFileAt(place->at.dir.fd(), place->at.dir.Path(), place->name, data, mode, {});
}

Result<File> OpenOwnAppendFile(const StateDir& at, const std::string& name, mode_t mode) {
  const std::string shown = at.dir.PathOf(name);
  int fd;
  do {
    // O_NONBLOCK makes the open of a FIFO without a reader fail instead of hanging, and O_NOFOLLOW
    // makes a link at the name fail. Without O_TRUNC, a file that the checks below refuse keeps
    // its content.
    fd = ::openat(at.dir.fd(), name.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(PathError("open", shown, errno));
  File f(fd, shown);
  struct stat st {};
  // The checks ask the open descriptor, so they hold for the file that will be written even if the
  // name is changed meanwhile.
  if (::fstat(f.fd(), &st) != 0) return errors::Fail(PathError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) {
    return errors::Fail(errors::New(fmt::format("{} is not a regular file", Outside{shown})));
  }
  if (!IsThisUsers(st)) {
    return errors::Fail(errors::New(
        fmt::format("{} belongs to {}, not this user", Outside{shown}, OwnerText(st.st_uid))));
  }
  // A count of 2 means that appending would also change a file known by another name. A count of
  // 0, when the name was removed after the open, is refused as well.
  if (st.st_nlink != 1) {
    return errors::Fail(errors::New(
        fmt::format("{} has {} links: another name leads to it", Outside{shown}, st.st_nlink)));
  }
  return f;
}

}  // namespace orvo::fileops
