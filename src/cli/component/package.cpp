#include "cli/component/package.h"

#include <fmt/format.h>

#include "base/strfmt.h"
#include "client/http/crypto_api.h"
#include "client/http/http_layer.h"
#include "fileops/context.h"

namespace orvo::cli::component {
namespace {

constexpr int64_t kDownloadTimeoutSeconds = 7200;

}  // namespace

Result<std::string> DownloadFile(const std::string& url, fileops::File& file) {
  auto parsed = client::http::ParseURL(url);
  if (!parsed) return errors::Fail(errors::Wrap(parsed.error(), "build download request"));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return errors::Fail(errors::Wrap(
        errors::New(fmt::format("unsupported protocol scheme {}", base::Quote(parsed->scheme))),
        "build download request"));
  }
  auto sha = client::http::crypto::Sha256::New();
  if (!sha) return errors::Fail(errors::Wrap(sha.error(), "write download"));

  // No base URL: the link's origin never counts as the configured server's,
  // so neither the token nor the version header is attached.
  client::http::HttpLayerOptions options;
  options.timeout_seconds = kDownloadTimeoutSeconds;
  options.retry_count = 0;
  client::http::HttpLayer layer(options);

  Err write_failure;
  client::http::StreamTarget target;
  target.write = [&](std::string_view block) -> Err {
    if (Err e = file.Write(block)) {
      write_failure = errors::Wrap(e, "write download");
      return write_failure;
    }
    sha->Update(block.data(), block.size());
    return nullptr;
  };
  client::http::HttpRequest request;
  request.url = url;
  request.absolute = true;
  request.stream = &target;
  client::http::HttpResult res = layer.Do(fileops::Context::Background(), request);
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
