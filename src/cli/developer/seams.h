// The replaceable seams of the devmode group: the login client factories,
// the developer-mode client behind the vendor check and the device
// registration, the browser launch and the path of the developer profile
// file. Handlers reach them through Seams(); tests replace them with
// ScopedSeamsForTesting.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "developerlogin/developerauth/login_client.h"
#include "developerlogin/devmodecli/devmode_client.h"
#include "errors/errors.h"

namespace orvo::cli::developer {

namespace developerauth = ::developerlogin::developerauth;
namespace devmodecli = ::developerlogin::devmodecli;

using AuthClientInterface = developerauth::AuthClientInterface;
using LogoutAuthClientInterface = developerauth::LogoutAuthClientInterface;
using TokenProvider = developerauth::TokenProvider;

class VendorChecker {
 public:
  virtual ~VendorChecker() = default;
  virtual Result<std::vector<devmodecli::Vendor>> GetVendors(const std::string& access_token) = 0;
};

class DeviceEnabler {
 public:
  virtual ~DeviceEnabler() = default;
  virtual Err EnableDevice(const std::string& access_token,
                           const devmodecli::EnableRequest& request) = 0;
  virtual Result<std::vector<devmodecli::Vendor>> GetVendors(const std::string& access_token) = 0;
};

// The developer-mode client under both seam interfaces.
class DevModeServiceClient : public VendorChecker, public DeviceEnabler {
 public:
  explicit DevModeServiceClient(devmodecli::Client client) : client_(std::move(client)) {}
  Result<std::vector<devmodecli::Vendor>> GetVendors(const std::string& access_token) override {
    return client_.GetVendors(access_token);
  }
  Err EnableDevice(const std::string& access_token,
                   const devmodecli::EnableRequest& request) override {
    return client_.EnableDevice(access_token, request);
  }

 private:
  devmodecli::Client client_;
};

using AuthClientFactory = std::function<Result<std::unique_ptr<AuthClientInterface>>(
    const std::vector<developerauth::Option>&)>;
using LogoutAuthClientFactory = std::function<Result<std::unique_ptr<LogoutAuthClientInterface>>(
    const std::vector<developerauth::Option>&)>;
using VendorCheckerFactory = std::function<std::unique_ptr<VendorChecker>()>;
using TavrinConfigPathFunc = std::function<std::string()>;

struct DeveloperSeams {
  AuthClientFactory new_auth_client;
  LogoutAuthClientFactory new_logout_auth_client;
  VendorCheckerFactory new_vendor_checker;
  std::function<bool(const std::string& address)> open_browser_fn;
  TavrinConfigPathFunc get_tavrin_config_path;
};

// The production values: NewDevicesSharedLogin, a developer-mode client on
// the built-in (or configured) address, OpenBrowser, "config" in the
// profiles directory.
DeveloperSeams ProductionSeams();
const DeveloperSeams& Seams();

class ScopedSeamsForTesting {
 public:
  explicit ScopedSeamsForTesting(DeveloperSeams seams);
  ~ScopedSeamsForTesting();
  ScopedSeamsForTesting(const ScopedSeamsForTesting&) = delete;
  ScopedSeamsForTesting& operator=(const ScopedSeamsForTesting&) = delete;

 private:
  DeveloperSeams previous_;
};

// Starts the first browser launcher found on the search path with the
// address as its only argument (no shell, standard streams on the null
// device, not waited for); false when none could be started.
bool OpenBrowser(const std::string& address);

}  // namespace orvo::cli::developer
