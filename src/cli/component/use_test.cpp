// The dependant checks of `component use`, on real config.json and
// components.json files and a scripted version-2 client.
#include "cli/component/use.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/component/lookups.h"
#include "errors/errors.h"
#include "fake_v2_client.h"
#include "tests/support/files.h"

namespace orvo::cli::component {
namespace {

using nlohmann::json;

// One scenario for a dependant "app" of "lib", which is always switched from 1.0.0 to 2.0.0. When
// `reported` is false the test returns early, so the fields that describe the result are not
// compared.
struct Case {
  const char* what;
  json app_versions;           // app's registry versions: version -> declared deps on "lib"
  std::string app_active;      // app's active version before the switch ("" = none)
  std::optional<bool> server;  // the server's answer; nullopt = the request fails
  bool reported;               // a result for app is expected
  std::string tested;
  bool compatible;
  std::string reason;
  bool auto_set;
  std::string app_active_after;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// Each case gets its own temporary directory, so the configuration one case saves cannot reach the
// next.
class UseCheckTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { dir_ = test_support::MakeTempDir("orvo-use-test"); }
  void TearDown() override { test_support::RemoveTree(dir_); }

  std::filesystem::path dir_;
};

TEST_P(UseCheckTest, ChecksAndActivatesDependants) {
  const Case& c = GetParam();
  json components = {{"lib", {{"track", "stable"}, {"versions", {{"stable", "1.0.0"}}}}}};
  // With no active version, app is left out of the config altogether and exists only in the
  // registry. This is what leads the check to its fallback.
  if (!c.app_active.empty()) {
    components["app"] = {{"track", "stable"}, {"versions", {{"stable", c.app_active}}}};
  }
  json cfg = {{"defaultChannel", "main"}, {"sdkPath", dir_.string()}};
  cfg["channels"]["main"]["components"] = components;
  std::ofstream(dir_ / "config.json") << cfg.dump();
  json app_channel = json::object();
  for (const auto& [v, spec] : c.app_versions.items()) {
    json rec = {{"version", v}, {"path", (dir_ / "app" / "main" / v).string()}};
    // An empty spec writes a record without a dependencies key, which stands for a version that
    // does not depend on lib.
    if (!spec.get<std::string>().empty()) {
      rec["dependencies"] = json::array({{{"name", "lib"}, {"version_spec", spec}}});
    }
    app_channel[v] = rec;
  }
  // Both lib versions are recorded. The null entry "gone" covers the skipping of null registry
  // entries: it must add no result and no request.
  json reg = {
      {"installedComponents",
       {{"lib",
         {{"channels",
           {{"main",
             {{"versions",
               {{"1.0.0", {{"version", "1.0.0"}}}, {"2.0.0", {{"version", "2.0.0"}}}}}}}}}}},
        {"app", {{"channels", {{"main", {{"versions", app_channel}}}}}}},
        {"gone", nullptr}}}};
  std::ofstream(dir_ / "components.json") << reg.dump();

  auto fake = std::make_shared<fixtures::FakeV2Client>();
  // Plays the three server outcomes: a failed request, a yes without a reason, and a no with one.
  // The request itself is not judged here but compared after the run.
  fake->on_check_compatibility = [&](const models::V2CompatibilityCheckRequest&)
      -> Result<models::V2CompatibilityCheckResponse> {
    if (!c.server) return std::unexpected(errors::New("tpx: HTTP 503: unavailable"));
    models::V2CompatibilityCheckResponse r;
    r.compatible = *c.server;
    if (!r.compatible) r.reason = "2.0.0 does not satisfy ^1.0.0";
    return r;
  };
  // Only the client is faked. The config manager is a real one working on the files written above,
  // so saves can be read back.
  ComponentSeams seams;
  seams.config_manager = config::NewConfigManager((dir_ / "config.json").string());
  seams.make_client = [fake](const std::string&) { return fake; };
  ComponentDeps deps(std::move(seams));

  // Loaded before lib is switched, the same order RunUse follows, so the check works on records
  // that still show lib at 1.0.0.
  auto loaded_cfg = deps.ConfigManager().GetConfig();
  auto loaded_reg = deps.ConfigManager().LoadComponentsConfig();
  ASSERT_TRUE(loaded_cfg && loaded_reg);
  ASSERT_EQ(deps.ConfigManager().SetComponentVersion("lib", "main", "2.0.0"), nullptr);
  auto results = CheckDependantsOfSwitch(deps, *loaded_cfg, *loaded_reg, "main", "lib", "2.0.0");

  // Read again through the manager, because `loaded_cfg` is the copy from before the switch and
  // would not show an activation.
  auto after = deps.ConfigManager().GetConfig();
  ASSERT_TRUE(after);
  EXPECT_EQ(GetActiveVersion(&*after, "main", "app"), c.app_active_after);
  EXPECT_EQ(GetActiveVersion(&*after, "main", "lib"), "2.0.0");
  // A skipped dependant must also cause no request; an empty result list alone would not prove
  // that.
  if (!c.reported) {
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(fake->CallsOf("CheckCompatibility").empty());
    return;
  }
  // Exactly one result is expected although the registry has three entries: lib is the switched
  // component and gone is null.
  ASSERT_EQ(results.size(), 1u);
  const CompatResult& r = results[0];
  EXPECT_EQ(r.name, "app");
  EXPECT_EQ(r.dep_version, c.tested);
  // Indexing a const JSON object requires the key to exist, so `tested` must name one of
  // app_versions in every reported case.
  EXPECT_EQ(r.version_spec, c.app_versions[c.tested].get<std::string>());
  EXPECT_EQ(r.compatible, c.compatible);
  // An empty expected text is a substring of any reason, so the compatible cases demand nothing
  // here.
  EXPECT_THAT(r.reason, ::testing::HasSubstr(c.reason));
  EXPECT_EQ(r.auto_set, c.auto_set);
  auto calls = fake->CallsOf("CheckCompatibility");
  // One request per dependant, with app as the source and lib at its new version as the
  // dependency.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request["source_package"], "app");
  EXPECT_EQ(calls[0].request["source_version"], c.tested);
  EXPECT_EQ(calls[0].request["dep_package"], "lib");
  EXPECT_EQ(calls[0].request["dep_version"], "2.0.0");
}

// The versions are picked so that a wrong choice would show. App 1.10.0 must win over 1.9.0, which
// plain text order would put higher. In the second case 1.5.0 declares a fitting range, but the
// active 1.0.0 is the one tested. In the last, only 0.9.0 declares lib, so testing the active
// 1.0.0 finds no dependency and yields no result. Nested pairs such as {{"1.0.0", "^2.0.0"}}
// become a JSON object from version to range.
INSTANTIATE_TEST_SUITE_P(
    Cases, UseCheckTest,
    ::testing::Values(Case{"active and compatible: left alone",
                           {{"1.0.0", "^2.0.0"}},
                           "1.0.0",
                           true,
                           true,
                           "1.0.0",
                           true,
                           "",
                           false,
                           "1.0.0"},
                      Case{"active and incompatible: reported, still active",
                           {{"1.0.0", "^1.0.0"}, {"1.5.0", "^2.0.0"}},
                           "1.0.0",
                           false,
                           true,
                           "1.0.0",
                           false,
                           "does not satisfy",
                           false,
                           "1.0.0"},
                      Case{"no active version, compatible: the highest recorded one is activated",
                           {{"1.0.0", "^2.0.0"}, {"1.10.0", ">=2.0.0"}, {"1.9.0", "^2.0.0"}},
                           "",
                           true,
                           true,
                           "1.10.0",
                           true,
                           "",
                           true,
                           "1.10.0"},
                      Case{"no active version, incompatible: stays without one",
                           {{"1.0.0", "^1.0.0"}},
                           "",
                           false,
                           true,
                           "1.0.0",
                           false,
                           "does not satisfy",
                           false,
                           ""},
                      Case{"server failure: incompatible with the error's text",
                           {{"1.0.0", "^2.0.0"}},
                           "",
                           std::nullopt,
                           true,
                           "1.0.0",
                           false,
                           "HTTP 503",
                           false,
                           ""},
                      Case{"tested version declares no dependency on it: skipped",
                           {{"1.0.0", ""}, {"0.9.0", "^1.0.0"}},
                           "1.0.0",
                           true,
                           false,
                           "",
                           false,
                           "",
                           false,
                           "1.0.0"}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace orvo::cli::component
