// The copy of a package file with progress records.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <vector>

#include "base/paths.h"
#include "base/time.h"
#include "client/localfile/localfile_client.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/temporary.h"

namespace orvo::client::localfile {
namespace {

// Also sets how often progress is reported, as a record follows each block: 100 KiB takes at least
// four reads.
constexpr size_t kCopyBlock = 32 * 1024;

// The percentage is handed in, not worked out from `p`, so the first and last records can say 0
// and 100 even when the total is unknown.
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

// Writes to a temporary file beside `dest` and renames it at the end, so a half-copied file never
// stands under the final name. `expected_size` serves the progress figures alone and is not
// compared with the bytes copied.
Err CopyFileWithProgress(const std::string& source, const fileops::Place& dest,
                         int64_t expected_size, const models::ProgressCallback& progress) {
  const std::string& dest_file = dest.path;
  auto src = fileops::File::Open(source, O_RDONLY);
  if (!src)
    return errors::WithCause(
        fmt::format("failed to open local file {}: {}", source, errors::Text(src.error())),
        src.error());
  // Zero means the caller does not know the size. If the stat fails too, it stays zero and the
  // copy goes on without the records in between.
  if (expected_size == 0) {
    auto st = fileops::StatPath(source);
    expected_size = st ? st->size : 0;
  }
  // Removed on every way out but its rename into place.
  fileops::File tmp;
  auto held = fileops::CreateTmpBeside(dest, &tmp);
  if (!held) return held.error();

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
    if (Err e = tmp.Write(std::string_view(buf.data(), *n)))
      return errors::Wrap(e, "failed to copy local file");
    p.bytes_transferred += static_cast<int64_t>(*n);
    p.last_update = base::Time::Now();
    double secs = std::chrono::duration<double>(p.last_update.Sub(p.start_time)).count();
    // The average since the start, not the speed of the last block: 1000 bytes after 0.5 s give
    // 2000. With no time elapsed the old value stands.
    if (secs > 0) p.speed = static_cast<int64_t>(static_cast<double>(p.bytes_transferred) / secs);
    if (p.bytes_total > 0 && progress) {
      auto [percent, left] = p.CalculateProgress();
      progress(CopyRecord(percent, p, p.FormatSpeed(), models::FormatETA(left),
                          fmt::format("Copying... {:.1f}%", percent)));
    }
  }
  // Closed before the rename, so that an error reported only on close still keeps the file from
  // its final name.
  if (Err e = tmp.Close()) return errors::Wrap(e, "failed to move copied file");
  if (Err e = held->Holder().Rename(held->Name(), held->Holder(), dest.Name()))
    return errors::Wrap(e, "failed to move copied file");
  held->Keep();
  if (progress)
    progress(CopyRecord(100, p, p.FormatSpeed(), "0s", "Local file copy completed successfully"));
  return nullptr;
}

}  // namespace orvo::client::localfile
