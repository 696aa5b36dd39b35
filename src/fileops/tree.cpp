#include "fileops/tree.h"

#include <dirent.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>

#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/filesystem.h"
#include "fileops/lock.h"
#include "fileops/proofs.h"
#include "fileops/rows.h"
#include "logging/outside.h"

namespace orvo::fileops {

using logging::Outside;

const Err ErrLinkLeadsNowhere = errors::Sentinel("the symbolic link leads nowhere");

namespace {

// Whether the kernel has openat2 (Linux 5.6); told by the first call.
std::atomic<int> g_have_openat2{-1};

// Opens the directory `name` of the directory `dirfd` for use as the
// directory of *at calls, never through a link: openat2 with
// RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS where the kernel has it, else openat
// with O_NOFOLLOW. A link (or anything but a directory) at `name` fails with
// ELOOP or ENOTDIR. Returns the descriptor or -1 with errno.
int OpenDirNoFollow(int dirfd, const char* name) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (g_have_openat2.load(std::memory_order_relaxed) != 0) {
    struct open_how how {};
    how.flags = kFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
      if (fd >= 0) {
        g_have_openat2.store(1, std::memory_order_relaxed);
        return static_cast<int>(fd);
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      // A kernel without it (or a filter that forbids it): openat from now on.
      if (errno != ENOSYS && errno != EPERM) return -1;
      break;
    }
    g_have_openat2.store(0, std::memory_order_relaxed);
  }
  int fd;
  do {
    fd = ::openat(dirfd, name, kFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string LinkTarget(int dirfd, const std::string& name) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(dirfd, name.c_str(), buf, sizeof buf);
  if (n < 0) return "?";
  return std::string(buf, static_cast<size_t>(n));
}

// Why a link found at `name` of `at` is not followed: null when the tree
// follows it (`follow`) and the row MayFollowLinkAt admits it (`root_owner`
// owns the tree's root).
Err RefuseLink(const Dir& at, const std::string& name, const struct stat& link, bool follow,
               const std::string& root, uid_t root_owner) {
  const std::string path = at.PathOf(name);
  const std::string target = LinkTarget(at.fd(), name);
  const std::string what = fmt::format("{} is a symbolic link to {}, owned by uid {}",
                                       Outside{path}, Outside{target}, link.st_uid);
  if (!follow) return errors::New(fmt::format("{}, and no link is followed there", what));
  Verdict may = MayFollowLinkAt(at, link, root_owner);
  if (may.holds()) return nullptr;
  if (may.could_not_look()) return may.Why();
  return errors::New(fmt::format(
      "{}: {}, so someone else could have made or changed it, and no such link is followed "
      "inside {}; remove it, or put the directory it leads to in its place",
      what, may.Text(), Outside{root}));
}

// One step of a walk: the directory `name` of `at`, made when missing and
// `create`; a link is refused or, where the tree follows users' links and
// MayFollowLink admits it, followed once.
Result<DirChain::Level> Step(const Dir& at, const std::string& name, bool create, mode_t mode,
                             bool follow, const std::string& root, uid_t root_owner) {
  const std::string path = at.PathOf(name);
  bool made = false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = OpenDirNoFollow(at.fd(), name.c_str());
    if (fd >= 0) return DirChain::Level{Dir(File(fd, path), path), name, made, false};
    const int e = errno;
    if (e == ENOENT) {
      if (!create) return errors::Fail(PathError("open", path, ENOENT));
      if (::mkdirat(at.fd(), name.c_str(), mode) == 0) {
        made = true;
        continue;
      }
      if (errno == EEXIST) continue;
      return errors::Fail(PathError("mkdir", path, errno));
    }
    if (e != ELOOP && e != ENOTDIR && e != EXDEV) return errors::Fail(PathError("open", path, e));
    struct stat st {};
    if (::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: look again
      return errors::Fail(PathError("lstat", path, errno));
    }
    if (S_ISDIR(st.st_mode)) continue;  // a directory again: open it
    if (!S_ISLNK(st.st_mode)) {
      return errors::Fail(errors::New(fmt::format("{} is not a directory", Outside{path})));
    }
    if (Err why = RefuseLink(at, name, st, follow, root, root_owner)) return errors::Fail(why);
    // The link is the user's: followed once, wherever it leads.
    int through;
    do {
      through = ::openat(at.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (through < 0 && errno == EINTR);
    if (through < 0) {
      const int why = errno;
      std::string text = fmt::format(
          "{} is a symbolic link to {}, which cannot be opened as a directory: {}; put back (or "
          "mount) the directory it leads to, or remove the link",
          Outside{path}, Outside{LinkTarget(at.fd(), name)}, errors::Text(errors::FromErrno(why)));
      if (why != ENOENT) return errors::Fail(errors::New(std::move(text)));
      return errors::Fail(errors::WithCause(std::move(text), ErrLinkLeadsNowhere));
    }
    return DirChain::Level{Dir(File(through, path), path), name, made, true};
  }
  return errors::Fail(PathError("open", path, ELOOP));
}

// The path components of `path` below `top`; empty for `top` itself.
std::vector<std::string> PartsBelow(const std::string& top, const std::string& path) {
  if (path == top) return {};
  const std::string rel = top == "." ? path : path.substr(top == "/" ? 1 : top.size() + 1);
  return base::Split(rel, "/");
}

}  // namespace

// ---- Dir ----

std::string Dir::PathOf(std::string_view name) const { return base::JoinPath(path_, name); }

Result<struct stat> Dir::StatSelf() const {
  struct stat st {};
  if (::fstat(fd(), &st) != 0) return errors::Fail(PathError("stat", path_, errno));
  return st;
}

Result<struct stat> Dir::Stat(std::string_view name) const {
  struct stat st {};
  const std::string n(name);
  if (::fstatat(fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errors::Fail(PathError("lstat", PathOf(name), errno));
  }
  return st;
}

Result<Dir> Dir::Open(std::string_view name) const {
  auto level = Step(*this, std::string(name), false, 0, false, path_, ::geteuid());
  if (!level) return errors::Fail(level.error());
  return std::move(level->dir);
}

Result<Dir> Dir::OpenOrMake(std::string_view name, mode_t mode, bool* made) const {
  auto level = Step(*this, std::string(name), true, mode, false, path_, ::geteuid());
  if (!level) return errors::Fail(level.error());
  if (made) *made = level->made;
  return std::move(level->dir);
}

Result<File> Dir::Reopen(int flags) const {
  int fd;
  do {
    fd = ::openat(this->fd(), ".", flags | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(PathError("open", path_, errno));
  return File(fd, path_);
}

Err Dir::Chmod(mode_t mode) const {
  if (::chmod(fmt::format("/proc/self/fd/{}", fd()).c_str(), mode) == 0) return nullptr;
  if (errno != ENOENT) return PathError("chmod", path_, errno);
  // Without /proc: through a descriptor opened for reading.
  auto f = Reopen(O_RDONLY);
  if (!f) return f.error();
  if (::fchmod(f->fd(), mode) != 0) return PathError("chmod", path_, errno);
  return nullptr;
}

Result<File> Dir::Create(std::string_view name, mode_t mode, int flags) const {
  const std::string n(name);
  int fd;
  do {
    fd = ::openat(this->fd(), n.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(PathError("open", PathOf(name), errno));
  return File(fd, PathOf(name));
}

Result<File> Dir::CreateOrTruncate(std::string_view name, mode_t mode) const {
  auto made = Create(name, mode);
  if (made || !errors::IsErrno(made.error(), EEXIST)) return made;
  const std::string n(name);
  // O_NONBLOCK: a FIFO there must not hold the open; it is refused below.
  int fd;
  do {
    fd = ::openat(this->fd(), n.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(PathError("open", PathOf(name), errno));
  File f(fd, PathOf(name));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errors::Fail(PathError("stat", PathOf(name), errno));
  if (!S_ISREG(st.st_mode)) {
    return errors::Fail(
        errors::New(fmt::format("{} is not a regular file", Outside{PathOf(name)})));
  }
  if (::ftruncate(fd, 0) != 0) return errors::Fail(PathError("truncate", PathOf(name), errno));
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

Err Dir::Rename(std::string_view from, const Dir& to, std::string_view to_name,
                unsigned flags) const {
  const std::string a(from), b(to_name);
  if (::renameat2(fd(), a.c_str(), to.fd(), b.c_str(), flags) == 0) return nullptr;
  int e = errno;
  // A file system that cannot promise "no replace" in the rename itself:
  // a plain rename once nothing is there.
  struct stat st {};
  if (e == EINVAL && flags == RENAME_NOREPLACE) {
    if (::fstatat(to.fd(), b.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e = EEXIST;
    } else if (errno == ENOENT) {
      if (::renameat(fd(), a.c_str(), to.fd(), b.c_str()) == 0) return nullptr;
      e = errno;
    }
  }
  return PathError("rename", PathOf(from) + " " + to.PathOf(to_name), e);
}

Err Dir::Symlink(const std::string& target, std::string_view name) const {
  const std::string n(name);
  for (;;) {
    if (::symlinkat(target.c_str(), fd(), n.c_str()) == 0) return nullptr;
    if (errno != EINTR) return PathError("symlink", target + " " + PathOf(name), errno);
  }
}

Err Dir::Unlink(std::string_view name) const {
  const std::string n(name);
  if (::unlinkat(fd(), n.c_str(), 0) != 0) return PathError("remove", PathOf(name), errno);
  return nullptr;
}

Err Dir::RemoveDir(std::string_view name) const {
  const std::string n(name);
  if (::unlinkat(fd(), n.c_str(), AT_REMOVEDIR) != 0) {
    return PathError("remove", PathOf(name), errno);
  }
  return nullptr;
}

Err Dir::RemoveTree(std::string_view name) const {
  return RemoveEntryBelow(fd(), path_, std::string(name));
}

Result<std::vector<DirEntry>> Dir::List() const {
  auto f = Reopen(O_RDONLY);
  if (!f) return errors::Fail(f.error());
  DIR* d = ::fdopendir(f->fd());
  if (!d) return errors::Fail(PathError("readdirent", path_, errno));
  f->Release();
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n == "." || n == "..") continue;
    DirEntry de;
    de.name = std::move(n);
    struct stat st {};
    if (::fstatat(::dirfd(d), de.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      de.type = st.st_mode & S_IFMT;
    }
    out.push_back(std::move(de));
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  if (e) return errors::Fail(PathError("readdirent", path_, e));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool Dir::Holds(std::string_view name, const Dir& held) const {
  auto self = held.StatSelf();
  return self && NameLeadsTo(fd(), std::string(name), *self);
}

bool Dir::IsSame(const Dir& other) const {
  auto a = StatSelf();
  auto b = other.StatSelf();
  return a && b && SameFile(*a, *b);
}

// ---- DirChain ----

DirChain::DirChain(Dir root) { levels_.push_back(Level{std::move(root), "", false, false}); }

void DirChain::RemoveEmpty(bool only_made) const {
  for (size_t i = levels_.size(); i-- > 1;) {
    const Level& level = levels_[i];
    if (level.via_link || (only_made && !level.made)) return;
    const Dir& above = levels_[i - 1].dir;
    // Only the directory this chain holds, and only while it is empty
    // (rmdir refuses one that is not).
    if (!above.Holds(level.name, level.dir)) return;
    if (::unlinkat(above.fd(), level.name.c_str(), AT_REMOVEDIR) != 0) return;
  }
}

Err DirChain::RemoveLast() const {
  if (levels_.size() < 2) {
    return errors::New(fmt::format("refusing to remove {}: it is the directory worked in",
                                   Outside{Last().Path()}));
  }
  const Level& last = levels_.back();
  return levels_[levels_.size() - 2].dir.RemoveTree(last.name);
}

// ---- Tree ----

struct Tree::Held {
  std::mutex mu;
  File root;
};

Tree::Tree(std::string root, bool follow_users_links)
    : root_(root.empty() ? "" : base::CleanPath(root)),
      follow_users_links_(follow_users_links),
      held_(std::make_shared<Held>()) {}

Tree Tree::HeldAt(const Dir& held) {
  Tree tree(held.Path());
  const int fd = held.is_open() ? ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0) : -1;
  if (fd >= 0) tree.held_->root = File(fd, held.Path());
  return tree;
}

bool Tree::Contains(std::string_view path) const {
  if (root_.empty()) return false;
  const std::string clean = base::CleanPath(path);
  return clean != root_ && base::IsWithin(root_, clean);
}

Result<Dir> Tree::HeldRoot(bool create, mode_t mode) const {
  if (root_.empty() || !held_) {
    return errors::Fail(errors::New("no directory to work in was given"));
  }
  std::lock_guard lock(held_->mu);
  if (!held_->root.is_open()) {
    // By its path, links and all: the root is what the configuration names.
    auto opened = File::Open(root_, O_PATH | O_DIRECTORY);
    if (!opened && create && errors::IsNotExist(opened.error())) {
      if (Err e = MkdirAll(root_, mode)) return errors::Fail(e);
      opened = File::Open(root_, O_PATH | O_DIRECTORY);
    }
    if (!opened) return errors::Fail(opened.error());
    held_->root = std::move(*opened);
  }
  const int fd = ::fcntl(held_->root.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(PathError("dup", root_, errno));
  return Dir(File(fd, root_), root_);
}

Result<DirChain> Tree::Walk(std::string_view dir, bool create, mode_t mode) const {
  const std::string clean = base::CleanPath(dir);
  if (root_.empty()) return errors::Fail(errors::New("no directory to work in was given"));
  if (!base::IsWithin(root_, clean)) {
    return errors::Fail(
        errors::New(fmt::format("{} does not lie inside {}", Outside{clean}, Outside{root_})));
  }
  auto root = HeldRoot(create, mode);
  if (!root) return errors::Fail(root.error());
  // The root's owner may have made the links below it that are followed;
  // a root that cannot be looked at lends nobody that trust.
  auto root_st = root->StatSelf();
  const uid_t root_owner = root_st ? root_st->st_uid : ::geteuid();
  DirChain chain(std::move(*root));
  for (const auto& part : PartsBelow(root_, clean)) {
    auto next = Step(chain.Last(), part, create, mode, follow_users_links_, root_, root_owner);
    if (!next) return errors::Fail(next.error());
    chain.Push(std::move(*next));
  }
  return chain;
}

Result<Dir> Tree::OpenDir(std::string_view dir, bool create, mode_t mode) const {
  auto chain = Walk(dir, create, mode);
  if (!chain) return errors::Fail(chain.error());
  return std::move(*chain).TakeLast();
}

Err Tree::RemoveAll(std::string_view path) const {
  const std::string clean = base::CleanPath(path);
  if (!Contains(clean)) {
    return errors::New(fmt::format("refusing to remove {}: it does not lie inside {}",
                                   Outside{clean}, Outside{root_}));
  }
  auto parent = Walk(base::DirName(clean));
  if (!parent) {
    // Nothing there: nothing below it to remove either.
    if (errors::IsNotExist(parent.error())) return nullptr;
    return errors::WithCause(fmt::format("refusing to remove {}: {}; nothing was removed",
                                         Outside{clean}, errors::Text(parent.error())),
                             parent.error());
  }
  return parent->Last().RemoveTree(base::BaseName(clean));
}

void Tree::RemoveEmptyParents(std::string_view path) const {
  const std::string clean = base::CleanPath(path);
  if (!Contains(clean)) return;
  auto chain = Walk(base::DirName(clean));
  if (chain) chain->RemoveEmpty();
}

// ---- Place ----

Place Place::InDirectoryOf(std::string path) {
  if (path.empty()) return Place{};
  std::string clean = base::CleanPath(path);
  return Place{Tree(base::DirName(clean)), std::move(clean)};
}

Place Place::In(const Dir& dir, std::string_view name) {
  return Place{Tree::HeldAt(dir), dir.PathOf(name)};
}

std::string Place::Name() const { return base::BaseName(path); }

Result<DirChain> Place::WalkToParent(bool create, mode_t mode) const {
  return tree.Walk(base::DirName(base::CleanPath(path)), create, mode);
}

Result<DirChain> Place::WalkToSelf(bool create, mode_t mode, bool* made) const {
  const std::string clean = base::CleanPath(path);
  if (!tree.Contains(clean)) {
    return errors::Fail(errors::New(
        fmt::format("{} does not lie inside {}", Outside{clean}, Outside{tree.Root()})));
  }
  auto chain = tree.Walk(clean, create, mode);
  if (!chain) return chain;
  if (made) *made = chain->Levels().back().made;
  return chain;
}

// ---- InstallDir ----

InstallDir::InstallDir(std::shared_ptr<const DirChain> chain, std::string name)
    : chain_(std::move(chain)), name_(std::move(name)) {
  path_ = chain_ ? chain_->Last().PathOf(name_) : name_;
}

InstallDir InstallDir::InDirectoryOf(std::string path) {
  InstallDir dir;
  dir.path_ = base::CleanPath(path);
  dir.name_ = base::BaseName(dir.path_);
  return dir;
}

Result<Dir> InstallDir::Holder() const { return HolderMadeIf(false); }

Result<Dir> InstallDir::HolderMadeIf(bool create) const {
  if (chain_) {
    const Dir& last = chain_->Last();
    const int fd = ::fcntl(last.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errors::Fail(PathError("dup", last.Path(), errno));
    return Dir(File(fd, last.Path()), last.Path());
  }
  const std::string parent = base::DirName(path_);
  return Tree(parent).OpenDir(parent, create);
}

Result<Dir> InstallDir::Make(bool* made) const {
  auto holder = HolderMadeIf(true);
  if (!holder) return holder;
  return holder->OpenOrMake(name_, 0755, made);
}

Result<Dir> InstallDir::Open() const {
  auto holder = Holder();
  if (!holder) return holder;
  return holder->Open(name_);
}

Place InstallDir::AsPlace() const {
  if (chain_) return Place::In(chain_->Last(), name_);
  return Place::InDirectoryOf(path_);
}

// ---- InstallLayout ----

Place InstallLayout::At(std::string path) const { return Place{*this, std::move(path)}; }

Err InstallLayout::CheckVersionDirShape(std::string_view path, std::string_view component,
                                        std::string_view channel, std::string_view version) {
  auto parts = base::Split(base::CleanPath(path), "/");
  const std::string_view want[] = {component, channel, version};
  bool shaped = parts.size() >= 3;
  for (size_t i = 0; shaped && i < 3; ++i) {
    shaped = !want[i].empty() && parts[parts.size() - 3 + i] == want[i];
  }
  if (!shaped) {
    return errors::New(fmt::format(
        "refusing to remove {}: the recorded path of {}@{} of {} does not end in {}/{}/{}",
        base::Quote(path), Outside{channel}, Outside{version}, Outside{component},
        Outside{component}, Outside{channel}, Outside{version}));
  }
  return nullptr;
}

Err InstallLayout::CheckVersionDir(std::string_view path, std::string_view component,
                                   std::string_view channel, std::string_view version) const {
  if (Err e = CheckVersionDirShape(path, component, channel, version)) return e;
  const std::string clean = base::CleanPath(path);
  if (!base::IsAbs(clean) || !Contains(clean)) {
    return errors::New(fmt::format(
        "refusing to remove {}: it is not inside the component installation directory {}",
        base::Quote(path), base::Quote(Root())));
  }
  return nullptr;
}

}  // namespace orvo::fileops
