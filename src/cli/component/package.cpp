#include "cli/component/package.h"

#include <fmt/format.h>

#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "logging/outside.h"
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
  auto sha = crypto::Sha256::New();
  if (!sha) return errors::Fail(errors::Wrap(sha.error(), "write download"));

  Err write_failure;
  int64_t received = 0;
  transport::StreamTarget target;
  target.write = [&](std::string_view block) -> Err {
    received += static_cast<int64_t>(block.size());
    if (announced_size > 0 && received > announced_size) {
      write_failure = errors::Wrap(transport::SizeExceededError(announced_size), "download");
      return write_failure;
    }
    if (Err e = file.Write(block)) {
      write_failure = errors::Wrap(e, "write download");
      return write_failure;
    }
    sha->Update(block.data(), block.size());
    if (on_received) on_received(received);
    return nullptr;
  };
  transport::HttpResult res = transport::Send(ctx, DownloadRequest(url, target));
  if (res.transport_error) {
    if (write_failure && res.transport_error == write_failure) return errors::Fail(write_failure);
    return errors::Fail(errors::Wrap(res.transport_error, "download"));
  }
  if (res.response.status != 200) {
    return errors::Fail(errors::New(fmt::format("download returned HTTP {}", res.response.status)));
  }
  return sha->FinalHex();
}

Err MatchSHA256(const std::string& actual_hex, const std::string& expected_hex) {
  if (base::ToLower(actual_hex) == base::ToLower(expected_hex)) return nullptr;
  return errors::New(fmt::format("SHA256 mismatch: expected {}, got {}",
                                 logging::Outside{expected_hex}, actual_hex));
}

}  // namespace orvo::cli::component
