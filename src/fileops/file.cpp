#include "fileops/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/paths.h"
#include "logging/outside.h"

namespace orvo::fileops {

Err PathError(std::string_view op, std::string_view path, int errnum) {
  Err cause = errors::FromErrno(errnum);
  // A path may hold names from outside: a package's entries, a server's
  // versions, a directory named in a file edited by hand.
  return errors::WithCause(fmt::format("{} {}: {}", op, logging::Outside{path}, cause->Message()),
                           cause);
}

File::File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // As in the destructor: a close that matters is called and checked.
    (void)Close();
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

// A file whose close matters (one written for keeps) is closed and checked by
// its writer; here the descriptor is only given back.
File::~File() { (void)Close(); }

Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(PathError("open", path, errno));
  return File(fd, path);
}

Result<size_t> File::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return errors::Fail(PathError("read", name_, errno));
  }
}

Err File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::write(fd_, data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return PathError("write", name_, errno);
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return nullptr;
}

Err File::WriteAtOnce(std::string_view data) {
  ssize_t r;
  do {
    r = ::write(fd_, data.data(), data.size());
  } while (r < 0 && errno == EINTR);
  if (r < 0) return PathError("write", name_, errno);
  if (static_cast<size_t>(r) != data.size()) return PathError("write", name_, EIO);
  return nullptr;
}

Err File::Sync() {
  if (::fsync(fd_) != 0) return PathError("sync", name_, errno);
  return nullptr;
}

Err File::Close() {
  if (fd_ < 0) return nullptr;
  int fd = fd_;
  fd_ = -1;
  // Retrying close after EINTR can close a descriptor another thread just
  // opened; Linux releases the descriptor either way.
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", name_, errno);
  return nullptr;
}

int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }

bool DirEntry::IsDir() const { return S_ISDIR(type); }
bool DirEntry::IsSymlink() const { return S_ISLNK(type); }
bool DirEntry::IsRegular() const { return S_ISREG(type); }

Result<std::string> ReadAllFrom(Reader& r) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return errors::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Reading a large file into fresh memory takes one page fault per page,
// which on a virtual machine with shadowed page tables costs far more than
// the copy. A large buffer asks for huge pages and has its pages mapped in
// one call. Both are hints: a kernel without them reads the same way.
void PrepareLargeBuffer(char* buf, size_t n) {
  constexpr size_t kLarge = size_t{64} << 10;  // pages mapped in one call
  constexpr size_t kHuge = size_t{4} << 20;    // huge pages asked for
  if (n < kLarge) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t begin = (reinterpret_cast<uintptr_t>(buf) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(buf) + n) & ~(page - 1);
  if (end <= begin) return;
  void* start = reinterpret_cast<void*>(begin);
  if (n >= kHuge) (void)::madvise(start, end - begin, MADV_HUGEPAGE);
  (void)::madvise(start, end - begin, MADV_POPULATE_WRITE);
}

// Reads a regular file of `size` bytes straight into a buffer of its size
// (one more byte tells the end): a large state file is not copied chunk by
// chunk into a growing string. `*grew` tells that the file held more.
Result<std::string> ReadSized(File& f, size_t size, bool* grew) {
  const size_t want = size + 1;
  std::string out;
  Err err;
  out.resize_and_overwrite(want, [&](char* buf, size_t n) -> size_t {
    PrepareLargeBuffer(buf, n);
    size_t got = 0;
    while (got < n) {
      auto r = f.Read(buf + got, n - got);
      if (!r) {
        err = r.error();
        return got;
      }
      if (*r == 0) break;
      got += *r;
    }
    return got;
  });
  if (err) return errors::Fail(err);
  *grew = out.size() == want;
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  auto f = File::Open(path, O_RDONLY);
  if (!f) return errors::Fail(f.error());
  struct stat st;
  if (::fstat(f->fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    return ReadAllFrom(*f);
  }
  bool grew = false;
  auto out = ReadSized(*f, static_cast<size_t>(st.st_size), &grew);
  if (!out || !grew) return out;
  // The file grew while it was read: the rest as it comes.
  auto rest = ReadAllFrom(*f);
  if (!rest) return errors::Fail(rest.error());
  *out += *rest;
  return out;
}

std::string ResolveLinks(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf);
    if (n < 0) return cur;
    std::string target(buf, static_cast<size_t>(n));
    cur =
        base::IsAbs(target) ? base::CleanPath(target) : base::JoinPath(base::DirName(cur), target);
  }
  return cur;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_size) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  auto f = File::Open(path, O_RDONLY | O_NONBLOCK);
  if (!f) return errors::Fail(f.error());
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return errors::Fail(PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return errors::Fail(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode))
    return errors::Fail(errors::New(fmt::format("{} is not a regular file", path)));
  auto too_large = [&] {
    return errors::New(fmt::format("{} is larger than {} MiB", path, max_size >> 20));
  };
  if (static_cast<uint64_t>(st.st_size) > max_size) return errors::Fail(too_large());
  bool grew = false;
  auto out = ReadSized(*f, static_cast<size_t>(st.st_size), &grew);
  if (!out || !grew) return out;
  // The file grew while it was read: the rest as it comes, up to the limit.
  // The buffer is taken from the heap, as this is rare: a 64 KiB frame would
  // put every read's callees on stack pages the process has not touched yet,
  // each one more page fault.
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return errors::Fail(n.error());
    if (*n == 0) return out;
    if (out->size() + *n > max_size) return errors::Fail(too_large());
    out->append(buf.data(), *n);
  }
}

Err WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto f = File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!f) return f.error();
  if (Err e = f->Write(data)) return e;
  return f->Close();
}

static FileInfo InfoFrom(const std::string& path, const struct stat& st) {
  FileInfo fi;
  fi.name = base::BaseName(path);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  fi.mod_time = base::Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  fi.uid = st.st_uid;
  return fi;
}

Result<FileInfo> StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errors::Fail(PathError("stat", path, errno));
  return InfoFrom(path, st);
}

Result<FileInfo> LstatPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errors::Fail(PathError("lstat", path, errno));
  return InfoFrom(path, st);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string OwnerText(uid_t owner) {
  std::string who = fmt::format("uid {}", owner);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(owner, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    who = fmt::format("{} ({})", logging::Outside{found->pw_name}, who);
  }
  return who;
}

Err MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return PathError("mkdir", path, ENOENT);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return PathError("mkdir", path, ENOTDIR);
  }
  // Create each missing element from the top down.
  std::string cur;
  size_t i = 0;
  if (path[0] == '/') {
    cur = "/";
    i = 1;
  }
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      if (!cur.empty() && cur.back() != '/') cur += '/';
      cur.append(path, i, j - i);
      if (::mkdir(cur.c_str(), mode) != 0) {
        int e = errno;
        if (e != EEXIST) return PathError("mkdir", cur, e);
        if (::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          return PathError("mkdir", cur, ENOTDIR);
        }
      }
    }
    i = j + 1;
  }
  return nullptr;
}

// How many fresh names the maker tries before it gives up (EEXIST).
constexpr int kFreshNameAttempts = 100;

int MakeUnderFreshName(const std::function<std::string()>& fresh_name,
                       const std::function<int(const std::string&)>& create, std::string* made) {
  for (int attempt = 0; attempt < kFreshNameAttempts; ++attempt) {
    *made = fresh_name();
    const int fd = create(*made);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace orvo::fileops
