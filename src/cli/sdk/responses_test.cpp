// The sdk group's result records as the encoder writes them: key order, the
// keys left out when empty and those always written.
#include "cli/sdk/responses.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "tests/support/json_text.h"

namespace orvo::cli::sdk {
namespace {

using test_support::Compact;

// Compares the full encoded text and not single keys, so a renamed, reordered, missing or extra
// key fails the case.
TEST(SdkResponsesTest, EmptyAndFullRecords) {
  struct Case {
    const char* name;
    // Held as a function, so each record is built and encoded only when the loop reaches its case.
    std::function<base::OJson()> record;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"install, empty", [] { return InstallResponse{}.ToJson(); }, R"({"status":""})"},
      {"install",
       [] {
         // Error code 0 is still expected in the output, so the error keys do not follow the rule
         // that drops a zero such as totalCount.
         InstallResponse r = ErrorRecord<InstallResponse>(0, "m");
         r.version = "main@1.0.0";
         r.is_default_version = true;
         r.release_notes = "n";
         return r.ToJson();
       },
       R"({"status":"error","errorCode":0,"errorMessage":"m","version":"main@1.0.0",)"
       R"("isDefaultVersion":true,"releaseNotes":"n"})"},
      {"uninstall",
       [] {
         UninstallResponse r;
         r.status = "success";
         r.version = "v";
         // Both flags have to be true to be seen at all, since false would leave their keys out.
         r.was_default_version = true;
         r.default_version_unset = true;
         return r.ToJson();
       },
       R"({"status":"success","version":"v","wasDefaultVersion":true,"defaultVersionUnset":true})"},
      {"use",
       [] {
         SetDefaultVersionResponse r;
         r.status = "success";
         r.version = "v";
         // Each text differs from the others, so two keys wired to the wrong members would show.
         r.previous_default_version = "p";
         r.message = "m";
         return r.ToJson();
       },
       R"({"status":"success","version":"v","previousDefaultVersion":"p","message":"m"})"},
      {"set-channel",
       [] {
         SetDefaultChannelResponse r;
         r.status = "success";
         r.channel = "beta";
         // Differs from the new channel, so swapping the two members would change the text.
         r.previous_default_channel = "main";
         return r.ToJson();
       },
       R"({"status":"success","channel":"beta","previousDefaultChannel":"main"})"},
      {"list-installed, empty", [] { return ListInstalledVersionsResponse{}.ToJson(); },
       R"({"status":""})"},
      {"list-installed",
       [] {
         ListInstalledVersionsResponse r;
         r.status = "success";
         // Braces fill version, channel and is_default in declaration order. The second entry is
         // false on purpose: inside an entry "isDefault" must appear even then.
         r.versions = {{"1.0.0", "main", true}, {"2.0.0", "beta", false}};
         r.default_version = "main@1.0.0";
         // Set by hand, because the encoder does not count the list.
         r.total_count = 2;
         return r.ToJson();
       },
       R"({"status":"success","versions":[{"version":"1.0.0","channel":"main","isDefault":true},)"
       R"({"version":"2.0.0","channel":"beta","isDefault":false}],"defaultVersion":"main@1.0.0",)"
       R"("totalCount":2})"},
      {"config doctor, empty", [] { return ConfigDoctorResponse{}.ToJson(); },
       R"({"status":"","validatedComponents":0,"corruptedComponents":0,"removedComponents":0})"},
      {"config doctor",
       [] {
         ConfigDoctorResponse r;
         r.status = "success";
         // With the empty case above, this covers the counters both at zero and filled; they are
         // printed either way.
         r.validated_components = 3;
         r.corrupted_components = 1;
         r.removed_components = 1;
         r.issues = {"a", "b"};
         return r.ToJson();
       },
       R"({"status":"success","validatedComponents":3,"corruptedComponents":1,)"
       R"("removedComponents":1,"issues":["a","b"]})"},
      {"link",
       [] {
         LinkResponse r;
         r.status = "success";
         r.path = "/p";
         // One entry here against two in the next list, so exchanged lists would be noticed.
         r.sdks_found = {"x"};
         r.symlinks_created = {"y", "z"};
         return r.ToJson();
       },
       R"({"status":"success","path":"/p","sdksFound":["x"],"symlinksCreated":["y","z"]})"},
      {"config setup, empty", [] { return ConfigSetupResponse{}.ToJson(); }, R"({"status":""})"},
      {"config setup: tables in byte order, lists in their own",
       [] {
         ConfigSetupResponse r;
         r.status = "success";
         r.sdk_path = "/s";
         // The keys are given out of order on purpose. std::map sorts them, so "lib" comes before
         // "orvo-sdk" and "beta" before "main", while the version list keeps 2.0.0 ahead of 1.0.0.
         // The empty "beta" list must survive as [].
         r.migrated_versions = {{"orvo-sdk", {{"main", {"2.0.0", "1.0.0"}}, {"beta", {}}}},
                                {"lib", {{"main", {"1.0.0"}}}}};
         r.config_path = "/c";
         return r.ToJson();
       },
       R"({"status":"success","sdkPath":"/s","migratedVersions":{"lib":{"main":["1.0.0"]},)"
       R"("orvo-sdk":{"beta":[],"main":["2.0.0","1.0.0"]}},"configPath":"/c"})"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed name tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(Compact(c.record()), c.want) << c.name;
}

}  // namespace
}  // namespace orvo::cli::sdk
