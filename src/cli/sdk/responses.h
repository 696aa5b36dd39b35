// The result records that only the sdk group prints.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "cli/sdk/handler_support.h"
#include "logging/failure.h"
#include "models/response.h"

namespace orvo::cli::sdk {

// Result of `sdk install`; every key but "status" is left out when empty.
struct InstallResponse : models::BaseResponse {
  std::string version;
  bool is_default_version = false;
  std::string release_notes;

  base::OJson ToJson() const;
};

// Result of `sdk uninstall`.
struct UninstallResponse : models::BaseResponse {
  std::string version;
  bool was_default_version = false;
  bool default_version_unset = false;

  base::OJson ToJson() const;
};

// Result of `sdk use`.
struct SetDefaultVersionResponse : models::BaseResponse {
  std::string version;
  std::string previous_default_version;
  std::string message;

  base::OJson ToJson() const;
};

// Result of `sdk set-channel`.
struct SetDefaultChannelResponse : models::BaseResponse {
  std::string channel;
  std::string previous_default_channel;

  base::OJson ToJson() const;
};

// One entry of ListInstalledVersionsResponse.
struct InstalledVersionItem {
  std::string version;
  std::string channel;
  bool is_default = false;

  base::OJson ToJson() const;
};

// The error record of `sdk list-installed` (its success result is a table).
struct ListInstalledVersionsResponse : models::BaseResponse {
  std::vector<InstalledVersionItem> versions;
  std::string default_version;
  int64_t total_count = 0;

  base::OJson ToJson() const;
};

// Result of `sdk config doctor`: the three counters are always written.
struct ConfigDoctorResponse : models::BaseResponse {
  int64_t validated_components = 0;
  int64_t corrupted_components = 0;
  int64_t removed_components = 0;
  std::vector<std::string> issues;  // omitted when empty

  base::OJson ToJson() const;
};

// Result of `sdk link`; every key but "status" is left out when empty.
struct LinkResponse : models::BaseResponse {
  std::string path;
  std::vector<std::string> sdks_found;
  std::vector<std::string> symlinks_created;

  base::OJson ToJson() const;
};

// Result of `sdk config setup`; every key but "status" is left out when empty.
struct ConfigSetupResponse : models::BaseResponse {
  std::string sdk_path;
  // component directory name -> channel -> versions moved
  std::map<std::string, std::map<std::string, std::vector<std::string>>> migrated_versions;
  std::string config_path;

  base::OJson ToJson() const;
};

using models::ErrorRecord;

// A failed sdk command as it is shown and counted: the exit code, the
// message and the failure metric's label (none: no metric).
struct Failure {
  int64_t code = 1;
  std::string message;
  std::string label;
};

// What a command's computing step returns: its result, or how it failed.
template <class T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> Failed(int64_t code, std::string message, std::string label = "") {
  return std::unexpected(Failure{code, std::move(message), std::move(label)});
}

// The failure as most sdk commands end: shown as every command's failure is,
// with the error record of the command's own response type, then the
// failure metric under its label, then the exit code.
template <class Response>
Err FailCommand(const std::string& command, const Failure& failure) {
  Err carrier = logging::FailCommand<Response>(failure.code, failure.message);
  EmitCommandFailure(command, failure.label);
  return carrier;
}

}  // namespace orvo::cli::sdk
