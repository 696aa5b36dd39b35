// The failure record of the install road and the seams of its handler.
#pragma once

#include <cstdint>
#include <string>

#include "client/registry.h"
#include "config/config_manager.h"
#include "errors/errors.h"
#include "models/component.h"
#include "sdkversion/sdkversion.h"

namespace orvo::cli::sdk {

inline constexpr int kErrorCodeConfig = 1;
inline constexpr int kErrorCodeNetwork = 2;
inline constexpr int kErrorCodeInstallation = 3;
inline constexpr int kErrorCodeAlreadyInstalled = 4;
inline constexpr int kErrorCodeVersionNotFound = 5;

// Only codes 4 and 5 travel inside an InstallError; the handler hands codes
// 1 to 3 to its error function directly. Its text is the message alone.
class InstallError : public errors::Error {
 public:
  InstallError(int code, std::string message, std::string version, Err cause = nullptr)
      : code_(code),
        message_(std::move(message)),
        version_(std::move(version)),
        cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  // What the message was made from, for callers that look for it.
  Err Unwrap() const override { return cause_; }
  int Code() const { return code_; }
  // The qualified version concerned; may be empty.
  const std::string& Version() const { return version_; }

 private:
  int code_;
  std::string message_;
  std::string version_;
  Err cause_;
};

inline Err NewInstallError(int code, std::string message, std::string version,
                           Err cause = nullptr) {
  return std::make_shared<InstallError>(code, std::move(message), std::move(version),
                                        std::move(cause));
}

// What the install handler works with.
struct InstallDeps {
  config::ConfigManagerInterface* config_manager = nullptr;
  client::BackendManagerInterface* backend_manager = nullptr;
  // Empty means "no requirements file".
  sdkversion::RequirementsProvider requirements_provider;
};

}  // namespace orvo::cli::sdk
