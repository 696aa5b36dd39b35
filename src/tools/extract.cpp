#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <optional>

#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/interrupt.h"
#include "fileops/proofs.h"
#include "fileops/staging.h"
#include "fileops/temporary.h"
#include "logging/outside.h"
#include "tools/archive_api.h"
#include "tools/decompress.h"
#include "tools/tools.h"

namespace orvo::tools {

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { libarchive::ReadFree(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

Err ArchiveError(archive* a) {
  const char* s = libarchive::ErrorString(a);
  int e = libarchive::Errno(a);
  if (s && *s) return errors::New(s);
  if (e > 0) return errors::FromErrno(e);
  return errors::New("unknown archive error");
}

// A sparse file that ends in a hole (or is all hole) brings no data for its
// end: the file still gets the entry's size, the rest as a hole.
Err ExtendToSize(fileops::File& f, la_int64_t size) {
  if (size <= 0) return nullptr;
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return errors::FromErrno(errno);
  if (st.st_size < size && ::ftruncate(f.fd(), size) != 0) return errors::FromErrno(errno);
  return nullptr;
}

// Bounds what an extraction writes. With an announced size (the size the
// server said the package unpacks to) the sizes the regular-file entries
// announce may add up to that; a sparse entry counts with its full size, and
// the check comes before anything of it is written. Without one (0: a local
// file, a server that gave none) the data is written only while the space
// this user may use on the file system it lands on stays above a floor: 1%
// of that file system or 64 MiB, whichever is smaller, so a package larger
// than the disk stops before the disk is full rather than with it full.
class UnpackedSizeBound {
 public:
  UnpackedSizeBound(int64_t limit, std::string target)
      : limit_(limit), target_(std::move(target)) {}

  Err Add(archive_entry* entry) {
    if (limit_ <= 0 || libarchive::EntryFiletype(entry) != AE_IFREG) return nullptr;
    la_int64_t size = libarchive::EntrySize(entry);
    if (size <= 0) return nullptr;
    if (size > limit_ - total_) {
      const char* name = libarchive::EntryPathname(entry);
      return errors::New(fmt::format(
          "the archive's entries add up to more than the announced decompressed size of {} "
          "bytes (at {})",
          limit_, base::Quote(name ? name : "")));
    }
    total_ += size;
    return nullptr;
  }

  // Before `bytes` of the entry `name` are written to `fd`.
  Err Reserve(int fd, size_t bytes, std::string_view name) {
    if (limit_ > 0) return nullptr;
    // A write can touch one block more than its length spans.
    const uint64_t charge = bytes + block_;
    if (charge > headroom_ || since_look_ >= kLookEvery) {
      if (Err e = LookAtFreeSpace(fd)) return e;
    }
    if (charge > headroom_) {
      return errors::New(
          fmt::format("not enough disk space for {}: the file system holding {} has {} free for "
                      "this user, and extraction stops before that falls below {} (1% of the file "
                      "system or 64 MiB, whichever is smaller); free some space and try again",
                      base::Quote(name), target_, Size(available_), Size(floor_)));
    }
    headroom_ -= charge;
    since_look_ += charge;
    return nullptr;
  }

 private:
  // Others write to the same file system meanwhile: the free space is looked
  // at again after this much was written.
  static constexpr uint64_t kLookEvery = 8 << 20;
  static constexpr uint64_t kMaxFloor = 64 << 20;

  Err LookAtFreeSpace(int fd) {
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) != 0)
      return errors::Wrap(
          errors::FromErrno(errno),
          fmt::format("cannot read the free space of the file system holding {}", target_));
    const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    available_ = static_cast<uint64_t>(fs.f_bavail) * unit;
    floor_ = std::min<uint64_t>(static_cast<uint64_t>(fs.f_blocks) * unit / 100, kMaxFloor);
    headroom_ = available_ > floor_ ? available_ - floor_ : 0;
    block_ = unit;
    since_look_ = 0;
    return nullptr;
  }

  static std::string Size(uint64_t bytes) {
    if (bytes < (1 << 20)) return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
  }

  int64_t limit_;
  int64_t total_ = 0;
  std::string target_;
  uint64_t available_ = 0, floor_ = 0, headroom_ = 0, block_ = 0, since_look_ = 0;
};

// Writes `len` bytes at `offset` of `fd`, retrying short writes and EINTR.
Err WriteAt(int fd, const char* data, size_t len, off_t offset) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, data, len, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::FromErrno(errno);
    }
    data += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return nullptr;
}

