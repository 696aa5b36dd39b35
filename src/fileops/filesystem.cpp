/*
 * Carries out file operations on the real system behind an interface whose implementation can be
 * swapped for the whole process. Code that asks DefaultFS gets the current override if there is
 * one, otherwise a single shared real instance. Plain path operations go straight to system calls
 * and turn errno into an error naming the operation and path, while the tree-based ones work
 * through a Tree. Temporary names draw on a per-thread number sequence, and mount points are found
 * by matching a mount id against the kernel's table.
 */
#include "fileops/filesystem.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/dir.h"
#include "fileops/file.h"

namespace orvo::fileops {

namespace {

// Null means no override. The pointer is not owned here, so whoever installs a file system must
// keep it alive while it is installed.
std::atomic<FileSystem*> g_file_system_override{nullptr};

}  // namespace

Err RealFileSystem::Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
  return nullptr;
}

Result<std::string> RealFileSystem::EvalSymlinks(const std::string& path) {
  char buf[PATH_MAX];
  // realpath needs room for PATH_MAX bytes and fails unless every component exists, so this cannot
  // resolve a path that is yet to be created.
  if (!::realpath(path.c_str(), buf)) return errors::Fail(PathError("lstat", path, errno));
  return std::string(buf);
}

Result<std::string> RealFileSystem::Executable() {
  // The path the program was started by, resolved, names the file the
  // kernel's /proc/self/exe names, and it costs a few plain look-ups where
  // the first look-up in /proc of a new process costs tens of microseconds:
  // every start asks. A start by a path that no longer resolves to a file
  // (through a closed descriptor, say) asks the kernel.
  if (auto started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); started && *started) {
    auto real = EvalSymlinks(started);
    if (real) {
      // Any failure here, or a result that is not a regular file, is dropped and falls through to
      // the kernel's link.
      if (auto info = StatPath(*real); info && info->IsRegular()) return real;
    }
  }
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return errors::Fail(PathError("readlink", "/proc/self/exe", errno));
  // readlink writes no terminating zero; its return value is the only record of the length.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<FileInfo> RealFileSystem::Lstat(const std::string& path) { return LstatPath(path); }

Err RealFileSystem::MkdirAll(const std::string& path, mode_t mode) {
  return fileops::MkdirAll(path, mode);
}

Result<std::string> RealFileSystem::MkdirTemp(const std::string& dir, const std::string& pattern) {
  std::string prefix = pattern, suffix;
  // The last star marks where the number goes: "a*b*c" gives prefix "a*b" and suffix "c". Without
  // a star the number is appended to the pattern.
  if (auto star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  std::string base_dir = dir.empty() ? "/tmp" : dir;
  std::string made;
  const int fd = MakeUnderFreshName(
      [&] {
        return base::JoinPath(
            base_dir, prefix + std::to_string(static_cast<uint32_t>(RandomNameNumber())) + suffix);
      },
      [](const std::string& p) {
        if (::mkdir(p.c_str(), 0700) != 0) return -1;
        // The descriptor serves as the success value for the name-picking helper, and O_NOFOLLOW
        // makes the open fail if the name has become a symlink. It is closed below because callers
        // receive only the path.
        return ::open(p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      },
      &made);
  if (fd < 0) return errors::Fail(PathError("mkdirtemp", made, errno));
  ::close(fd);
  return made;
}

Result<File> RealFileSystem::Open(const std::string& path) { return File::Open(path, O_RDONLY); }

Result<std::string> RealFileSystem::ReadAll(Reader& r) { return ReadAllFrom(r); }

Result<std::vector<DirEntry>> RealFileSystem::ReadDir(const std::string& path) {
  // O_DIRECTORY makes a path that is not a directory fail at the open, before any listing starts.
  auto dir = File::Open(path, O_RDONLY | O_DIRECTORY);
  if (!dir) return errors::Fail(dir.error());
  return ListDir(dir->fd(), path);
}

// Tries the path as a file, then as an empty directory, without a stat beforehand. When both fail,
// rmdir's error wins unless it is ENOTDIR, which says only that the path is no directory. For a
// non-empty directory, unlink gives EISDIR and rmdir gives ENOTEMPTY, so ENOTEMPTY is reported.
Err RealFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return nullptr;
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return nullptr;
  if (errno != ENOTDIR) e = errno;
  return PathError("remove", path, e);
}

Err RealFileSystem::UnlinkIn(const Dir& dir, const std::string& name) {
  // The flag value 0 means a directory is refused, unlike in Remove.
  if (::unlinkat(dir.fd(), name.c_str(), 0) == 0) return nullptr;
  return PathError("remove", dir.PathOf(name), errno);
}

Err RealFileSystem::RemoveAll(const std::string& path) {
  // An empty path succeeds without touching anything; it must return before the path is cleaned
  // and checked.
  if (path.empty()) return nullptr;
  const std::string clean = base::CleanPath(path);
  if (clean == "." || clean == ".." || clean == "/" || base::HasSuffix(clean, "/..")) {
    return PathError("RemoveAll", path, EINVAL);
  }
  // The directory that holds it by its path, links and all; below it
  // nothing is reached through a link.
  return Tree(base::DirName(clean)).RemoveAll(clean);
}

Err RealFileSystem::RemoveAllIn(const Tree& tree, const std::string& path) {
  return tree.RemoveAll(path);
}

Err RealFileSystem::MkdirAllBeneath(const std::string& root, const std::string& path, mode_t mode) {
  auto made = Tree(root).Walk(path, /*create=*/true, mode);
  return made ? nullptr : made.error();
}

Err RealFileSystem::RenameBeneath(const std::string& from_root, const std::string& from,
                                  const std::string& to_root, const std::string& to) {
  const Tree from_tree(from_root), to_tree(to_root);
  if (!from_tree.Contains(from) || !to_tree.Contains(to)) {
    return PathError("rename", from + " " + to, EINVAL);
  }
  auto from_dir = from_tree.OpenDir(base::DirName(base::CleanPath(from)));
  if (!from_dir) return from_dir.error();
  auto to_dir = to_tree.OpenDir(base::DirName(base::CleanPath(to)));
  if (!to_dir) return to_dir.error();
  // The rename acts on the two opened parent directories rather than on full paths.
  // RENAME_NOREPLACE makes an existing target fail with EEXIST, whereas plain Rename replaces an
  // existing file.
  return from_dir->Rename(base::BaseName(from), *to_dir, base::BaseName(to), RENAME_NOREPLACE);
}

Err RealFileSystem::Rename(const std::string& old_path, const std::string& new_path) {
  if (::rename(old_path.c_str(), new_path.c_str()) != 0) {
    return PathError("rename", old_path + " " + new_path, errno);
  }
  return nullptr;
}

Result<FileInfo> RealFileSystem::Stat(const std::string& path) { return StatPath(path); }

Err RealFileSystem::Symlink(const std::string& target, const std::string& link_path) {
  for (;;) {
    if (::symlink(target.c_str(), link_path.c_str()) == 0) return nullptr;
    // Only an interrupted call is retried; an existing link_path is reported as an error.
    if (errno != EINTR) return PathError("symlink", target + " " + link_path, errno);
  }
}

Result<std::string> RealFileSystem::UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return errors::Fail(errors::New("$HOME is not defined"));
  return std::string(home);
}

