// Downloading a release through its pre-signed link, with progress records,
// and verifying it against its SHA-256 digest.
#include "transport/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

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
#include "fileops/temporary.h"
#include "logging/logger.h"
#include "logging/outside.h"
#include "version/version.h"

namespace orvo::client::http {
namespace {

// `total` is 0 when the size is not known; the timestamp is taken here, at the moment the record
// is built.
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

void Debug(const std::string& message) { logging::Debug(message); }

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
// that is above 0, and hands them to `digest` when there is one; one
// progress record per block when the size is known), the rename into place
// and the last record.
Err Transfer(const std::string& url, const fileops::Place& dest_file, int64_t expected_size,
             const models::ProgressCallback& progress, const TransferKind& kind,
             crypto::Sha256Pipeline* digest,
             const std::function<Err(transport::DownloadWriter&)>& fill) {
  fileops::File file;
  // The temporary file is created beside the destination so that the later rename stays within one
  // directory. From here on, each early return leaves its removal to `tmp`.
  auto tmp = fileops::CreateTmpBeside(dest_file, &file);
  if (!tmp) return tmp.error();

  // The writer's callback captures these figures by reference and the last record reads them
  // again, so they live outside the callback for the whole transfer.
  models::DownloadProgress figures;
  figures.url = url;
  figures.file_path = dest_file.path;
  figures.bytes_total = expected_size;
  figures.start_time = base::Time::Now();
  figures.last_update = figures.start_time;
  transport::DownloadWriter writer(&file, expected_size, digest, [&](int64_t written) {
    figures.bytes_transferred = written;
    figures.last_update = base::Time::Now();
    const double secs =
        std::chrono::duration<double>(figures.last_update.Sub(figures.start_time)).count();
    // The speed is the mean since the start, not that of the last block: 3,000,000 bytes after 1.5
    // seconds give 2,000,000 per second. When the clock shows no time passed, the division is
    // skipped and the earlier value stays.
    if (secs > 0)
      figures.speed = static_cast<int64_t>(static_cast<double>(figures.bytes_transferred) / secs);
    // Without a known size there is no percentage to compute, so such a transfer sends only its
    // first and last records.
    if (figures.bytes_total > 0 && progress) {
      auto [percent, left] = figures.CalculateProgress();
      progress(Record(percent, figures.bytes_transferred, figures.bytes_total,
                      figures.FormatSpeed(), models::FormatETA(left),
                      fmt::format("Downloading... {:.1f}%", percent), kind.blocks));
    }
  });

  // Sent before `fill` begins, so a request that is slow to answer or fails has still announced
  // itself.
  if (progress) progress(Record(0, 0, expected_size, "0 B/s", "", kind.starting, kind.edges));
  if (Err e = fill(writer)) return e;

  // Closing comes before the rename, so an error that only shows at close keeps the file from
  // taking the destination's name.
  if (Err e = file.Close()) return errors::Wrap(e, kind.move_failed);
  const fileops::Dir& dir = tmp->Holder();
  // Both names are resolved against the directory held since the temporary file was made, not by
  // walking the destination's path again.
  if (Err e = dir.Rename(tmp->Name(), dir, dest_file.Name()))
    return errors::Wrap(e, kind.move_failed);
  // Only after the rename: were it earlier, a failed rename would leave the temporary file behind.
  tmp->Keep();

  if (progress) {
    // An attempt begun again that wrote nothing more.
    if (figures.bytes_transferred != writer.Written()) {
      // If a first attempt reported 500 bytes and the next one wrote none, the callback never ran
      // again and the figures still say 500. The writer's own count replaces them, and the speed
      // is zeroed because it belonged to the dropped attempt.
      figures.bytes_transferred = writer.Written();
      figures.speed = 0;
    }
    progress(Record(100, figures.bytes_transferred, figures.bytes_total, figures.FormatSpeed(),
                    "0s", kind.completed, kind.edges));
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
  // The argument order differs from this method's own: the package name comes before the
  // destination here. The metadata is dropped, since this caller needs only success or failure.
  auto md = DownloadVersionWithProgress(ctx, version, package_name, dest_file, progress);
  return md ? nullptr : md.error();
}

// Works in four steps, each needing the one before: the metadata supplies the checksums, the link
// supplies the URL and the size, the transfer writes the file and feeds the digest, and the check
// compares the two. An error in any step ends the method with that error.
Result<models::VersionMetadata> HTTPClient::DownloadVersionWithProgress(
    const Context& ctx, const std::string& qualified_version, const std::string& package_name,
    const fileops::Place& dest_file, const models::ProgressCallback& progress) {
  if (package_name.empty()) return errors::Fail(errors::New("package name is required"));
  // The parsed channel selects the repository and the parsed version goes into the link request,
  // while the metadata request and the progress records take the qualified form.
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
  // `digest` now has three states: a null pointer when there are no checksums, a running pipeline,
  // or the error of a failed start. In the first and last the transfer gets a null pipeline and
  // hashes nothing.
  if (!metadata->checksums.empty()) digest = crypto::Sha256Pipeline::Start();
  Debug(fmt::format("starting download request for {}", label));
  if (Err e =
          DownloadFileWithProgress(ctx, link->url, dest_file, link->size, progress, package_name,
                                   qualified_version, digest ? digest->get() : nullptr))
    return errors::Fail(e);

  Debug("verifying download integrity");
  // Turns the three states of `digest` into text or an error. The initial value stands only when
  // there are no checksums, and VerifyFileShaEqual then fails before it looks at the digest.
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
  // The repository name becomes a segment of the request path, so it is checked before the URL is
  // built.
  if (Err e = transport::CheckPathSegment("repository", repo)) return errors::Fail(e);
  HttpRequest req;
  req.url = fmt::format("/{}/{}", repo, package_name);
  req.query = {{"platform", config_.platform}, {"version", version}};
  // Lets the layer judge a successful reply by its content: a JSON body that cannot be read as a
  // link counts as a failure of the request, while a body that is not JSON passes this check.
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
    // Replies outside the success range split at 400: a 304 is reported by its status text, a 404
    // by the message in its body.
    if (r.status < 400)
      return errors::Fail(
          errors::New(fmt::format("HTTP error: {}", logging::Outside{r.status_text})));
    models::TPXErrorResponse rec;
    if (r.IsJSON()) {
      auto j = base::ParseJson(r.body);
      // Folds a body that is not valid JSON and one with the wrong shape into a single result, so
      // one warning covers both. `rec` then keeps its defaults, and the caller still gets an API
      // error, not a parse error.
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
    // Parsed a second time because the check above can only return an error, not the record it
    // read.
    auto j = base::ParseJson(r.body);
    if (!j) return errors::Fail(errors::Wrap(j.error(), "failed to get presigned URL"));
    auto rec = models::TPXPresharedLinkResponse::FromJson(*j);
    if (!rec) return errors::Fail(errors::Wrap(rec.error(), "failed to get presigned URL"));
    link = *rec;
  }
  return PresignedLink{link.qorb_link, link.file_size_bytes};
}

Err HTTPClient::DownloadFileWithProgress(const Context& ctx, const std::string& url,
                                         const fileops::Place& dest_file, int64_t expected_size,
                                         const models::ProgressCallback& progress,
                                         const std::string& package_name,
                                         const std::string& version,
                                         crypto::Sha256Pipeline* digest) {
  // A file link is settled before any HTTP request is set up. The package name and version are not
  // passed on, so the records of a local copy carry neither.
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
  // Here the records in between carry the full context; a local copy's carry only the operation.
  kind.blocks = kind.edges;

  return Transfer(
      url, dest_file, expected_size, progress, kind, digest,
      [&](transport::DownloadWriter& writer) {
        // Filled through the target when writing to the file fails, so that the code after the
        // request can tell a disk failure from a network one.
        Err write_failure;
        transport::StreamTarget target = transport::DownloadTarget(
            writer,
            {.too_large = "download failed", .write_failed = "failed to write downloaded data"},
            &write_failure);
        HttpRequest req;
        req.url = url;
        req.absolute = true;
        // The request holds only a pointer, so `target`, and the writer and `write_failure` behind
        // it, must stay alive until Do returns.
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
        // Data still held by the writer goes out before success is reported; if that fails,
        // Transfer returns before the rename.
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
  // Zero means the link announced no size, so the source's own size is used. If that cannot be
  // read either, it stays 0, and the copy runs without a size limit or records per block.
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
                  [&](transport::DownloadWriter& writer) {
                    std::vector<char> buf(transport::kDownloadBlock);
                    for (;;) {
                      // Checked before every block, so a cancelled copy stops after at most one
                      // more block.
                      if (Err e = ctx.Error()) return errors::Wrap(e, "failed to copy local file");
                      auto n = src->Read(buf.data(), buf.size());
                      if (!n) return errors::Wrap(n.error(), "failed to copy local file");
                      // A read of zero bytes is the end of the file and the only successful way
                      // out of the loop.
                      if (*n == 0) return Err{};
                      // Tested before the write, so a source that has grown past the expected size
                      // is refused without its surplus reaching the temporary file.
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
  // This test must come first: without checksums no digest was taken, and the text passed in its
  // place means nothing.
  if (checksums.empty()) return errors::New("no checksums available for verification");
  if (!digest) return errors::Wrap(digest.error(), "failed to calculate SHA256");
  auto it = checksums.find("sha256");
  return VerifySHA256(path, *digest, it == checksums.end() ? "" : it->second);
}

// Reads no file: the digest was taken during the transfer, and `path` serves only the messages.
// Letter case is ignored, so a checksum published as "AB12..." matches a digest of "ab12...".
Err VerifySHA256(const std::string& path, const std::string& digest,
                 const std::string& expected_hex) {
  Debug(fmt::format("calculating {}'s sha256 for download integrity", path));
  if (base::EqualFold(digest, expected_hex)) {
    Debug(fmt::format("file {}'s sha256 equals received sha", path));
    return nullptr;
  }
  // The error carries both digests as values besides the message, so a caller can get at them
  // without parsing text.
  return std::make_shared<errors::DigestMismatchError>(
      fmt::format("file {} does not equal expected sha256 from remote: {}", path,
                  logging::Outside{expected_hex}),
      expected_hex, digest);
}

}  // namespace orvo::client::http