// Writes the current entry's data into `f` (opened empty), each stretch at
// its offset in the file: the gaps a sparse entry leaves between stretches
// stay holes, so a file that is mostly hole takes only the space of its
// data. The file then gets the entry's full size.
Err WriteEntryData(archive* a, fileops::File& f, archive_entry* entry, UnpackedSizeBound& bound) {
  const char* name = libarchive::EntryPathname(entry);
  for (;;) {
    const void* block = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    int r = libarchive::ReadDataBlock(a, &block, &len, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return ArchiveError(a);
    if (len == 0) continue;
    if (Err e = bound.Reserve(f.fd(), len, name ? name : "")) return e;
    if (Err e = WriteAt(f.fd(), static_cast<const char*>(block), len, offset)) return e;
  }
  return ExtendToSize(f, libarchive::EntrySize(entry));
}

// Once the tar stream's end marker is read, the compressed stream is read
// on to its own end, so that the check of its last part (a gzip member's
// CRC-32 and length, bzip2's stream CRC) runs: an archive damaged there
// fails instead of installing.
Err FinishStream(DecompressedStream& stream) { return stream.ReadToEnd(); }

Err WriteEntry(archive* a, const fileops::Dir& parent, const std::string& name, mode_t perm,
               archive_entry* entry, UnpackedSizeBound& bound) {
  auto f = parent.CreateOrTruncate(name, perm);
  if (!f) return errors::Wrap(f.error(), "failed to create file");
  Err e = WriteEntryData(a, *f, entry, bound);
  if (e) {
    // The write has failed already; that failure is the one reported.
    (void)f->Close();
    return errors::Wrap(e, "failed to write file");
  }
  if (Err closed = f->Close()) return errors::Wrap(closed, "failed to write file");
  return nullptr;
}

// The directories of one tree below its root, each opened through the one
// above it and never through a link, kept while entries go on arriving in
// the same directory (an archive lists a directory's entries together).
class Cursor {
 public:
  explicit Cursor(const fileops::Dir& root) : root_(root) {}

  // The directory `parts` below the root; with `create`, the missing ones
  // are made with `mode` on the way.
  Result<const fileops::Dir*> Reach(const std::vector<std::string>& parts, bool create,
                                    mode_t mode) {
    size_t keep = 0;
    while (keep < held_.size() && keep < parts.size() && held_[keep].name == parts[keep]) ++keep;
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(keep), held_.end());
    for (size_t i = keep; i < parts.size(); ++i) {
      const fileops::Dir& at = i == 0 ? root_ : held_[i - 1].dir;
      auto next = create ? at.OpenOrMake(parts[i], mode) : at.Open(parts[i]);
      if (!next) return errors::Fail(next.error());
      held_.push_back({parts[i], std::move(*next)});
    }
    return parts.empty() ? &root_ : &held_.back().dir;
  }

 private:
  struct Held {
    std::string name;
    fileops::Dir dir;
  };
  const fileops::Dir& root_;
  std::vector<Held> held_;
};

std::vector<std::string> PathParts(std::string_view p) {
  std::vector<std::string> out;
  for (auto& part : base::Split(p, "/")) {
    if (!part.empty() && part != ".") out.push_back(std::move(part));
  }
  return out;
}

// The components of `dest` below `target` (both clean, `dest` inside).
std::vector<std::string> PartsBelow(const std::string& target, const std::string& dest) {
  const std::string top = base::CleanPath(target);
  if (dest == top) return {};
  return PathParts(top == "/" ? dest.substr(1) : dest.substr(top.size() + 1));
}

