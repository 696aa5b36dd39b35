// The component group's shared result records as the encoder writes them:
// key order, the keys left out when empty and those written as null.
#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "cli/component/install.h"
#include "cli/component/local_views.h"
#include "tests/support/json_text.h"

namespace orvo::cli::component {
namespace {

using test_support::Compact;

// Each case builds one record and compares its whole compact JSON text, so a renamed, reordered,
// added or dropped key fails the test.
TEST(ComponentRecordsTest, EmptyAndFullRecords) {
  struct Case {
    const char* name;
    // A function instead of a stored record lets records of different types share one table, as
    // each returns the same JSON type.
    std::function<base::OJson()> record;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"install, empty: the installed list is always written",
       [] { return InstallResponse{}.ToJson(); }, R"({"status":"","installed":[]})"},
      {"install, an error code of 0 is written",
       [] {
         // The code is optional: a set 0 is written as "errorCode":0, while the unset one in the
         // first case leaves no key. A test for zero in place of a test for presence would lose
         // it.
         InstallResponse r;
         r.status = "error";
         r.error_code = 0;
         return r.ToJson();
       },
       R"({"status":"error","errorCode":0,"installed":[]})"},
      {"install, everything set",
       [] {
         // The second command, "go", has no description and no aliases, so it shrinks to
         // {"name":"go"}, while "run" keeps all three keys.
         InstalledItemResult item{.name = "ovd",
                                  .version = "1.0.0-beta.1",
                                  .file_size_bytes = 10,
                                  .already_installed = true,
                                  .source = "/x.tar.gz",
                                  .source_type = "local",
                                  .new_commands = {{"run", "Runs", {"r"}}, {"go", "", {}}},
                                  .cross_track_warning = CrossTrackWarning{
                                      "beta", "stable", "0.9.0", "orvo component use ovd"}};
         // Left at its defaults apart from name and version, this item is written with just those
         // two keys; its size, flags, source, commands and warning all vanish.
         InstalledItemResult lib;
         lib.name = "lib";
         lib.version = "2.0.0";
         // The unset code and the empty message leave no keys here, so "source" follows "status"
         // directly in the expected text.
         InstallResponse r{.status = "success",
                           .error_code = std::nullopt,
                           .error_message = "",
                           .source = "local",
                           .resolved_from = "^1.0.0",
                           .installed = {item, lib},
                           .compatibility_warnings = {{"ovd", "lib", "^1.0.0", "2.0.0"}}};
         return r.ToJson();
       },
       R"({"status":"success","source":"local","resolved_from":"^1.0.0","installed":[)"
       R"({"name":"ovd","version":"1.0.0-beta.1","file_size_bytes":10,"already_installed":true,)"
       R"("source":"/x.tar.gz","source_type":"local","new_commands":[{"name":"run",)"
       R"("description":"Runs","aliases":["r"]},{"name":"go"}],"cross_track_warning":{)"
       R"("installed_track":"beta","configured_track":"stable","active_version":"0.9.0",)"
       R"("switch_command":"orvo component use ovd"}},{"name":"lib","version":"2.0.0"}],)"
       R"("compatibility_warnings":[{"dependent":"ovd","dependency":"lib",)"
       R"("declaredSpec":"^1.0.0","installedActiveVersion":"2.0.0"}]})"},
      {"a cross-track warning without an active version",
       [] {
         // Compare the warning inside the full record above: with "0.9.0" it has an
         // "active_version" key, with an empty string the key is gone.
         return CrossTrackWarning{"beta", "stable", "", "c"}.ToJson();
       },
       R"({"installed_track":"beta","configured_track":"stable","switch_command":"c"})"},
      {"doctor, nothing checked", [] { return DoctorReport{}.ToJson(); },
       R"({"status":"","components":null,"healthy":true})"},
      {"doctor",
       [] {
         DoctorReport r;
         r.status = "success";
         r.healthy = false;
         // An empty version is treated differently at the two levels: component "lib" still writes
         // "version":"", but the second diagnostic drops its empty version and fix. The empty
         // diagnostics list of "lib" is left out too, whereas an empty component list is written
         // as null in the case before.
         r.components = {{"ovd",
                          "1.0.0",
                          false,
                          {{"ovd", "1.0.0", "error", "missing", "orvo component install ovd"},
                           {"ovd", "", "warning", "odd", ""}}},
                         {"lib", "", true, {}}};
         return r.ToJson();
       },
       R"({"status":"success","components":[{"name":"ovd","version":"1.0.0","healthy":false,)"
       R"("diagnostics":[{"component":"ovd","version":"1.0.0","severity":"error",)"
       R"("message":"missing","fix":"orvo component install ovd"},{"component":"ovd",)"
       R"("severity":"warning","message":"odd"}]},{"name":"lib","version":"","healthy":true}],)"
       R"("healthy":false})"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the case name tells which record
  // differed.
  for (const auto& c : cases) EXPECT_EQ(Compact(c.record()), c.want) << c.name;
}

}  // namespace
}  // namespace orvo::cli::component
