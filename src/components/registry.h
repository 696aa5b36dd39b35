// The fixed table of the components the tool itself knows and installs with
// an SDK version, the order `sdk install` installs them in, and the records
// of the update registry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/update_implementation.h"
#include "models/component.h"

namespace orvo::components {

using client::RemoteClientPtr;

inline constexpr std::string_view kSDKComponent = "orvo-sdk";
inline constexpr std::string_view kVirtualDeviceComponent = "orvo-virtual-device";
inline constexpr std::string_view kTelemetryComponent = "telemetry";

// Name -> record. Built on first use with the three known components (no
// custom installs); read-only once commands run.
const std::map<std::string, models::Component, std::less<>>& ComponentRegistry();

// "telemetry", "orvo-sdk", "orvo-virtual-device": the telemetry service first,
// the virtual device after the SDK whose program installs it.
const std::vector<std::string>& InstallationOrder();

// A copy of the registered record, or nullopt for an unknown name.
std::optional<models::Component> GetComponent(std::string_view name);

struct InstallDecision {
  bool ask = false;      // the run should ask the user (install is the default answer)
  bool install = false;  // install without asking
};
// For a registered component: ask = Interactive && can_ask, install =
// DefaultInstall; both false for an unknown name.
InstallDecision ShouldInstallComponent(std::string_view name, bool can_ask);

// Start-up wiring only (main thread, before any command runs): attaches the
// custom install of a registered component. Returns false for an unknown name.
bool SetCustomInstall(std::string_view name, models::InstallFunc install);

// An entry of the update registry: a component and how to update it.
struct UpdateComponent {
  models::Component component;
  std::shared_ptr<client::UpdateImplementation> update;

  std::string GetPublicDirectoryName() const { return component.GetPublicDirectoryName(); }
};

using UpdateComponentMap = std::map<std::string, UpdateComponent>;

}  // namespace orvo::components
