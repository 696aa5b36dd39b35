#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "tools/archive_api.h"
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

// The stream must be gzip or bzip2; a plain tar or anything else is refused
// before libarchive sees it (it would otherwise accept uncompressed data).
Err CheckCompression(int fd) {
  unsigned char magic[3] = {0, 0, 0};
  ssize_t n;
  do {
    n = ::pread(fd, magic, sizeof magic, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errors::FromErrno(errno);
  if (n == 0) return errors::New("EOF");
  if (n >= 2 && magic[0] == 0x1f && magic[1] == 0x8b) return nullptr;
  if (n >= 3 && magic[0] == 'B' && magic[1] == 'Z' && magic[2] == 'h') return nullptr;
  return errors::New("gzip: invalid header");
}

// Refuses a destination whose existing directories below `target` include a
// symbolic link: a link planted in the tree must not redirect a write outside
// it. Components that do not exist yet are fine (we create real directories).
Err CheckNoLinkedParents(const std::string& target, const std::string& dest) {
  std::string base = base::CleanPath(target);
  std::string clean = base::CleanPath(dest);
  if (clean == base) return nullptr;
  std::string rest = clean.substr(base == "/" ? 1 : base.size() + 1);
  std::string cur = base;
  for (const auto& part : base::Split(rest, "/")) {
    cur = base::JoinPath(cur, part);
    if (cur == clean) break;  // the final element is opened with O_NOFOLLOW
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) return nullptr;  // nothing below exists yet
    if (S_ISLNK(st.st_mode)) {
      return errors::New(
          fmt::format("refusing to write through symbolic link {}", base::Quote(cur)));
    }
  }
  return nullptr;
}

Err WriteEntry(archive* a, const std::string& dest, mode_t perm) {
  auto f = fileops::File::Open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, perm);
  if (!f) return errors::Wrap(f.error(), "failed to create file");
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = libarchive::ReadData(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      Err cause = ArchiveError(a);
      (void)f->Close();
      return errors::Wrap(cause, "failed to write file");
    }
    if (Err e = f->Write(std::string_view(buf, static_cast<size_t>(n)))) {
      (void)f->Close();
      return errors::Wrap(e, "failed to write file");
    }
  }
  if (Err e = f->Close()) return errors::Wrap(e, "failed to write file");
  return nullptr;
}

Result<std::vector<std::string>> ExtractEntries(archive* a, const std::string& target) {
  std::vector<std::string> written;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = libarchive::ReadNextHeader(a, &entry);
    if (r == ARCHIVE_EOF) return written;
    if (r < ARCHIVE_WARN) return errors::Fail(errors::Wrap(ArchiveError(a), "tar reading error"));
    const char* raw_name = libarchive::EntryPathname(entry);
    if (!raw_name) {
      return errors::Fail(errors::Wrap(errors::New("entry without a name"), "tar reading error"));
    }
    std::string name = raw_name;
    mode_t type = libarchive::EntryFiletype(entry);
    bool is_hardlink = libarchive::EntryHardlink(entry) != nullptr;
    if (is_hardlink || (type != AE_IFREG && type != AE_IFDIR)) continue;  // links, devices, pipes

    // An absolute name is placed inside the target (the lexical join keeps the
    // base); a name that climbs out with ".." is refused.
    std::optional<std::string> dest = base::JoinPath(target, name);
    if (!base::IsWithin(target, *dest) || *dest == base::CleanPath(target)) {
      return errors::Fail(errors::New(
          fmt::format("illegal file path in archive: {} lies outside the target directory",
                      base::Quote(name))));
    }
    if (Err e = CheckNoLinkedParents(target, *dest)) {
      return errors::Fail(errors::Wrap(e, "failed to create directory"));
    }
    if (type == AE_IFDIR) {
      if (Err e = fileops::MkdirAll(*dest, 0755)) {
        return errors::Fail(errors::Wrap(e, "failed to create directory"));
      }
      continue;
    }
    if (Err e = fileops::MkdirAll(base::DirName(*dest), 0755)) {
      return errors::Fail(errors::Wrap(e, "failed to create directory"));
    }
    // Only the permission bits; set-id and sticky bits are dropped.
    mode_t perm = libarchive::EntryPerm(entry) & 0777;
    if (Err e = WriteEntry(a, *dest, perm)) return errors::Fail(e);
    if (!base::HasPrefix(base::BaseName(*dest), "._")) written.push_back(*dest);
  }
}

}  // namespace

Result<std::vector<std::string>> RealToolsOperations::ExtractTarball(
    const std::string& archive_path, const std::string& target_dir) {
  auto file = fileops::File::Open(archive_path, O_RDONLY);
  if (!file)
    return errors::Fail(errors::New(fmt::format("unable to open tarball path {}", archive_path)));

  if (Err e = CheckCompression(file->fd())) {
    return errors::Fail(errors::Wrap(e, "failed to create gzip reader"));
  }
  if (Err e = libarchive::Load())
    return errors::Fail(errors::Wrap(e, "failed to create gzip reader"));
  ArchivePtr a(libarchive::ReadNew());
  if (!a)
    return errors::Fail(errors::Wrap(errors::New("out of memory"), "failed to create gzip reader"));
  libarchive::SupportFilterGzip(a.get());
  libarchive::SupportFilterBzip2(a.get());
  libarchive::SupportFormatTar(a.get());
  libarchive::SupportFormatEmpty(a.get());
  // Opening already reads the first tar header; the compression was checked
  // above, so a failure here is the tar stream's.
  if (libarchive::ReadOpenFd(a.get(), file->fd(), 64 * 1024) != ARCHIVE_OK) {
    return errors::Fail(errors::Wrap(errors::Wrap(ArchiveError(a.get()), "tar reading error"),
                                     "gzip extraction failed"));
  }
  auto written = ExtractEntries(a.get(), target_dir);
  if (!written) return errors::Fail(errors::Wrap(written.error(), "gzip extraction failed"));
  return written;
}

}  // namespace orvo::tools
