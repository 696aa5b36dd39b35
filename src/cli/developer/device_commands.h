// `devmode enable-device` and `devmode list-vendors`: on behalf of the
// logged-in developer, register a device for developer mode under one of the
// developer's vendors (chosen by --vendor, by being the only one, or by
// asking), or list those vendors for scripts.
//
// Both take the access token from the login client (refreshed first when it
// expires within 5 minutes) and never show it. Every failure is a
// DevmodeError whose code is the exit status.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "cli/developer/seams.h"
#include "errors/errors.h"
#include "framework/command.h"

namespace orvo::cli::developer {

// One vendor of the selection record, with the number that picks it.
struct VendorChoice {
  std::string company_name;
  std::string number;  // "1", "2", ...

  base::OJson ToJson() const;
};

// The result record of enable-device: the success, the error, and the
// vendor selection record of JSON mode.
struct EnableDeviceResponse {
  std::string status;
  std::optional<int64_t> error_code;
  std::string error_message;
  std::string message;
  std::vector<VendorChoice> vendors;  // omitted when empty

  base::OJson ToJson() const;
};

struct ListVendorEntry {
  std::string id;
  std::string company_name;

  base::OJson ToJson() const;
};

struct ListVendorsResponse {
  std::string status;
  std::vector<ListVendorEntry> vendors;  // always written, [] when empty

  base::OJson ToJson() const;
};

// The human texts of the two results: a confirmation, and the one-line
// default text form of the vendor list, {success [{V1 Acme} {V2 Beta}]}.
std::string RenderEnableDevice(const EnableDeviceResponse& response);
std::string RenderListVendors(const ListVendorsResponse& response);

// The options of enable-device.
struct EnableDeviceOptions {
  std::string code;
  std::string vendor;
};

class EnableDeviceCommand {
 public:
  // `in_fd` is where the numbered list and the JSON selection read the
  // answer (standard input).
  EnableDeviceCommand(developerauth::TokenProvider& auth, DeviceEnabler& devmode, int in_fd = 0)
      : auth_(auth), devmode_(devmode), in_fd_(in_fd) {}

  Result<EnableDeviceResponse> Run(const EnableDeviceOptions& options);

 private:
  Result<std::string> ResolveVendorByFlag(const std::string& vendor_id,
                                          const std::vector<devmodecli::Vendor>& vendors);
  Result<std::string> SelectVendor(const std::vector<devmodecli::Vendor>& vendors);
  Result<std::string> PromptVendorSelection(const std::vector<devmodecli::Vendor>& vendors);
  Result<std::string> SelectVendorInteractive(const std::vector<devmodecli::Vendor>& vendors);
  Err EnableDevice(const std::string& token, const std::string& vendor_id, const std::string& code);

  developerauth::TokenProvider& auth_;
  DeviceEnabler& devmode_;
  int in_fd_;
};

class ListVendorsCommand {
 public:
  ListVendorsCommand(developerauth::TokenProvider& auth, DeviceEnabler& devmode)
      : auth_(auth), devmode_(devmode) {}
  Result<ListVendorsResponse> Run();

 private:
  developerauth::TokenProvider& auth_;
  DeviceEnabler& devmode_;
};

// Refuses a --code or --vendor value holding CR, LF or NUL: each becomes a
// request header of its own, and such a byte would start another header.
Err CheckHeaderValue(std::string_view option, std::string_view value);

// Reads one whitespace-delimited decimal integer from `fd`, one byte at a
// time (nothing past the number and the byte after it is consumed).
std::optional<int64_t> ReadNumber(int fd);

// Seams of the two commands (production: the login client without options,
// the developer-mode client on the built-in address, the terminal list).
extern std::function<Result<std::unique_ptr<developerauth::TokenProvider>>()> NewTokenProvider;
extern std::function<std::unique_ptr<DeviceEnabler>()> NewDeviceEnabler;
extern std::function<Result<int>(std::string_view label, const std::vector<std::string>& items)>
    SelectItem;

// The handlers' bodies: the result, or the DevmodeError to show. Their
// commands (kEnableDeviceSubcommand, kListVendorsSubcommand in handlers.h) print
// the result, or show the failure and end the process.
Result<EnableDeviceResponse> RunEnableDevice(const EnableDeviceOptions& options);
Result<ListVendorsResponse> RunListVendors();

}  // namespace orvo::cli::developer
