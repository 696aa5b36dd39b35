/*
 * Checks the printed bytes and the returned error of the update output step, in human and JSON
 * mode, for each mix of updated and failed components. It calls the output step directly with
 * ready-made lists, so no update manager or remote client is involved. Each case sets up the
 * global logger first, because the logger decides the output mode.
 */
#include "cli/update/update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/logger.h"
#include "tests/support/capture.h"

namespace orvo::cli::update {
namespace {

struct OutputCase {
  std::string what;
  bool json;
  std::vector<orvo::update::ComponentSuccess> updated;
  std::vector<orvo::update::ComponentError> failed;
  // The exact expected output, final newline included; a change in field order, indentation or
  // wording fails the case.
  std::string want;
  int want_code;  // 0: success
};

// The same four mixes run in both modes: nothing, updated only, both, failed only. The mixed cases
// expect code 1 although one component was updated.
TEST(UpdateOutputTest, HumanAndJsonResults) {
  const orvo::update::ComponentSuccess cli{.name = "Orvo CLI", .version = "2.0.0"};
  const orvo::update::ComponentError tel{.name = "Telemetry", .error = "unreachable"};
  const std::vector<OutputCase> cases = {
      {"human, nothing", false, {}, {}, "All components are up to date\n", 0},
      {"human, updated",
       false,
       {cli},
       {},
       "Updated components:\n- Orvo CLI updated to version 2.0.0\n",
       0},
      {"human, mixed",
       false,
       {cli},
       {tel},
       "Updated components:\n- Orvo CLI updated to version 2.0.0\n\nFailed component "
       "updates:\n- Telemetry failed: unreachable\n",
       1},
      {"human, failed only",
       false,
       {},
       {tel},
       "Failed component updates:\n- Telemetry failed: unreachable\n",
       1},
      {"json, nothing",
       true,
       {},
       {},
       "{\n  \"status\": \"success\",\n  \"message\": \"All components are up to date\"\n}\n",
       0},
      {"json, updated",
       true,
       {cli},
       {},
       "{\n  \"status\": \"success\",\n  \"updatedComponents\": [\n    {\n      \"Name\": \"Orvo "
       "CLI\",\n      \"version\": \"2.0.0\"\n    }\n  ],\n  \"message\": \"Successfully updated "
       "1 component(s)\"\n}\n",
       0},
      {"json, mixed",
       true,
       {cli},
       {tel},
       "{\n  \"status\": \"error\",\n  \"errorCode\": 1,\n  \"errorMessage\": \"One or more "
       "components failed to update\",\n  \"updatedComponents\": [\n    {\n      \"Name\": "
       "\"Orvo CLI\",\n      \"version\": \"2.0.0\"\n    }\n  ],\n  \"failedComponents\": "
       "[\n    {\n      \"Name\": \"Telemetry\",\n      \"error\": \"unreachable\"\n    "
       "}\n  ]\n}\n",
       1},
      {"json, failed only",
       true,
       {},
       {tel},
       "{\n  \"status\": \"error\",\n  \"errorCode\": 1,\n  \"errorMessage\": \"One or more "
       "components failed to update\",\n  \"failedComponents\": [\n    {\n      \"Name\": "
       "\"Telemetry\",\n      \"error\": \"unreachable\"\n    }\n  ]\n}\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logging::Initialize(c.json, false);
    // Descriptor 1 is standard output. The capture starts after the logger is set up and before
    // the call, and its text is taken before the comparisons.
    test_support::CaptureFD out(1);
    Err err = HandleComponentUpdatesOutput(c.updated, c.failed);
    std::string printed = out.Finish();
    EXPECT_EQ(printed, c.want);
    if (c.want_code == 0) {
      EXPECT_EQ(err, nullptr);
    } else {
      const auto* ce = errors::FindCommandError(err);
      // Stops the test here on a missing command error, since the next line dereferences the
      // pointer.
      ASSERT_NE(ce, nullptr);
      EXPECT_EQ(ce->ErrorCode(), c.want_code);
      EXPECT_EQ(errors::Text(err), "");  // printed already: Execute adds nothing
    }
  }
  // The last case leaves the logger in JSON mode; clearing it keeps that mode from reaching later
  // tests in the same process.
  logging::SetGlobalLogger(nullptr);
}

}  // namespace
}  // namespace orvo::cli::update
