// Owned file descriptors and file information. Every descriptor opened here
// is close-on-exec, so nothing the tool opens leaks into its children.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "errors/errors.h"

namespace orvo::fileops {

// A failed system call on a path: "<op> <path>: <system text>" (for example
// "open /x: no such file or directory"); it unwraps to the errno value, so
// errors::IsNotExist and friends see through it.
Err PathError(std::string_view op, std::string_view path, int errnum);

// Something bytes can be read from until its end.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes; 0 means end of input.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A move-only owner of one open descriptor.
class File : public Reader {
 public:
  File() = default;
  explicit File(int fd, std::string name = "") : fd_(fd), name_(std::move(name)) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // open(2) with O_CLOEXEC added; EINTR is retried. Fails with PathError.
  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }

  Result<size_t> Read(char* buf, size_t n) override;
  // Writes every byte, retrying short writes and EINTR.
  Err Write(std::string_view data);
  // Writes `data` with one write(2) (EINTR retried), so that records
  // appended by several processes (O_APPEND) never mix; a short write is an
  // error (EIO).
  Err WriteAtOnce(std::string_view data);
  Err Sync();
  // Closes the descriptor; a second call does nothing.
  Err Close();
  // Gives up ownership without closing.
  int Release();

 private:
  int fd_ = -1;
  std::string name_;
};

// What stat(2)/lstat(2) report, in the shape the callers use.
struct FileInfo {
  std::string name;  // base name of the path asked about
  int64_t size = 0;
  mode_t mode = 0;  // full st_mode: file type and permission bits
  base::Time mod_time;
  uid_t uid = 0;

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
  mode_t Perm() const { return mode & 0777; }
};

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  mode_t type = 0;  // S_IFDIR, S_IFREG, S_IFLNK, ... (0 when unknown)
  bool IsDir() const;
  bool IsSymlink() const;
  bool IsRegular() const;
};

// Convenience helpers over File for files that are not state files (state
// files go through AtomicFileOps). Errors are PathErrors.
Result<std::string> ReadFile(const std::string& path);
// Creates or truncates `path` with `mode` (subject to the umask), like a
// plain write; use AtomicFileOps where readers must never see a partial file.
Err WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Reads `r` to its end.
Result<std::string> ReadAllFrom(Reader& r);
// Makes the directory `path` and the parents that are missing, by path,
// with `mode` (subject to the umask); an existing directory is success.
Err MkdirAll(const std::string& path, mode_t mode);

// The one maker: asks `fresh_name` for names until `create` makes an entry
// at one. `create` makes it exclusively (an open with
// O_CREAT|O_EXCL|O_CLOEXEC, or mkdir and then an open) and returns its
// descriptor, or -1 with errno: EEXIST (the name is taken, or what it made
// was swept before it could hold it) asks for the next name, anything else
// ends. Returns the descriptor with `*made` naming the entry; or -1 with
// errno set and `*made` the last name tried (EEXIST once 100 names were
// taken).
int MakeUnderFreshName(const std::function<std::string()>& fresh_name,
                       const std::function<int(const std::string&)>& create, std::string* made);

// Follows a chain of symbolic links at `path` (at most 40) to the path that a
// write finally replaces; `path` itself when it is no link. A state file
// kept elsewhere through a link (a dotfiles folder) stays the file written.
std::string ResolveLinks(const std::string& path);

// The largest state, project or settings file the tool reads.
inline constexpr size_t kMaxStateFileSize = size_t{64} << 20;
// Reads a file that must be a regular file (a link to one counts) of at most
// `max_size` bytes: a device, FIFO or directory at the path is refused at
// once (never read for ever or blocked on), and so is a larger file. Errors
// of open(2) stay PathErrors.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_size = kMaxStateFileSize);

// stat/lstat wrappers (follow / do not follow a final link).
Result<FileInfo> StatPath(const std::string& path);
Result<FileInfo> LstatPath(const std::string& path);
// True when the path exists (lstat succeeds).
bool PathExists(const std::string& path);

// Who owns a file, as messages name them: "root (uid 0)", or "uid 1234"
// when the account cannot be looked up (an account name is outside text).
std::string OwnerText(uid_t owner);

}  // namespace orvo::fileops