Result<std::vector<std::string>> ExtractEntries(archive* a, DecompressedStream& stream,
                                                const fileops::Dir& target_dir,
                                                UnpackedSizeBound& bound) {
  const std::string& target = target_dir.Path();
  Cursor cursor(target_dir);
  std::vector<std::string> written;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = libarchive::ReadNextHeader(a, &entry);
    if (r == ARCHIVE_EOF) {
      if (Err e = FinishStream(stream)) return errors::Fail(e);
      return written;
    }
    if (r < ARCHIVE_WARN) return errors::Fail(errors::Wrap(ArchiveError(a), "tar reading error"));
    const char* raw_name = libarchive::EntryPathname(entry);
    if (!raw_name) {
      return errors::Fail(errors::Wrap(errors::New("entry without a name"), "tar reading error"));
    }
    if (Err e = bound.Add(entry)) return errors::Fail(e);
    std::string name = raw_name;
    mode_t type = libarchive::EntryFiletype(entry);
    bool is_hardlink = libarchive::EntryHardlink(entry) != nullptr;
    if (is_hardlink || (type != AE_IFREG && type != AE_IFDIR)) continue;  // links, devices, pipes

    // An absolute name is placed inside the target (the lexical join keeps the
    // base); a name that climbs out with ".." is refused.
    std::optional<std::string> dest = base::JoinPath(target, name);
    const bool is_target = *dest == base::CleanPath(target);
    // "./" (what `tar -C dir -c .` writes first) names the target itself:
    // nothing to create. Only a file there, or a name leaving it, is refused.
    if (is_target && type == AE_IFDIR) continue;
    if (!base::IsWithin(target, *dest) || is_target) {
      return errors::Fail(errors::New(
          fmt::format("illegal file path in archive: {} lies outside the target directory",
                      base::Quote(name))));
    }
    // Every directory on the way is opened through the one above it, never
    // through a link (one planted in the tree cannot redirect a write), and
    // the entry itself is created in the directory that holds it.
    std::vector<std::string> parts = PartsBelow(target, *dest);
    const std::string leaf = type == AE_IFDIR ? "" : parts.back();
    if (type != AE_IFDIR) parts.pop_back();
    auto parent = cursor.Reach(parts, /*create=*/true, 0755);
    if (!parent) return errors::Fail(errors::Wrap(parent.error(), "failed to create directory"));
    if (type == AE_IFDIR) continue;
    // Only the permission bits; set-id and sticky bits are dropped.
    mode_t perm = libarchive::EntryPerm(entry) & 0777;
    if (Err e = WriteEntry(a, **parent, leaf, perm, entry, bound)) return errors::Fail(e);
    if (!base::HasPrefix(base::BaseName(*dest), "._")) written.push_back(*dest);
  }
}

// An archive opened for reading, or the stage that failed. The tar reader
// takes its bytes from the decompressed stream (declared before it, so it
// goes after it).
struct OpenedArchive {
  fileops::File file;
  std::unique_ptr<DecompressedStream> stream;
  ArchivePtr archive;
};
enum class OpenStage { kOpen, kCompression, kTar };
struct OpenFailure {
  OpenStage stage;
  Err cause;
};

// Hands libarchive the next decompressed bytes; a failure becomes the
// archive's error text.
la_ssize_t ReadDecompressed(archive* a, void* client, const void** buffer) {
  auto next = static_cast<DecompressedStream*>(client)->Next();
  if (!next) {
    libarchive::SetError(a, EIO, errors::Text(next.error()).c_str());
    return ARCHIVE_FATAL;
  }
  *buffer = next->data();
  return static_cast<la_ssize_t>(next->size());
}

std::expected<OpenedArchive, OpenFailure> OpenArchive(const std::string& archive_path) {
  auto file = fileops::File::Open(archive_path, O_RDONLY);
  if (!file) return std::unexpected(OpenFailure{OpenStage::kOpen, file.error()});
  // Only gzip or bzip2: a plain tar or anything else is refused here.
  auto stream = DecompressedStream::Open(file->fd(), archive_path);
  if (!stream) return std::unexpected(OpenFailure{OpenStage::kCompression, stream.error()});
  if (Err e = libarchive::Load()) return std::unexpected(OpenFailure{OpenStage::kCompression, e});
  ArchivePtr a(libarchive::ReadNew());
  if (!a)
    return std::unexpected(OpenFailure{OpenStage::kCompression, errors::New("out of memory")});
  libarchive::SupportFormatTar(a.get());
  libarchive::SupportFormatEmpty(a.get());
  // Opening already reads the first tar header; the compression was read
  // above, so a failure here is the tar stream's.
  if (libarchive::ReadOpen(a.get(), stream->get(), ReadDecompressed) != ARCHIVE_OK)
    return std::unexpected(OpenFailure{OpenStage::kTar, ArchiveError(a.get())});
  return OpenedArchive{std::move(*file), std::move(*stream), std::move(a)};
}

}  // namespace

