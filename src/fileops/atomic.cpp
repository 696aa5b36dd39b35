#include "fileops/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/paths.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/lock.h"

namespace orvo::fileops {

namespace {

std::atomic<AtomicFileOps*> g_file_ops_override{nullptr};

}  // namespace

Err RealAtomicFileOps::AtomicWriteFile(const std::string& path, std::string_view data,
                                       mode_t mode) {
  // A link at the path stays a link: its target is what gets replaced, and
  // the temporary file sits beside the target so the rename stays within
  // one file system.
  const std::string target = ResolveLinks(path);
  std::string dir = base::DirName(target);
  if (Err e = MkdirAll(dir, 0755)) return errors::NewFileOperationError("create directory", dir, e);

  std::string prefix = base::JoinPath(dir, ".tmp-" + base::BaseName(target) + "-");
  std::string tmp;
  File f;
  for (int attempt = 0;; ++attempt) {
    tmp = prefix + std::to_string(RandomNameNumber() % 10000000000ULL);
    auto opened = File::Open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (opened) {
      f = std::move(*opened);
      break;
    }
    if (!errors::IsExist(opened.error()) || attempt >= 100) {
      return errors::NewFileOperationError("create temporary file", target, opened.error());
    }
  }

  auto fail = [&](const char* op, Err cause) {
    // The write has failed already; that failure is the one reported.
    (void)f.Close();
    ::unlink(tmp.c_str());
    return errors::NewFileOperationError(op, tmp, cause);
  };
  if (Err e = f.Write(data)) return fail("write to temporary file", e);
  if (Err e = f.Sync()) return fail("sync temporary file", e);
  // fchmod is not subject to the umask, so the file gets exactly `mode`.
  if (::fchmod(f.fd(), mode) != 0) return fail("set permissions", PathError("chmod", tmp, errno));
  if (Err e = f.Close()) {
    ::unlink(tmp.c_str());
    return errors::NewFileOperationError("close temporary file", tmp, e);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Err cause = PathError("rename", tmp + " " + target, errno);
    ::unlink(tmp.c_str());
    return errors::NewFileOperationError("rename temporary file", target, cause);
  }
  return nullptr;
}

Err RealAtomicFileOps::AtomicWriteFileWithLock(const Context& ctx, const std::string& target,
                                               std::string_view data, mode_t mode) {
  FileLock lock(LockPathFor(target));
  if (Err e = lock.Lock(ctx)) return e;
  Err result = AtomicWriteFile(target, data, mode);
  (void)lock.Unlock();  // an unlock failure is ignored
  return result;
}

Result<std::string> RealAtomicFileOps::SafeReadFile(const std::string& path) {
  auto data = ReadRegularFile(path);
  if (data) return data;
  const Err& cause = data.error();
  if (errors::IsNotExist(cause)) return errors::Fail(errors::NewNotFoundError("file", path, cause));
  if (errors::IsPermission(cause)) {
    return errors::Fail(errors::NewPermissionError(path, "read", cause));
  }
  return errors::Fail(errors::NewFileOperationError("read file", path, cause));
}

AtomicFileOps& DefaultFileOps() {
  static RealAtomicFileOps* real = new RealAtomicFileOps();
  if (AtomicFileOps* o = g_file_ops_override.load()) return *o;
  return *real;
}

ScopedDefaultFileOps::ScopedDefaultFileOps(AtomicFileOps* ops)
    : previous_(g_file_ops_override.exchange(ops)) {}
ScopedDefaultFileOps::~ScopedDefaultFileOps() { g_file_ops_override.store(previous_); }

}  // namespace orvo::fileops
