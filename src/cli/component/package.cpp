/*
 * Streams one package over HTTP into a file the caller has opened, hashing the same bytes on the
 * way, and compares digests as text. The URL is checked first, then the hash pipeline starts, then
 * a single request feeds the writer. The digest is read only after the status is accepted and the
 * writer is flushed. The download returns the digest without judging it, so a caller that knows
 * the expected value compares the two itself.
 */
#include "cli/component/package.h"

#include <fmt/format.h>

#include "base/strfmt.h"
#include "crypto/sha256_pipeline.h"
#include "logging/outside.h"
#include "transport/download.h"
#include "transport/transport.h"
#include "transport/url.h"

namespace orvo::cli::component {
namespace {

constexpr int64_t kDownloadTimeoutSeconds = 7200;

Err CheckDownloadURL(const std::string& url) {
  auto parsed = transport::ParseURL(url);
  if (!parsed) return parsed.error();
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return errors::New(fmt::format("unsupported protocol scheme {}", base::Quote(parsed->scheme)));
  }
  return nullptr;
}

// A plain GET of a ready-made link: one attempt, no headers of ours, and no
// origin counts as the configured server's, so no secret goes along.
transport::TransportRequest DownloadRequest(const std::string& url,
                                            transport::StreamTarget& target) {
  transport::TransportRequest request;
  request.url = url;
  request.timeout_ms = kDownloadTimeoutSeconds * 1000;
  request.stream = &target;
  request.package_headers = false;
  request.user_agent.clear();
  request.default_accept = false;
  return request;
}

}  // namespace

Result<std::string> DownloadFile(const fileops::Context& ctx, const std::string& url,
                                 fileops::File& file, int64_t announced_size,
                                 const std::function<void(int64_t)>& on_received) {
  if (Err e = CheckDownloadURL(url)) return errors::Fail(errors::Wrap(e, "build download request"));
  auto digest = crypto::Sha256Pipeline::Start();
  if (!digest) return errors::Fail(errors::Wrap(digest.error(), "write download"));

  // The writer is given pointers to the file and the pipeline, and the target below gets the
  // address of write_failure, so these locals have to live until Send returns.
  transport::DownloadWriter writer(&file, announced_size, digest->get());
  Err write_failure;
  transport::StreamTarget target =
      transport::DownloadTarget(writer, {.too_large = "download", .write_failed = "write download"},
                                &write_failure, on_received);
  transport::HttpResult res = transport::Send(ctx, DownloadRequest(url, target));
  if (res.transport_error) {
    // A failed local write comes back as the transfer's error too. Comparing the two tells it from
    // a network failure and keeps the "download: " prefix off it.
    if (write_failure && res.transport_error == write_failure) return errors::Fail(write_failure);
    // What arrived stays in the file; the transfer's failure is reported.
    (void)writer.Flush();
    return errors::Fail(errors::Wrap(res.transport_error, "download"));
  }
  if (res.response.status != 200) {
    return errors::Fail(errors::New(fmt::format("download returned HTTP {}", res.response.status)));
  }
  // The digest is asked for only after a good flush, so a file that could not be written in full
  // yields no digest.
  if (Err e = writer.Flush()) return errors::Fail(errors::Wrap(e, "write download"));
  return (*digest)->FinalHex();
}

Err MatchSHA256(const std::string& actual_hex, const std::string& expected_hex) {
  // Only the case is folded: blanks around the expected text, or an empty one, still count as a
  // mismatch.
  if (base::ToLower(actual_hex) == base::ToLower(expected_hex)) return nullptr;
  return errors::New(fmt::format("SHA256 mismatch: expected {}, got {}",
                                 logging::Outside{expected_hex}, actual_hex));
}

}  // namespace orvo::cli::component