FileSystem& DefaultFS() {
  // Never destroyed: background threads may still use it while the process
  // ends.
  static RealFileSystem* real = new RealFileSystem();
  // The override is read on every call, so a reference kept from an earlier call does not follow
  // later changes.
  if (FileSystem* o = g_file_system_override.load()) return *o;
  return *real;
}

// Installs fs for every thread, not just the calling one, and remembers what it displaced. Nested
// scopes must end in reverse order: with A outside B, ending B puts A back and ending A restores
// what preceded it. A null fs brings the real file system back for the scope.
ScopedDefaultFS::ScopedDefaultFS(FileSystem* fs) : previous_(g_file_system_override.exchange(fs)) {}
ScopedDefaultFS::~ScopedDefaultFS() { g_file_system_override.store(previous_); }

uint64_t RandomNameNumber() {
  // splitmix64: a full-period sequence from one 64-bit seed, so a run that
  // names one temporary file pays one getrandom and a few multiplications.
  thread_local uint64_t state = [] {
    uint64_t seed = 0;
    // GRND_NONBLOCK fails instead of waiting when the kernel's random pool is not ready, so early
    // in boot the clock supplies the seed.
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      // Nanoseconds stay below 2^30, so the shifted seconds never overlap them: 5 s and 7 ns give
      // 5 * 2^30 + 7.
      seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30);
    }
    // The process id separates processes that read the same clock value.
    return seed ^ (static_cast<uint64_t>(::getpid()) << 32);
  }();
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::string MountPointOf(const std::string& path) {
  struct statx sx {};
  // The flags value 0 follows symlinks, so a link yields the mount of its target. The mask is
  // checked because a successful statx may still leave the mount id unfilled.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) {
    return "";
  }
  auto table = ReadFile("/proc/self/mountinfo");
  if (!table) return "";
  // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the mount's
  // id first, its mount point fifth, with space, tab, newline and backslash
  // written as octal escapes.
  for (const auto& line : base::Split(*table, "\n")) {
    const auto fields = base::Split(line, " ");
    // Lines too short to hold a mount point are skipped before fields[4] is read.
    if (fields.size() < 5 || fields[0] != std::to_string(sx.stx_mnt_id)) continue;
    const std::string& escaped = fields[4];
    std::string point;
    for (size_t i = 0; i < escaped.size(); ++i) {
      const std::string_view rest = std::string_view(escaped).substr(i);
      if (rest.size() >= 4 && rest[0] == '\\' &&
          std::all_of(rest.begin() + 1, rest.begin() + 4,
                      [](char c) { return c >= '0' && c <= '7'; })) {
        // Three octal digits make one byte: "\040" gives 0 + 4 * 8 + 0 = 32, a space.
        point.push_back(
            static_cast<char>(((rest[1] - '0') << 6) | ((rest[2] - '0') << 3) | (rest[3] - '0')));
        // Skips the three digits; the loop's own increment steps past the backslash.
        i += 3;
        continue;
      }
      point.push_back(escaped[i]);
    }
    return point;
  }
  return "";
}

}  // namespace orvo::fileops
