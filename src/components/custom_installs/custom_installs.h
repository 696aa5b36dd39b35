// The virtual device's custom install: its package is downloaded into the
// virtual device's place in the install tree and handed to the SDK program
// of the same version, which owns the device's files from then on.
#pragma once

#include "models/component.h"

namespace orvo::components::custom_installs {

// The operation attached to the "orvo-virtual-device" registry record. It
// does nothing when the SDK of that version already carries the device's
// images (<sdk>/tvd/images or <sdk>/ovd/images); otherwise it downloads the
// package to the device's install path, runs the SDK program with "install
// --component simulator-tv --path <file>" and removes the download again.
// It records nothing in components.json.
models::InstallFunc TVDCustomInstall();

// Start-up wiring (main thread, before any command runs, after the update
// registry copied its records): attaches the virtual device's custom install
// and the telemetry service's (telemetry_component::CustomInstall) to the
// component registry.
void AttachCustomInstalls();

}  // namespace orvo::components::custom_installs
