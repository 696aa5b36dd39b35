// The client of the developer-mode service: the vendors registered to the
// logged-in developer, and the registration of a device for developer mode
// under one of them. Both requests carry the developer's access token as a
// bearer token; nothing is retried.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "errors/errors.h"

namespace developerlogin::devmodecli {

using orvo::Err;
using orvo::Result;

struct Vendor {
  std::string id;            // "vendorId"
  std::string company_name;  // "companyName"

  orvo::base::OJson ToJson() const;
  bool operator==(const Vendor&) const = default;
};

struct EnableRequest {
  std::string vendor_id;
  std::string code;  // the validation code the device shows
};

// A request the service refused: its status and its body unchanged.
class Error : public orvo::errors::Error {
 public:
  Error(int status_code, std::string message, Err cause = nullptr)
      : status_code_(status_code), message_(std::move(message)), cause_(std::move(cause)) {}
  // "http <status>: <body>", with ": <cause>" when there is one.
  std::string Message() const override;
  Err Unwrap() const override { return cause_; }
  int StatusCode() const { return status_code_; }

 private:
  int status_code_;
  std::string message_;
  Err cause_;
};

// "device registration limit exceeded": a registration answered with 409.
extern const Err ErrDeviceLimitExceeded;

// The status of an Error in the chain, else 0.
int StatusCode(const Err& err);

class Client {
 public:
  // The developer portal's address (the build's, or ORVO_DEVPORTAL_BASE_URL)
  // followed by "/developer-mode/api". An address that is not allowed fails
  // each request with "create request: ...".
  static Client New();
  // A client on the given service address (".../developer-mode/api").
  explicit Client(std::string base_url);

  Result<std::vector<Vendor>> GetVendors(const std::string& access_token) const;
  Err EnableDevice(const std::string& access_token, const EnableRequest& request) const;

  const std::string& BaseURL() const { return base_url_; }

 private:
  Client(std::string base_url, Err base_error)
      : base_url_(std::move(base_url)), base_error_(std::move(base_error)) {}
  std::string base_url_;
  Err base_error_;
};

}  // namespace developerlogin::devmodecli