Result<std::vector<std::string>> RealToolsOperations::ExtractTarball(
    const std::string& archive_path, const std::string& target_dir,
    int64_t announced_unpacked_bytes) {
  // A target given by its path (a download directory): held by that path.
  auto target = fileops::Tree(target_dir).OpenDir(target_dir, /*create=*/true);
  if (!target) {
    return errors::Fail(errors::Wrap(errors::Wrap(target.error(), "failed to create directory"),
                                     "gzip extraction failed"));
  }
  return ExtractTarballInto(archive_path, *target, announced_unpacked_bytes);
}

Result<std::vector<std::string>> ExtractTarballInto(const std::string& archive_path,
                                                    const fileops::Dir& target,
                                                    int64_t announced_unpacked_bytes) {
  auto opened = OpenArchive(archive_path);
  if (!opened) {
    switch (opened.error().stage) {
      case OpenStage::kOpen:
        return errors::Fail(
            errors::New(fmt::format("unable to open tarball path {}", archive_path)));
      case OpenStage::kCompression:
        return errors::Fail(errors::Wrap(opened.error().cause, "failed to create gzip reader"));
      case OpenStage::kTar:
        return errors::Fail(errors::Wrap(errors::Wrap(opened.error().cause, "tar reading error"),
                                         "gzip extraction failed"));
    }
  }
  UnpackedSizeBound bound(announced_unpacked_bytes, target.Path());
  auto written = ExtractEntries(opened->archive.get(), *opened->stream, target, bound);
  if (!written) return errors::Fail(errors::Wrap(written.error(), "gzip extraction failed"));
  return written;
}

// ---- component packages ----

namespace {

constexpr int kMaxLinkHops = 40;

// The file-creation mask, read without changing it (umask(2) would, for a
// moment, for every thread).
mode_t CurrentUmask() {
  auto status = fileops::ReadFile("/proc/self/status");
  if (status) {
    for (const auto& line : base::Split(*status, "\n")) {
      if (!base::HasPrefix(line, "Umask:")) continue;
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
  }
  return 022;
}

// Walks `rel` below the directory held by `root`, following the symbolic
// links that the archive already made there, and returns the real location
// as components below `root`. Nothing when the walk leaves `root` at any
// step (an absolute link target, ".." above `root`), meets ".." after a
// name that does not exist yet, or links nest too deep. A path that goes
// out and comes back in is refused too: it would point elsewhere once the
// tree is moved into place. Every look goes through `root`'s handle.
std::optional<std::vector<std::string>> ResolveBelow(const fileops::Dir& root,
                                                     std::string_view rel) {
  std::vector<std::string> cur;
  std::vector<std::string> todo = PathParts(rel);
  std::reverse(todo.begin(), todo.end());  // a stack: next component last
  bool on_disk = true;                     // cur exists below root so far
  int hops = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      // Above a name that does not exist yet, ".." would mean something else
      // once a later entry puts a link there.
      if (cur.empty() || !on_disk) return std::nullopt;
      cur.pop_back();
      continue;
    }
    cur.push_back(std::move(c));
    if (!on_disk) continue;
    const std::string at = base::Join(cur, "/");
    struct stat st;
    if (::fstatat(root.fd(), at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      on_disk = false;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++hops > kMaxLinkHops) return std::nullopt;
    char buf[4096];
    ssize_t n = ::readlinkat(root.fd(), at.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] == '/') return std::nullopt;
    cur.pop_back();
    std::vector<std::string> spliced = PathParts(std::string_view(buf, static_cast<size_t>(n)));
    for (auto it = spliced.rbegin(); it != spliced.rend(); ++it) todo.push_back(std::move(*it));
  }
  return cur;
}

