// `devmode enable-device` and `devmode list-vendors`: on behalf of the
// logged-in developer, register a device for developer mode under one of the
// developer's vendors (chosen by --vendor, by being the only one, or by
// asking), or list those vendors for scripts.
//
// Both take the access token from the login client (refreshed first when it
// expires within 5 minutes) and never show it. Every failure is a
// CommandError whose code is the exit status.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "cli/developer/seams.h"
#include "cli/framework/command.h"
#include "errors/errors.h"
#include "logging/result_value.h"

namespace orvo::cli::developer {

// The result record of enable-device: the success, the error, and the
// vendor selection record of JSON mode.
struct EnableDeviceResponse {
  std::string status;
  std::optional<int64_t> error_code;
  std::string error_message;
  std::string message;
  // One entry per vendor: {"companyName": ..., "number": "1"}.
  std::vector<std::pair<std::string, std::string>> vendors;  // (company name, number)

  base::OJson ToJson() const;
};

struct ListVendorEntry {
  std::string id;
  std::string company_name;
};

struct ListVendorsResponse {
  std::string status;
  std::vector<ListVendorEntry> vendors;  // always written, [] when empty

  base::OJson ToJson() const;
  // The one-line default text form: {success [{V1 Acme} {V2 Beta}]}, the
  // service's texts with their control characters escaped.
  std::string HumanText() const;
};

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

  Result<logging::ResultValue> Run(const EnableDeviceOptions& options);

 private:
  Result<std::string> ResolveVendorByFlag(const std::string& vendor_id,
                                          const std::vector<devmodecli::Vendor>& vendors);
  Result<std::string> SelectVendor(const std::vector<devmodecli::Vendor>& vendors);
  Result<std::string> PromptVendorSelection(const std::vector<devmodecli::Vendor>& vendors);
  Result<std::string> SelectVendorInteractive(const std::vector<devmodecli::Vendor>& vendors);
  Err EnableDevice(const std::string& token, const std::string& vendor_id,
                   const std::string& code);

  developerauth::TokenProvider& auth_;
  DeviceEnabler& devmode_;
  int in_fd_;
};

class ListVendorsCommand {
 public:
  ListVendorsCommand(developerauth::TokenProvider& auth, DeviceEnabler& devmode)
      : auth_(auth), devmode_(devmode) {}
  Result<logging::ResultValue> Run();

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

// The handlers' bodies: the result, or the CommandError to show.
Result<logging::ResultValue> RunEnableDevice(framework::Command& cmd);
Result<logging::ResultValue> RunListVendors();

// The handlers: print the outcome through OutputResult, which ends the
// process on failure.
Err EnableDeviceHandler(framework::Command& cmd, const framework::Args& args);
Err ListVendorsHandler(framework::Command& cmd, const framework::Args& args);

// Declares enable-device's options and texts, and list-vendors' texts.
void ConfigureEnableDevice(framework::Command& cmd);
void ConfigureListVendors(framework::Command& cmd);

}  // namespace orvo::cli::developer
