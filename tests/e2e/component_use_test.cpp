// `component use` and `component use-track` through the built binary, on
// real config.json and components.json files, with the fake repository
// server judging the dependants' compatibility from their declared ranges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "component_e2e.h"

namespace orvo::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Runs the built binary against a home holding three installed components, where app and tool each
// depend on a different range of lib. SetUp registers the releases and their ranges with the fake
// server, then writes the config and the registry. The first test is one long sequence in which
// each run starts from the config its predecessor left, so its steps cannot be reordered. The
// second feeds in requests that must fail and compares the config before and after.
class ComponentUseTest : public ComponentE2ETest {
 protected:
  void SetUp() override {
    ComponentE2ETest::SetUp();
    server_.SetChannelRepo("main", "tpx-main-local");
    // app 1.0.0 accepts lib 2.x, tool 3.0.0 only lib 1.x.
    server_.AddRelease("app", "main", "1.0.0", {.dependencies = {{"lib", "^2.0.0"}}});
    server_.AddRelease("tool", "main", "3.0.0", {.dependencies = {{"lib", "^1.0.0"}}});
    ASSERT_TRUE(server_.WriteBackendOverride(override_path_));  // with the repository above

    // app is installed but has no entry here, which is what makes the first `use` pick a version
    // for it. tool is active at a version whose range excludes lib 2.0.0, so it can only be warned
    // about.
    WriteConfig({{"lib", Active("1.0.0")}, {"tool", Active("3.0.0")}});
    json lib_deps = json::array({{{"name", "lib"}, {"version_spec", "^2.0.0"}}});
    json tool_deps = json::array({{{"name", "lib"}, {"version_spec", "^1.0.0"}}});
    // 2.1.0-beta.1 is installed while the config names no beta version of lib. `use-track lib
    // beta` therefore fails until a `use` of that version has recorded it.
    json installed = {{"lib", Channels({{"1.0.0", Rec("lib", "1.0.0")},
                                        {"2.0.0", Rec("lib", "2.0.0")},
                                        {"2.1.0-beta.1", Rec("lib", "2.1.0-beta.1")}})},
                      {"app", Channels({{"1.0.0", Rec("app", "1.0.0", lib_deps)}})},
                      {"tool", Channels({{"3.0.0", Rec("tool", "3.0.0", tool_deps)}})}};
    WriteRegistry(installed);
  }

  // Hides the base helper of the same name and fixes two of its arguments: the channel is main,
  // and no directory is created for the record.
  json Rec(const std::string& name, const std::string& version, json deps = json::array()) {
    return ComponentE2ETest::Rec(name, "main", version, std::move(deps), /*on_disk=*/false);
  }
};

TEST_F(ComponentUseTest, UseChecksDependantsWithTheServer) {
  RunResult first = Orvo({"component", "use", "lib", "2.0.0"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(first.out,
            "✓ Set lib 2.0.0 as active\n"
            "\nDefaults auto-set for lib 2.0.0:\n"
            "  app → 1.0.0 (compatible)\n"
            "\nWarning: Some installed components are not compatible with lib 2.0.0:\n"
            "  tool 3.0.0 - 2.0.0 does not satisfy ^1.0.0\n"
            "\nTo install compatible versions:\n"
            "  orvo component install tool\n");
  json comps = Components();
  EXPECT_EQ(comps["lib"]["versions"]["stable"], "2.0.0");
  EXPECT_EQ(comps["app"]["versions"]["stable"], "1.0.0");
  EXPECT_EQ(comps["tool"]["versions"]["stable"], "3.0.0");
  // Two installed components declare lib, app and tool, hence two checks. They are counted before
  // the next run, which may add requests of its own.
  auto checks = server_.RequestsMatching("/api/v2/compatibility/check");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_THAT(checks[0].raw_query, HasSubstr("source_repo=tpx-main-local"));

  // app is active now, so it is no longer reported; tool still is.
  RunResult again = Orvo({"component", "use", "lib", "2.0.0", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(json::parse(again.out),
            json::parse(R"({"status":"success","name":"lib","version":"2.0.0","defaults_set":[],
              "incompatible":[{"name":"tool","version":"3.0.0",
              "dependency":{"name":"lib","version_spec":"^1.0.0"}}]})"));

  // A prerelease switches the track; use-track goes back and forth.
  RunResult beta = Orvo({"component", "use", "lib", "2.1.0-beta.1"});
  ASSERT_EQ(beta.exit_code, 0) << beta.out;
  // The beta version is added beside the stable one instead of replacing it. The kept 2.0.0 is
  // what `use-track lib stable` returns to below.
  EXPECT_EQ(Components()["lib"],
            json::parse(R"({"track":"beta","versions":{"beta":"2.1.0-beta.1","stable":"2.0.0"}})"));
  RunResult stable = Orvo({"component", "use-track", "lib", "stable"});
  EXPECT_EQ(stable.exit_code, 0);
  EXPECT_EQ(stable.out, "✓ Active: lib 2.0.0\n");
  EXPECT_EQ(Components()["lib"]["track"], "stable");
  RunResult back = Orvo({"component", "use-track", "lib", "beta", "--json"});
  EXPECT_EQ(back.exit_code, 0);
  EXPECT_EQ(json::parse(back.out),
            json::parse(R"({"status":"success","name":"lib","version":"2.1.0-beta.1",
              "track":"beta"})"));
  // Switching to the track that is already active succeeds as well. The human line names the track
  // for beta but not for stable.
  RunResult back_human = Orvo({"component", "use-track", "lib", "beta"});
  EXPECT_EQ(back_human.out, "✓ Active: lib 2.1.0-beta.1 (beta)\n");
}

TEST_F(ComponentUseTest, RefusalsChangeNothing) {
  // Kept as raw text, so even a rewrite with equal values in another layout would fail the
  // comparison at the end.
  const std::string before = home_.ReadFile("orvo/config.json");
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  } refusals[] = {
      {{"component", "use", "lib", "9.9.9"},
       "lib 9.9.9 is not installed. Run 'orvo component install lib 9.9.9' first."},
      {{"component", "use", "nothing", "1.0.0"},
       "nothing 1.0.0 is not installed. Run 'orvo component install nothing 1.0.0' first."},
      // A beta version is installed, but none is recorded for the track.
      {{"component", "use-track", "lib", "beta"},
       "no version of lib installed for track \"beta\".\n\nRun 'orvo component install lib "
       "--track beta' to install one."},
      {{"component", "use-track", "tool", "nightly"},
       "no version of tool installed for track \"nightly\".\n\nRun 'orvo component install "
       "tool --track nightly' to install one."},
  };
  // Each refusal runs twice, since both renderings must carry the same message and exit status.
  // Both are read from standard output.
  for (const auto& r : refusals) {
    RunResult human = Orvo(r.args);
    EXPECT_EQ(human.exit_code, 1) << r.message;
    EXPECT_EQ(human.out, "Error: " + r.message + "\n");
    auto json_args = r.args;
    json_args.push_back("--json");
    RunResult as_json = Orvo(json_args);
    EXPECT_EQ(as_json.exit_code, 1);
    EXPECT_EQ(json::parse(as_json.out),
              (json{{"status", "error"}, {"errorCode", 1}, {"errorMessage", r.message}}));
  }
  EXPECT_EQ(home_.ReadFile("orvo/config.json"), before);
  // The refusals are decided from the local files alone: no version-2 request went out in any of
  // the eight runs.
  EXPECT_TRUE(server_.RequestsMatching("/api/v2/").empty());
}

}  // namespace
}  // namespace orvo::testing
