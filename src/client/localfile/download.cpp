// The copy of a package file with progress records.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/paths.h"
#include "base/time.h"
#include "client/localfile/localfile_client.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"

namespace orvo::client::localfile {
namespace {

constexpr size_t kCopyBlock = 32 * 1024;

models::ProgressUpdate CopyRecord(double percent, const models::DownloadProgress& p,
                                  std::string speed, std::string eta, std::string message) {
  models::ProgressUpdate u;
  u.phase = models::kPhaseDownload;
  u.progress_percent = percent;
  u.bytes_transferred = p.bytes_transferred;
  u.bytes_total = p.bytes_total;
  u.speed = std::move(speed);
  u.eta = std::move(eta);
  u.message = std::move(message);
  u.timestamp = base::Time::Now();
  u.context.operation = "download";
  return u;
}

}  // namespace

Err CopyFileWithProgress(const std::string& source, const fileops::Place& dest,
                         int64_t expected_size, const models::ProgressCallback& progress) {
  const std::string& dest_file = dest.path;
  auto src = fileops::File::Open(source, O_RDONLY);
  if (!src)
    return errors::WithCause(
        fmt::format("failed to open local file {}: {}", source, errors::Text(src.error())),
        src.error());
  if (expected_size == 0) {
    auto st = fileops::StatPath(source);
    expected_size = st ? st->size : 0;
  }
  // The directory that holds the destination, reached by handle from the
  // root of its tree: the temporary file is made, and renamed, in it.
  auto dir = dest.WalkToParent(/*create=*/true);
  if (!dir) return errors::Wrap(dir.error(), "failed to create destination directory");
  const fileops::Dir& holder = dir->Last();
  const std::string tmp_name = dest.Name() + ".tmp";
  int fd;
  do {
    fd = ::openat(holder.fd(), tmp_name.c_str(),
                  O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return errors::Wrap(fileops::PathError("open", holder.PathOf(tmp_name), errno),
                        "failed to create temporary file");
  }
  std::optional<fileops::File> tmp(fileops::File(fd, holder.PathOf(tmp_name)));
  struct Guard {
    const fileops::Dir& dir;
    std::string name;
    bool keep = false;
    // A temporary file left behind costs only disk space; the copy's own
    // outcome is what is reported.
    ~Guard() {
      if (!keep) (void)dir.Unlink(name);
    }
  } guard{holder, tmp_name};

  models::DownloadProgress p;
  p.url = "file://" + source;
  p.file_path = dest_file;
  p.bytes_total = expected_size;
  p.start_time = base::Time::Now();
  p.last_update = p.start_time;
  if (progress) progress(CopyRecord(0, p, "0 B/s", "", "Starting local file copy..."));

  std::vector<char> buf(kCopyBlock);
  for (;;) {
    auto n = src->Read(buf.data(), buf.size());
    if (!n) return errors::Wrap(n.error(), "failed to copy local file");
    if (*n == 0) break;
    if (Err e = tmp->Write(std::string_view(buf.data(), *n)))
      return errors::Wrap(e, "failed to copy local file");
    p.bytes_transferred += static_cast<int64_t>(*n);
    p.last_update = base::Time::Now();
    double secs = std::chrono::duration<double>(p.last_update.Sub(p.start_time)).count();
    if (secs > 0) p.speed = static_cast<int64_t>(static_cast<double>(p.bytes_transferred) / secs);
    if (p.bytes_total > 0 && progress) {
      auto [percent, left] = p.CalculateProgress();
      progress(CopyRecord(percent, p, p.FormatSpeed(), models::FormatETA(left),
                          fmt::format("Copying... {:.1f}%", percent)));
    }
  }
  if (Err e = tmp->Close()) return errors::Wrap(e, "failed to move copied file");
  if (Err e = holder.Rename(tmp_name, holder, dest.Name()))
    return errors::Wrap(e, "failed to move copied file");
  guard.keep = true;
  if (progress)
    progress(CopyRecord(100, p, p.FormatSpeed(), "0s", "Local file copy completed successfully"));
  return nullptr;
}

}  // namespace orvo::client::localfile
