/*
 * Keeps one process-wide set of replaceable functions through which handlers reach the login
 * clients, the vendor check, the browser and the profile path. Production functions fill it on
 * first use, and Seams() hands it out. A scoped test object swaps in a whole set and puts the
 * earlier one back when it ends.
 */
#include "cli/developer/seams.h"

#include <mutex>

#include "base/paths.h"
#include "config/config_manager.h"
#include "exec/exec.h"

namespace orvo::cli::developer {
namespace {

std::mutex& SeamsMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Call with SeamsMu() held. Never deleted, so it outlives static destruction.
DeveloperSeams& Slot() {
  static auto* seams = new DeveloperSeams(ProductionSeams());
  return *seams;
}

}  // namespace

DeveloperSeams ProductionSeams() {
  DeveloperSeams s;
  s.new_auth_client = [](const std::vector<developerauth::Option>& options)
      -> Result<std::unique_ptr<AuthClientInterface>> {
    auto client = developerauth::Client::NewDevicesSharedLogin(options);
    if (!client) return errors::Fail(client.error());
    return std::unique_ptr<AuthClientInterface>(std::move(*client));
  };
  s.new_logout_auth_client = [](const std::vector<developerauth::Option>& options)
      -> Result<std::unique_ptr<LogoutAuthClientInterface>> {
    auto client = developerauth::Client::NewDevicesSharedLogin(options);
    if (!client) return errors::Fail(client.error());
    return std::unique_ptr<LogoutAuthClientInterface>(std::move(*client));
  };
  s.new_vendor_checker = []() -> std::unique_ptr<VendorChecker> {
    return std::make_unique<DevModeServiceClient>(devmodecli::Client::New());
  };
  s.open_browser_fn = OpenBrowser;
  s.get_tavrin_config_path = [] {
    return base::JoinPath(config::NewDefaultConfigManager()->GetProfilesBaseDir(), "config");
  };
  return s;
}

// The lock ends on return but the reference still points at the live slot: replace seams only
// while no handler uses them.
const DeveloperSeams& Seams() {
  std::lock_guard lock(SeamsMu());
  return Slot();
}

// Scopes may nest, but must end in reverse order, as each restores the set it displaced.
ScopedSeamsForTesting::ScopedSeamsForTesting(DeveloperSeams seams) {
  std::lock_guard lock(SeamsMu());
  previous_ = std::move(Slot());
  Slot() = std::move(seams);
}

ScopedSeamsForTesting::~ScopedSeamsForTesting() {
  std::lock_guard lock(SeamsMu());
  Slot() = std::move(previous_);
}

bool OpenBrowser(const std::string& address) {
  static const char* kLaunchers[] = {"x-www-browser", "xdg-open", "sensible-browser",
                                     "firefox",       "chromium", "google-chrome"};
  for (const char* launcher : kLaunchers) {
    exec::Command cmd = exec::DefaultCommandExecutor().SetupExecCommand(launcher, {address});
    if (cmd.lookup_error) continue;
    // True means a launcher started, not that a page opened; later launchers are then not tried.
    if (exec::StartDetached(std::move(cmd))) return true;
  }
  return false;
}

}  // namespace orvo::cli::developer
