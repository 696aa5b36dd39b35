#include "cli/component/package.h"

#include <fmt/format.h>

#include "base/strfmt.h"
#include "client/http/crypto_api.h"
#include "client/http/http_layer.h"

namespace orvo::cli::component {
namespace {

constexpr int64_t kDownloadTimeoutSeconds = 7200;

Err CheckDownloadURL(const std::string& url) {
  auto parsed = client::http::ParseURL(url);
  if (!parsed) return parsed.error();
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return errors::New(fmt::format("unsupported protocol scheme {}", base::Quote(parsed->scheme)));
  }
  return nullptr;
}

// A plain GET of a ready-made link: one attempt, no headers of ours, and no
// origin counts as the configured server's, so no secret goes along.
client::http::TransportRequest DownloadRequest(const std::string& url,
                                               client::http::StreamTarget& target) {
  client::http::TransportRequest request;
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
                                 fileops::File& file, int64_t announced_size) {
  if (Err e = CheckDownloadURL(url)) return errors::Fail(errors::Wrap(e, "build download request"));
  auto sha = client::http::crypto::Sha256::New();
  if (!sha) return errors::Fail(errors::Wrap(sha.error(), "write download"));

  Err write_failure;
  int64_t received = 0;
  client::http::StreamTarget target;
  target.write = [&](std::string_view block) -> Err {
    received += static_cast<int64_t>(block.size());
    if (announced_size > 0 && received > announced_size) {
      write_failure = errors::Wrap(client::http::SizeExceededError(announced_size), "download");
      return write_failure;
    }
    if (Err e = file.Write(block)) {
      write_failure = errors::Wrap(e, "write download");
      return write_failure;
    }
    sha->Update(block.data(), block.size());
    return nullptr;
  };
  client::http::HttpResult res = client::http::Send(ctx, DownloadRequest(url, target));
  if (res.transport_error) {
    if (write_failure && res.transport_error == write_failure) return errors::Fail(write_failure);
    return errors::Fail(errors::Wrap(res.transport_error, "download"));
  }
  if (res.response.status != 200) {
    return errors::Fail(
        errors::New(fmt::format("download returned HTTP {}", res.response.status)));
  }
  return sha->FinalHex();
}

Err MatchSHA256(const std::string& actual_hex, const std::string& expected_hex) {
  if (base::ToLower(actual_hex) == base::ToLower(expected_hex)) return nullptr;
  return errors::New(fmt::format("SHA256 mismatch: expected {}, got {}", expected_hex, actual_hex));
}

}  // namespace orvo::cli::component