// Moves the staged tree held by `from` into the existing directory held by
// `to`, entry by entry, each named through the handles of the directories
// that hold it: new names are renamed in, directories merge, regular files
// replace regular files, a link already at a name stays as it is.
Err MergeInto(const fileops::Dir& from, const fileops::Dir& to) {
  auto entries = from.List();
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    auto ss = from.Stat(e.name);
    if (!ss) return ss.error();
    auto ds = to.Stat(e.name);
    if (!ds) {
      if (!errors::IsNotExist(ds.error())) return ds.error();
      if (Err err = from.Rename(e.name, to, e.name, RENAME_NOREPLACE)) return err;
      continue;
    }
    if (S_ISLNK(ds->st_mode)) continue;
    if (S_ISDIR(ds->st_mode) && S_ISDIR(ss->st_mode)) {
      auto src = from.Open(e.name);
      if (!src) return src.error();
      auto dst = to.Open(e.name);
      if (!dst) return dst.error();
      if (Err err = MergeInto(*src, *dst)) return err;
      continue;
    }
    if (S_ISREG(ds->st_mode) && !S_ISDIR(ss->st_mode)) {
      // A file that is already there keeps its permissions; only its
      // contents change.
      if (S_ISREG(ss->st_mode) &&
          ::fchmodat(from.fd(), e.name.c_str(), ds->st_mode & 0777, 0) != 0) {
        return fileops::PathError("chmod", from.PathOf(e.name), errno);
      }
      if (Err err = from.Rename(e.name, to, e.name)) return err;
      continue;
    }
    return errors::New(fmt::format("create {}: {}", logging::Outside{to.PathOf(e.name)},
                                   errors::Text(errors::FromErrno(EEXIST))));
  }
  return nullptr;
}

// Places the entries of a component package below the staging directory,
// every one through the handle of the directory that holds it. Names keep
// their first element here; whether it is stripped is decided at the end,
// once it is known that every entry shared it.
class PackagePlacer {
 public:
  PackagePlacer(const fileops::Dir& staging, std::string dest)
      : staging_(staging), dest_(std::move(dest)), in_staging_(staging) {}

  Err Place(archive* a, archive_entry* entry, UnpackedSizeBound& bound) {
    const char* raw = libarchive::EntryPathname(entry);
    if (!raw) return nullptr;
    // Absolute names are placed inside the tree, as a lexical join does.
    // Their first segment is empty, so they share no top directory: "/pkg/x"
    // lands at <dest>/pkg/x.
    std::string name = base::CleanPath(raw);
    if (name == "/" || name == "." || base::HasPrefix(name, "..")) return nullptr;

    std::string first = name.substr(0, name.find('/'));
    if (!top_) {
      top_ = first;
    } else if (!shared_broken_ && first != *top_) {
      shared_broken_ = true;
    }
    if (first.empty()) shared_broken_ = true;
    bool under_top = !shared_broken_ && name.size() > top_->size();
    std::string rel = under_top ? name.substr(top_->size() + 1) : name;
    // Named in errors: the entry's name is the package's own.
    const std::string place = base::JoinPath(dest_, rel);
    const logging::Outside shown{place};
    // The install root always exists, as the destination would.
    if (under_top && !top_dir_.is_open()) {
      auto made = staging_.OpenOrMake(*top_, 0755);
      if (!made) return errors::Wrap(made.error(), "create dest dir");
      top_dir_ = std::move(*made);
      in_top_.emplace(top_dir_);
    }
    // The root the entry must stay inside: while every entry so far shares
    // the top directory, the top directory (it becomes the install root).
    const fileops::Dir& root = under_top ? top_dir_ : staging_;
    Cursor& cursor = under_top ? *in_top_ : in_staging_;

    mode_t type = libarchive::EntryFiletype(entry);
    bool is_hardlink = libarchive::EntryHardlink(entry) != nullptr;
    if (is_hardlink || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) return nullptr;
    mode_t perm = libarchive::EntryPerm(entry) & 0777;

    if (type == AE_IFDIR) {
      auto real = ResolveBelow(root, rel);
      if (!real) return nullptr;
      // The owner keeps read, write and search on every directory, so that
      // what was placed can always be removed again.
      auto made = cursor.Reach(*real, /*create=*/true, perm | 0700);
      if (!made) return errors::Wrap(made.error(), fmt::format("mkdir {}", shown));
      return nullptr;
    }
    auto parent = ResolveBelow(root, base::DirName(rel) == "." ? "" : base::DirName(rel));
    if (!parent) return nullptr;
    const std::string leaf = base::BaseName(rel);

    if (type == AE_IFLNK) {
      const char* target = libarchive::EntrySymlink(entry);
      if (!target || !*target || target[0] == '/') return nullptr;
      // Without the directory that would hold it the link cannot be made:
      // that fails the extraction rather than dropping the link unnoticed.
      auto holder = cursor.Reach(*parent, /*create=*/false, 0);
      if (!holder) {
        const bool missing = errors::IsNotExist(holder.error());
        const bool other = !missing && holder.error()->Unwrap() != nullptr;
        Err why = other ? holder.error() : errors::FromErrno(missing ? ENOENT : ENOTDIR);
        return errors::Wrap(why, fmt::format("symlink {}", shown));
      }
      std::vector<std::string> through = *parent;
      for (auto& p : PathParts(target)) through.push_back(std::move(p));
      if (!ResolveBelow(root, base::Join(through, "/"))) return nullptr;
      if (Err e = (*holder)->Symlink(target, leaf)) {
        if (errors::IsErrno(e, EEXIST)) return nullptr;
        return errors::Wrap(e, fmt::format("symlink {}", shown));
      }
      return nullptr;
    }
    auto holder = cursor.Reach(*parent, /*create=*/true, 0755);
    if (!holder) return errors::Wrap(holder.error(), fmt::format("mkdir for file {}", shown));
    auto f = (*holder)->CreateOrTruncate(leaf, perm);
    if (!f) return errors::Wrap(f.error(), fmt::format("create {}", shown));
    Err e = WriteEntryData(a, *f, entry, bound);
    if (e) return errors::Wrap(e, fmt::format("write {}", shown));
    if (Err closed = f->Close()) return errors::Wrap(closed, fmt::format("write {}", shown));
    return nullptr;
  }

