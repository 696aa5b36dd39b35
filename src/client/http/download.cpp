// Downloading a release through its pre-signed link, with progress records,
// and verifying it against its SHA-256 digest.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "base/time.h"
#include "client/http/http_client.h"
#include "client/http/http_log.h"
#include "crypto/sha256_pipeline.h"
#include "errors/digest_mismatch.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "logging/logger.h"
#include "logging/outside.h"
#include "version/version.h"

namespace orvo::client::http {
namespace {

constexpr size_t kCopyBlock = 32 * 1024;

models::ProgressUpdate Record(double percent, int64_t done, int64_t total, std::string speed,
                              std::string eta, std::string message,
                              models::ProgressContext context) {
  models::ProgressUpdate u;
  u.phase = models::kPhaseDownload;
  u.progress_percent = percent;
  u.bytes_transferred = done;
  u.bytes_total = total;
  u.speed = std::move(speed);
  u.eta = std::move(eta);
  u.message = std::move(message);
  u.timestamp = base::Time::Now();
  u.context = std::move(context);
  return u;
}

// Counts the bytes written into the temporary file, hands each block to the
// digest once it is written (when there is one) and reports one progress
// record per block when the expected size is known.
class ProgressWriter {
 public:
  ProgressWriter(fileops::File* file, models::DownloadProgress progress,
                 const models::ProgressCallback* callback, models::ProgressContext context,
                 crypto::Sha256Pipeline* digest)
      : file_(file),
        progress_(std::move(progress)),
        callback_(callback),
        context_(std::move(context)),
        digest_(digest) {}

  // Whether `bytes` more would grow the file past the announced size.
  bool Exceeds(size_t bytes) const {
    return progress_.bytes_total > 0 &&
           progress_.bytes_transferred + static_cast<int64_t>(pending_size_ + bytes) >
               progress_.bytes_total;
  }

  // Joins the pieces of a received body into blocks of kCopyBlock bytes,
  // each written as one (libcurl hands a read over in pieces of at most
  // 16 KiB); Flush writes what is left at the end. With a digest the block
  // is put together in the digest's own buffer, which then hashes it
  // without a copy of its own.
  Err Add(std::string_view piece) {
    while (!piece.empty()) {
      const size_t n = std::min(piece.size(), kCopyBlock - pending_size_);
      std::memcpy(PendingBlock() + pending_size_, piece.data(), n);
      pending_size_ += n;
      piece.remove_prefix(n);
      if (pending_size_ == kCopyBlock) {
        if (Err e = Flush()) return e;
      }
    }
    return nullptr;
  }
  Err Flush() {
    if (pending_size_ == 0) return nullptr;
    const std::string_view block(PendingBlock(), std::exchange(pending_size_, 0));
    return Write(block, /*in_digest=*/true);
  }

  // One block into the file, then into the digest, then reported. A block
  // that lies in the digest's room already (`in_digest`) is committed there
  // instead of copied.
  Err Write(std::string_view block, bool in_digest = false) {
    if (Err e = file_->Write(block)) return e;
    if (digest_ && in_digest) {
      digest_->Commit(block.size());
    } else if (digest_) {
      digest_->Update(block);
    }
    progress_.bytes_transferred += static_cast<int64_t>(block.size());
    progress_.last_update = base::Time::Now();
    auto elapsed = progress_.last_update.Sub(progress_.start_time);
    double secs = std::chrono::duration<double>(elapsed).count();
    if (secs > 0)
      progress_.speed =
          static_cast<int64_t>(static_cast<double>(progress_.bytes_transferred) / secs);
    if (progress_.bytes_total > 0 && callback_ && *callback_) {
      auto [percent, left] = progress_.CalculateProgress();
      (*callback_)(Record(percent, progress_.bytes_transferred, progress_.bytes_total,
                          progress_.FormatSpeed(), models::FormatETA(left),
                          fmt::format("Downloading... {:.1f}%", percent), context_));
    }
    return nullptr;
  }

