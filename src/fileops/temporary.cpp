#include "fileops/temporary.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/strfmt.h"

namespace orvo::fileops {

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

Temporary::Temporary(Dir holder, std::string name, HeldLock made, Kind kind)
    : holder_(std::move(holder)), name_(std::move(name)), lock_(std::move(made)), kind_(kind) {
  path_ = holder_.PathOf(name_);
}

Temporary::Temporary(Dir holder, std::string name, File made, Kind kind)
    : holder_(std::move(holder)), name_(std::move(name)), own_(std::move(made)), kind_(kind) {
  path_ = holder_.PathOf(name_);
}

Result<Temporary> Temporary::Adopt(Dir holder, std::string name, int fd, Kind kind) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errors::Fail(PathError("dup", holder.PathOf(name), errno));
  File made(own, holder.PathOf(name));
  return Temporary(std::move(holder), std::move(name), std::move(made), kind);
}

Result<Temporary> Temporary::AdoptLink(const Dir& holder, std::string name) {
  auto own = holder.Reopen(O_PATH);
  if (!own) return errors::Fail(own.error());
  int fd;
  do {
    fd = ::openat(holder.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(PathError("open", holder.PathOf(name), errno));
  File made(fd, holder.PathOf(name));
  return Temporary(Dir(std::move(*own), holder.Path()), std::move(name), std::move(made),
                   Kind::kFile);
}

Temporary& Temporary::operator=(Temporary&& other) noexcept {
  if (this != &other) {
    (void)Remove();
    holder_ = std::move(other.holder_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    lock_ = std::move(other.lock_);
    own_ = std::move(other.own_);
    kind_ = other.kind_;
  }
  return *this;
}

void Temporary::LetGo() {
  lock_.Release();
  (void)own_.Close();
  holder_ = Dir();
}

void Temporary::Keep() { LetGo(); }

Err Temporary::Remove() {
  if (!held()) return nullptr;
  Err err;
  // Held (and locked) while it goes, so that a sweep cannot take it for a
  // stopped run's meanwhile.
  if (StillNamed(Made(), holder_.fd(), name_))
    err = kind_ == Kind::kDir ? holder_.RemoveTree(name_) : holder_.Unlink(name_);
  LetGo();
  return err;
}

Result<Temporary> CreateTmpBeside(const Place& dest, File* write) {
  auto dir = dest.WalkToParent(/*create=*/true);
  if (!dir)
    return errors::Fail(errors::Wrap(dir.error(), "failed to create destination directory"));
  Dir holder = std::move(*dir).TakeLast();
  const std::string name = dest.Name() + ".tmp";
  const std::string path = holder.PathOf(name);
  int fd;
  do {
    fd = ::openat(holder.fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return errors::Fail(
        errors::Wrap(PathError("open", path, errno), "failed to create temporary file"));
  // The name is fixed, so a file may already stand there: it is emptied
  // only when it is a regular file of this user's, never one someone else
  // left in a directory both may write.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    const int err = errno;
    ::close(fd);
    if (st.st_mode == 0)
      return errors::Fail(
          errors::Wrap(PathError("stat", path, err), "failed to create temporary file"));
    return errors::Fail(errors::New(fmt::format(
        "failed to create temporary file: {} is already there and is not a regular file of this "
        "user's; remove it and try again",
        base::Quote(path))));
  }
  // Only a leftover with bytes in it is emptied: on ext4 a truncate to
  // zero makes the file's data flush at its last close, which would hold
  // up the removal of a fresh download's temporary.
  if (st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return errors::Fail(
        errors::Wrap(PathError("truncate", path, err), "failed to create temporary file"));
  }
  *write = File(fd, path);
  auto held = Temporary::Adopt(std::move(holder), name, fd, Temporary::Kind::kFile);
  if (!held) {
    (void)write->Close();
    return errors::Fail(errors::Wrap(held.error(), "failed to create temporary file"));
  }
  return held;
}

}  // namespace orvo::fileops