  // Whether the staged tree that becomes the install root is the shared
  // top directory (every entry lay in it and it is a real directory), else
  // the staging directory itself.
  bool RootIsTop() const {
    if (!top_ || shared_broken_) return false;
    auto st = staging_.Stat(*top_);
    return st && S_ISDIR(st->st_mode);
  }
  const std::string& Top() const { return *top_; }

 private:
  const fileops::Dir& staging_;
  std::string dest_;
  std::optional<std::string> top_;
  bool shared_broken_ = false;
  fileops::Dir top_dir_;
  Cursor in_staging_;
  std::optional<Cursor> in_top_;
};

// The staged tree moved into place as `name` of `holder`: a new place is
// taken only while nothing stands there; an empty directory there is
// replaced and anything else merged with. Returns whether the place was
// new.
Result<bool> PlaceStaged(const fileops::Dir& from, const std::string& from_name,
                         const fileops::Dir& holder, const std::string& name, bool dest_existed) {
  if (!dest_existed) {
    Err e = from.Rename(from_name, holder, name, RENAME_NOREPLACE);
    if (!e) return true;
    if (!errors::IsErrno(e, EEXIST) && !errors::IsErrno(e, ENOTEMPTY)) {
      return errors::Fail(errors::Wrap(e, "create dest dir"));
    }
  }
  // An existing directory: an empty one is replaced, anything else merged.
  Err e = from.Rename(from_name, holder, name);
  if (!e) return false;
  if (!errors::IsErrno(e, ENOTEMPTY) && !errors::IsErrno(e, EEXIST)) {
    return errors::Fail(errors::Wrap(e, "create dest dir"));
  }
  auto src = from.Open(from_name);
  if (!src) return errors::Fail(src.error());
  auto dst = holder.Open(name);
  if (!dst) return errors::Fail(errors::Wrap(dst.error(), "create dest dir"));
  if (Err merged = MergeInto(*src, *dst)) return errors::Fail(merged);
  return false;
}

}  // namespace

Result<PackageExtraction> ExtractComponentPackage(const std::string& archive_path,
                                                  const fileops::Place& dest,
                                                  int64_t max_unpacked_bytes) {
  // The directory that holds the destination, reached by handle from the
  // installation directory and held: staging, placement and any clean-up
  // go through it.
  auto chain = dest.WalkToParent(/*create=*/true);
  if (!chain) return errors::Fail(errors::Wrap(chain.error(), "create dest dir"));
  return ExtractComponentPackageAt(archive_path, dest, *chain, max_unpacked_bytes);
}