  // A new attempt starts from an empty file and an empty digest.
  Err Reset() {
    if (::ftruncate(file_->fd(), 0) != 0 || ::lseek(file_->fd(), 0, SEEK_SET) != 0)
      return errors::FromErrno(errno);
    if (digest_) {
      if (Err e = digest_->Restart()) return e;
    }
    pending_size_ = 0;
    progress_.bytes_transferred = 0;
    progress_.speed = 0;
    return nullptr;
  }

  const models::DownloadProgress& Progress() const { return progress_; }

 private:
  // Where the block being put together lies: the digest's room for it, else
  // a buffer of the writer's own.
  char* PendingBlock() {
    if (digest_) return digest_->Room(kCopyBlock);
    if (!own_block_) own_block_ = std::make_unique_for_overwrite<char[]>(kCopyBlock);
    return own_block_.get();
  }

  fileops::File* file_;
  models::DownloadProgress progress_;
  const models::ProgressCallback* callback_;
  models::ProgressContext context_;
  crypto::Sha256Pipeline* digest_;
  std::unique_ptr<char[]> own_block_;
  size_t pending_size_ = 0;  // received, not yet written
};

// The temporary file of a transfer, "<name>.tmp" beside the destination
// in the directory that holds it (reached by handle), removed on every way
// out unless it was renamed into place.
struct TempFile {
  fileops::DirChain dir;
  std::string name;
  fileops::File file;
  bool made = false;
  bool keep = false;
  TempFile() = default;
  TempFile(TempFile&& o) noexcept
      : dir(std::move(o.dir)),
        name(std::move(o.name)),
        file(std::move(o.file)),
        made(std::exchange(o.made, false)),
        keep(o.keep) {}
  // A temporary file left behind costs only disk space; the transfer's own
  // outcome is what is reported.
  ~TempFile() {
    if (made && !keep) (void)dir.Last().Unlink(name);
  }
};

void Debug(const std::string& message) { logging::Debug(message); }

// Creates the destination's directory and its temporary file.
Result<TempFile> CreateTemp(const fileops::Place& dest_file) {
  auto dir = dest_file.WalkToParent(/*create=*/true);
  if (!dir)
    return errors::Fail(errors::Wrap(dir.error(), "failed to create destination directory"));
  TempFile tmp;
  tmp.name = dest_file.Name() + ".tmp";
  const std::string path = dir->Last().PathOf(tmp.name);
  int fd;
  do {
    fd = ::openat(dir->Last().fd(), tmp.name.c_str(),
                  O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return errors::Fail(
        errors::Wrap(fileops::PathError("open", path, errno), "failed to create temporary file"));
  }
  tmp.file = fileops::File(fd, path);
  tmp.dir = std::move(*dir);
  tmp.made = true;
  return tmp;
}

// How one kind of transfer describes itself.
struct TransferKind {
  models::ProgressContext edges;   // of the first and the last record
  models::ProgressContext blocks;  // of the records in between
  const char* starting = "";       // the first record's message
  const char* completed = "";      // the last record's message
  const char* move_failed = "";    // the failure to put the file in place
};

// One transfer from `url` into `dest_file` by way of "<dest_file>.tmp",
// which is removed on every way out but success: the first record, `fill`
// (which writes the blocks through the writer, held to `expected_size` when
// that is above 0, and hands them to `digest` when there is one), the rename
// into place and the last record.
Err Transfer(const std::string& url, const fileops::Place& dest_file, int64_t expected_size,
             const models::ProgressCallback& progress, const TransferKind& kind,
             crypto::Sha256Pipeline* digest, const std::function<Err(ProgressWriter&)>& fill) {
  auto tmp = CreateTemp(dest_file);
  if (!tmp) return tmp.error();

  models::DownloadProgress figures;
  figures.url = url;
  figures.file_path = dest_file.path;
  figures.bytes_total = expected_size;
  figures.start_time = base::Time::Now();
  figures.last_update = figures.start_time;
  ProgressWriter writer(&tmp->file, figures, &progress, kind.blocks, digest);

  if (progress) progress(Record(0, 0, expected_size, "0 B/s", "", kind.starting, kind.edges));
  if (Err e = fill(writer)) return e;

  if (Err e = tmp->file.Close()) return errors::Wrap(e, kind.move_failed);
  const fileops::Dir& dir = tmp->dir.Last();
  if (Err e = dir.Rename(tmp->name, dir, dest_file.Name()))
    return errors::Wrap(e, kind.move_failed);
  tmp->keep = true;

  if (progress) {
    const auto& p = writer.Progress();
    progress(Record(100, p.bytes_transferred, p.bytes_total, p.FormatSpeed(), "0s", kind.completed,
                    kind.edges));
  }
  return nullptr;
}

}  // namespace

Err HTTPClient::DownloadVersion(const Context& ctx, const std::string& version,
                                const fileops::Place& dest_file, const std::string& package_name,
                                const models::ProgressCallback& progress) {
  if (version.empty()) return errors::New("version is required");
  if (dest_file.path.empty()) return errors::New("destination path is required");
  if (package_name.empty()) return errors::New("package name is required");
  auto md = DownloadVersionWithProgress(ctx, version, package_name, dest_file, progress);
  return md ? nullptr : md.error();
}

Err HTTPClient::UpdateDownloadVersion(const Context& ctx, const std::string& version,
                                      const std::string& dest_file) {
  auto md = DownloadVersionWithProgress(ctx, version, "tavrin-sdk",
                                        fileops::Place::InDirectoryOf(dest_file), nullptr);
  return md ? nullptr : md.error();
}

Result<models::VersionMetadata> HTTPClient::DownloadVersionWithProgress(
    const Context& ctx, const std::string& qualified_version, const std::string& package_name,
    const fileops::Place& dest_file, const models::ProgressCallback& progress) {
  if (package_name.empty()) return errors::Fail(errors::New("package name is required"));
  auto parsed = version::ParseVersion(qualified_version, "");
  if (!parsed) return errors::Fail(parsed.error());
  std::string repo = config_.ChannelToRepo(parsed->channel);
  std::string label = fmt::format("{} {}", logging::Outside{qualified_version}, package_name);

  Debug(fmt::format("getting metadata for {} from remote", label));
  auto metadata = GetVersionMetadata(ctx, qualified_version, package_name);
  if (!metadata)
    return errors::Fail(
        errors::Wrap(metadata.error(), fmt::format("failed to get metadata for {}", label)));

  Debug(fmt::format("getting presigned download url for {}", label));
  auto link = GetPresignedDownloadURL(ctx, repo, package_name, parsed->version);
  if (!link) return errors::Fail(errors::Wrap(link.error(), "failed to get download URL"));

  // The digest is taken of each block as it is written, in the same pass as
  // the transfer (and begun again with it), not by reading the file back.
  // Without checksums nothing is hashed: the check fails on that alone.
  Result<std::unique_ptr<crypto::Sha256Pipeline>> digest =
      std::unique_ptr<crypto::Sha256Pipeline>();
  if (!metadata->checksums.empty()) digest = crypto::Sha256Pipeline::Start();
  Debug(fmt::format("starting download request for {}", label));
  if (Err e =
          DownloadFileWithProgress(ctx, link->url, dest_file, link->size, progress, package_name,
                                   qualified_version, digest ? digest->get() : nullptr))
    return errors::Fail(e);

  Debug("verifying download integrity");
  Result<std::string> digest_hex = std::string();
  if (!digest)
    digest_hex = errors::Fail(digest.error());
  else if (*digest)
    digest_hex = (*digest)->FinalHex();
  if (Err e = VerifyFileShaEqual(dest_file.path, digest_hex, metadata->checksums))
    return errors::Fail(errors::Wrap(e, "download verification failed"));
  return *metadata;
}

Result<HTTPClient::PresignedLink> HTTPClient::GetPresignedDownloadURL(
    const Context& ctx, const std::string& repo, const std::string& package_name,
    const std::string& version) {
  if (Err e = transport::CheckPathSegment("repository", repo)) return errors::Fail(e);
  HttpRequest req;
  req.url = fmt::format("/{}/{}", repo, package_name);
  req.query = {{"platform", config_.platform}, {"version", version}};
  req.check_success = [](const transport::HttpResponse& r) -> Err {
    if (!r.IsJSON()) return nullptr;
    auto j = base::ParseJson(r.body);
    if (!j) return j.error();
    auto rec = models::TPXPresharedLinkResponse::FromJson(*j);
    return rec ? nullptr : rec.error();
  };
  transport::HttpResult res = layer_->Do(ctx, req);
  if (res.transport_error)
    return errors::Fail(errors::Wrap(res.transport_error, "failed to get presigned URL"));
  const transport::HttpResponse& r = res.response;
  if (!r.IsSuccess()) {
    if (r.status < 400)
      return errors::Fail(
          errors::New(fmt::format("HTTP error: {}", logging::Outside{r.status_text})));
    models::TPXErrorResponse rec;
    if (r.IsJSON()) {
      auto j = base::ParseJson(r.body);
      auto parsed = j ? models::TPXErrorResponse::FromJson(*j)
                      : Result<models::TPXErrorResponse>(errors::Fail(j.error()));
      if (parsed) {
        rec = *parsed;
      } else if (layer_->Options().logger) {
        layer_->Options().logger->Warnf(fmt::format("cannot read the error reply ({}) as JSON: {}",
                                                    logging::Outside{r.status_text},
                                                    errors::Text(parsed.error())));
      }
    }
    return errors::Fail(
        errors::New(fmt::format("TPX API error: {}", logging::Outside{rec.message})));
  }
  models::TPXPresharedLinkResponse link;
  if (r.IsJSON()) {
    auto j = base::ParseJson(r.body);
    if (!j) return errors::Fail(errors::Wrap(j.error(), "failed to get presigned URL"));
    auto rec = models::TPXPresharedLinkResponse::FromJson(*j);
    if (!rec) return errors::Fail(errors::Wrap(rec.error(), "failed to get presigned URL"));
    link = *rec;
  }
  return PresignedLink{link.qorb_link, link.file_size_bytes};
}

Err HTTPClient::DownloadFileWithProgressDirect(const Context& ctx, const std::string& url,
                                               const std::string& dest_file, int64_t expected_size,
                                               const models::ProgressCallback& progress) {
  return DownloadFileWithProgress(ctx, url, fileops::Place::InDirectoryOf(dest_file), expected_size,
                                  progress, "", "", nullptr);
}

Err HTTPClient::DownloadFileWithProgress(const Context& ctx, const std::string& url,
                                         const fileops::Place& dest_file, int64_t expected_size,
                                         const models::ProgressCallback& progress,
                                         const std::string& package_name,
                                         const std::string& version,
                                         crypto::Sha256Pipeline* digest) {
  if (base::HasPrefix(url, "file://"))
    return DownloadLocalFileWithProgress(ctx, url, dest_file, expected_size, progress, digest);

  TransferKind kind;
  kind.starting = "Starting download...";
  kind.completed = "Download completed successfully";
  kind.move_failed = "failed to move downloaded file";
  kind.edges.operation = "download";
  kind.edges.platform = config_.platform;
  kind.edges.package_name = package_name;
  kind.edges.version = version;
  kind.blocks = kind.edges;

  return Transfer(
      url, dest_file, expected_size, progress, kind, digest, [&](ProgressWriter& writer) {
        transport::StreamTarget target;
        bool first_attempt = true;
        target.reset = [&]() -> Err {
          if (first_attempt) {
            first_attempt = false;
            return nullptr;
          }
          return writer.Reset();
        };
        Err write_failure;
        target.write = [&](std::string_view block) -> Err {
          // A body that grows past the announced size is not what was
          // announced; without this check a body that never ends fills the disk.
          if (writer.Exceeds(block.size())) {
            write_failure =
                errors::Wrap(transport::SizeExceededError(expected_size), "download failed");
            return write_failure;
          }
          if (Err e = writer.Add(block)) {
            write_failure = errors::Wrap(e, "failed to write downloaded data");
            return write_failure;
          }
          return nullptr;
        };
        HttpRequest req;
        req.url = url;
        req.absolute = true;
        req.stream = &target;
        transport::HttpResult res = layer_->Do(ctx, req);
        if (res.transport_error) {
          // The file's own write failure keeps its message.
          if (write_failure && res.transport_error == write_failure) return res.transport_error;
          return errors::Wrap(res.transport_error, "download failed");
        }
        if (!res.response.IsSuccess())
          return errors::New(fmt::format("download failed with status: {}",
                                         logging::Outside{res.response.status_text}));
        if (Err e = writer.Flush()) return errors::Wrap(e, "failed to write downloaded data");
        return Err{};
      });
}

Err HTTPClient::DownloadLocalFileWithProgress(const Context& ctx, const std::string& file_url,
                                              const fileops::Place& dest_file,
                                              int64_t expected_size,
                                              const models::ProgressCallback& progress,
                                              crypto::Sha256Pipeline* digest) {
  std::string path = file_url.substr(std::string_view("file://").size());
  auto src = fileops::File::Open(path, O_RDONLY);
  if (!src)
    return errors::WithCause(fmt::format("failed to open local file {}: {}", logging::Outside{path},
                                         errors::Text(src.error())),
                             src.error());
  if (expected_size == 0) {
    auto st = fileops::StatPath(path);
    expected_size = st ? st->size : 0;
  }

  TransferKind kind;
  kind.starting = "Starting local file copy...";
  kind.completed = "Local file copy completed successfully";
  kind.move_failed = "failed to move copied file";
  kind.edges.operation = "download";
  kind.edges.platform = config_.platform;
  kind.blocks.operation = "download";

  return Transfer(file_url, dest_file, expected_size, progress, kind, digest,
                  [&](ProgressWriter& writer) {
                    std::vector<char> buf(kCopyBlock);
                    for (;;) {
                      if (Err e = ctx.Error()) return errors::Wrap(e, "failed to copy local file");
                      auto n = src->Read(buf.data(), buf.size());
                      if (!n) return errors::Wrap(n.error(), "failed to copy local file");
                      if (*n == 0) return Err{};
                      if (writer.Exceeds(*n))
                        return errors::Wrap(transport::SizeExceededError(expected_size),
                                            "failed to copy local file");
                      if (Err e = writer.Write(std::string_view(buf.data(), *n)))
                        return errors::Wrap(e, "failed to copy local file");
                    }
                  });
}

// ---- verification ----

Err VerifyFileShaEqual(const std::string& path, const Result<std::string>& digest,
                       const std::map<std::string, std::string>& checksums) {
  if (checksums.empty()) return errors::New("no checksums available for verification");
  if (!digest) return errors::Wrap(digest.error(), "failed to calculate SHA256");
  auto it = checksums.find("sha256");
  return VerifySHA256(path, *digest, it == checksums.end() ? "" : it->second);
}

Err VerifySHA256(const std::string& path, const std::string& digest,
                 const std::string& expected_hex) {
  Debug(fmt::format("calculating {}'s sha256 for download integrity", path));
  if (base::EqualFold(digest, expected_hex)) {
    Debug(fmt::format("file {}'s sha256 equals received sha", path));
    return nullptr;
  }
  return std::make_shared<errors::DigestMismatchError>(
      fmt::format("file {} does not equal expected sha256 from remote: {}", path,
                  logging::Outside{expected_hex}),
      expected_hex, digest);
}

}  // namespace orvo::client::http