Result<PackageExtraction> ExtractComponentPackageAt(const std::string& archive_path,
                                                    const fileops::Place& dest,
                                                    const fileops::DirChain& chain,
                                                    int64_t max_unpacked_bytes) {
  const std::string dest_path = base::CleanPath(dest.path);
  const std::string name = base::BaseName(dest_path);
  const fileops::Dir& holder = chain.Last();
  auto existing = holder.Stat(name);
  bool dest_existed = existing.has_value();
  if (dest_existed && !S_ISDIR(existing->st_mode)) {
    return errors::Fail(
        errors::Wrap(fileops::PathError("mkdir", dest_path, ENOTDIR), "create dest dir"));
  }
  // A staging directory that a killed run left beside the destination goes
  // first; this one carries the process id, so a later run can do the same.
  fileops::RemoveStaleStagingAt(holder, ".orvo-extract-");
  auto made = fileops::MakeStagingDirAt(holder, ".orvo-extract-");
  if (!made) return errors::Fail(errors::Wrap(made.error(), "create dest dir"));
  // Removed on every way out but its rename into place.
  fileops::Temporary staged = std::move(*made);
  auto staging_handle = holder.Open(staged.Name());
  if (!staging_handle) return errors::Fail(errors::Wrap(staging_handle.error(), "create dest dir"));
  const fileops::Dir& staging = *staging_handle;

  auto opened = OpenArchive(archive_path);
  if (!opened) {
    switch (opened.error().stage) {
      case OpenStage::kOpen:
        return errors::Fail(errors::Wrap(opened.error().cause, "open archive"));
      case OpenStage::kCompression:
        return errors::Fail(errors::Wrap(opened.error().cause, "read gzip"));
      case OpenStage::kTar:
        return errors::Fail(errors::Wrap(opened.error().cause, "read tar entry"));
    }
  }
  PackagePlacer placer(staging, dest_path);
  UnpackedSizeBound bound(max_unpacked_bytes, dest_path);
  archive* a = opened->archive.get();
  // An interrupt stops the unpacking before the next entry; the staging
  // directory goes with the failure, and nothing reaches the destination.
  const fileops::Context work = fileops::WorkContext();
  for (;;) {
    if (Err e = work.Error()) return errors::Fail(e);
    archive_entry* entry = nullptr;
    int r = libarchive::ReadNextHeader(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return errors::Fail(errors::Wrap(ArchiveError(a), "read tar entry"));
    if (Err e = bound.Add(entry)) return errors::Fail(e);
    if (Err e = placer.Place(a, entry, bound)) return errors::Fail(e);
  }
  if (Err e = FinishStream(*opened->stream)) return errors::Fail(e);

  // The install root: the shared top directory, else the staging directory
  // itself (moved from the holder, where it lies).
  const bool top = placer.RootIsTop();
  const fileops::Dir& from = top ? staging : holder;
  const std::string from_name = top ? placer.Top() : staged.Name();
  if (auto root = top ? staging.Open(from_name) : holder.Open(from_name)) {
    if (auto f = root->Reopen(O_RDONLY)) (void)::fchmod(f->fd(), 0755 & ~CurrentUmask());
  }
  auto placed = PlaceStaged(from, from_name, holder, name, dest_existed);
  if (!placed) return errors::Fail(placed.error());
  if (!top) staged.Keep();  // the staging directory is the version now
  PackageExtraction result{.created_dest = *placed};
  // The place must still be where the installation directory leads: a
  // directory on the way that became a link meanwhile sent nothing
  // elsewhere (every step went by handle), but the version would not be
  // found at its path. What this extraction placed goes again, through the
  // handle it was placed by.
  auto now = dest.WalkToParent(/*create=*/false);
  Err moved = now ? nullptr : now.error();
  if (now && !now->Last().IsSame(holder)) {
    moved = errors::New(fmt::format("{} is no longer the directory the extraction started in",
                                    logging::Outside{holder.Path()}));
  }
  if (moved) {
    std::string undone;
    if (result.created_dest) {
      Err removed = holder.RemoveTree(name);
      undone = removed ? fmt::format("; the files it had placed could not be removed: {}",
                                     errors::Text(removed))
                       : "; the files it had placed were removed";
    }
    return errors::Fail(errors::WithCause(
        fmt::format("create dest dir: {}{}", errors::Text(moved), undone), moved));
  }
  return result;
}

}  // namespace orvo::tools
