// `component update` on real config.json and components.json files, a
// scripted version-2 client and a recording stand-in for the exact install:
// what is asked, what is applied in which order, and what is reported.
#include "cli/component/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/component/lookups.h"
#include "errors/errors.h"
#include "fake_v2_client.h"
#include "logging/logger.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"

namespace orvo::cli::component {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct UpdateRunOutcome {
  int64_t code = -1;  // the carrier's code; -1 for none
  std::string out, err;
  std::vector<std::string> applied;  // "name@version", in order
  std::vector<std::string> asked;
};

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("orvo-update-test");
    config_ = {{"defaultChannel", "main"}, {"sdkPath", dir_.string()}};
    config_["channels"]["main"]["components"] = json::object();
    registry_ = {{"installedComponents", json::object()}};
    // These names form the server's catalog. A name listed here but not installed gives a
    // different error from one that is not listed, as ClearErrors checks.
    for (const char* name : {"app", "lib", "zlib", "bad"}) {
      fake_->AddComponent(models::V2CatalogComponent{.package = name});
    }
  }
  void TearDown() override { test_support::RemoveTree(dir_); }

  void Install(const std::string& name, const std::string& version, json deps = json::object(),
               bool active = true) {
    // Installed: recorded, and its directory there.
    std::filesystem::create_directories(dir_ / name / "main" / version);
    json rec = {{"version", version}, {"path", (dir_ / name / "main" / version).string()}};
    // Without dependencies the record gets no "dependencies" key, since the first push_back
    // creates the array.
    for (const auto& [dep, spec] : deps.items()) {
      rec["dependencies"].push_back({{"name", dep}, {"version_spec", spec}});
    }
    registry_["installedComponents"][name]["channels"]["main"]["versions"][version] = rec;
    auto& comp = config_["channels"]["main"]["components"][name];
    comp["track"] = "stable";
    // Keeps the versions object present for an inactive install too, so that Active() can look up
    // the track and get an empty string.
    if (!comp.contains("versions")) comp["versions"] = json::object();
    if (active) comp["versions"]["stable"] = version;
  }

  UpdateRunOutcome Update(std::vector<std::string> args, bool json_mode, bool yes,
                          bool answer = true, bool force = false) {
    // Overwrites whatever an earlier run changed on disk, for example a version it activated.
    std::ofstream(dir_ / "config.json") << config_.dump();
    std::ofstream(dir_ / "components.json") << registry_.dump();
    UpdateRunOutcome o;
    ComponentSeams seams;
    seams.config_manager = config::NewConfigManager((dir_ / "config.json").string());
    seams.make_client = [fake = fake_](const std::string&) { return fake; };
    // Records the question before answering, so a test can tell a refused prompt from one that was
    // never shown. The suggested default is ignored.
    seams.prompt = [&](std::string_view q, bool) {
      o.asked.emplace_back(q);
      return answer;
    };
    ComponentDeps deps(std::move(seams));
    // Stands in for the exact install and touches no files, so any change in config.json after a
    // run comes from the update command itself. The component named bad fails, which lets a test
    // mix good and failed moves.
    auto apply = [&](const config::Config&, const std::string& channel, const std::string& name,
                     const std::string& version, bool forced) -> MoveOutcome {
      EXPECT_EQ(channel, "main");
      EXPECT_EQ(forced, force);
      o.applied.push_back(name + "@" + version);
      if (name == "bad") return {errors::NewCommandError(1), "download failed for bad: boom"};
      return {};
    };
    logging::Initialize(json_mode, false);
    // Captures file descriptors 1 and 2 around the command alone. Both are finished before the
    // error is examined below.
    test_support::CaptureFD out(1), err(2);
    Err e = RunUpdate(deps, args, yes, force, apply);
    o.out = out.Finish();
    o.err = err.Finish();
    // Drops the logger made for this run's output mode before the next run sets up its own.
    logging::SetGlobalLogger(nullptr);
    if (e) {
      auto* carrier = errors::As<errors::CommandErrorData>(e);
      // 99 marks an error that carries no command code, which keeps it apart from -1 for success
      // and from the codes 1 and 13 that the tests expect.
      o.code = carrier ? carrier->ErrorCode() : 99;
    }
    return o;
  }

  // Reads the file on disk and not config_, because only the file shows what the command
  // activated. A component without a version on stable gives an empty string.
  json Active() const {
    json cfg = json::parse(std::ifstream(dir_ / "config.json"));
    json out = json::object();
    for (const auto& [name, c] : cfg["channels"]["main"]["components"].items()) {
      out[name] = c["versions"].value("stable", "");
    }
    return out;
  }

  std::filesystem::path dir_;
  json config_, registry_;
  std::shared_ptr<fixtures::FakeV2Client> fake_ = std::make_shared<fixtures::FakeV2Client>();
};

// By name the moves would be app, bad, zlib. The edge from app to zlib brings zlib to the front,
// and bad comes last, so its failure cannot hide whether the others were applied.
TEST_F(UpdateTest, AppliesDependenciesFirstAndReportsFailedMoves) {
  // app 2.0.0 needs zlib, installed but not active: a new dependency whose
  // version is recorded, so the update activates it. bad's move fails.
  Install("app", "1.0.0");
  Install("zlib", "1.4.0", json::object(), /*active=*/false);
  Install("bad", "1.0.0");
  Install("lib", "1.0.0");
  for (auto [n, v] :
       {std::pair{"app", "2.0.0"}, {"zlib", "1.4.0"}, {"bad", "2.0.0"}, {"lib", "1.0.0"}}) {
    fake_->AddVersion(n, models::V2VersionSummary{.version = v, .file_size_bytes = 100});
  }
  fake_->SetDependencies("app", "2.0.0", {{"zlib", "^1.0.0"}});
  fake_->on_check_compatibility = [](const models::V2CompatibilityCheckRequest&) {
    return Result<models::V2CompatibilityCheckResponse>(
        models::V2CompatibilityCheckResponse{.compatible = true});
  };

  UpdateRunOutcome o = Update({}, /*json_mode=*/true, /*yes=*/true);
  EXPECT_EQ(o.code, 1) << "a failed move fails the command";
  EXPECT_THAT(o.applied, ElementsAre("zlib@1.4.0", "app@2.0.0", "bad@2.0.0"));
  // An error result still lists everything that happened: the finished moves, the components
  // already current and the failed move with its message. The reason key appears only for zlib,
  // which had no active version.
  EXPECT_EQ(json::parse(o.out), json::parse(R"J({
    "status": "error", "errorCode": 1, "errorMessage": "failed to update 1 component(s)",
    "updated": [
      {"name": "zlib", "from_version": "", "to_version": "1.4.0", "file_size_bytes": 100,
       "reason": "new dependency"},
      {"name": "app", "from_version": "1.0.0", "to_version": "2.0.0", "file_size_bytes": 100}],
    "already_active": [{"name": "lib", "version": "1.0.0"}],
    "failed": [{"name": "bad", "from_version": "1.0.0", "to_version": "2.0.0",
                "error": "download failed for bad: boom"}]})J"));
  json active = Active();
  EXPECT_EQ(active["zlib"], "1.4.0") << "the recorded new dependency is activated";
  EXPECT_EQ(active["bad"], "1.0.0") << "the failed move leaves the active version";
  EXPECT_EQ(active["app"], "1.0.0") << "the exact install (here a stand-in) activates new versions";
}

// bad fails after app has moved: the run counts it as skipped, keeps app's update and still ends
// with code 1.
TEST_F(UpdateTest, HumanSummaryCountsSkippedMovesAndPrintsThemOnStandardError) {
  Install("app", "1.0.0");
  Install("bad", "1.0.0");
  fake_->AddVersion("app", "1.1.0");
  fake_->AddVersion("bad", "2.0.0");
  fake_->on_check_compatibility = [](const models::V2CompatibilityCheckRequest&) {
    return Result<models::V2CompatibilityCheckResponse>(
        models::V2CompatibilityCheckResponse{.compatible = true});
  };

  UpdateRunOutcome o = Update({}, /*json_mode=*/false, /*yes=*/false, /*answer=*/true);
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.asked, ElementsAre("Proceed with update?"));
  // Compared in full, to show that standard output carries only the summary. The table, the
  // preview and the messages for each move go to standard error.
  EXPECT_EQ(o.out, "\n✓ 1 component(s) updated, 1 skipped\n");
  EXPECT_THAT(o.err,
              HasSubstr("COMPONENT            ACTIVE       LATEST       STATUS\n"
                        "app                  1.0.0        1.1.0        update available\n"
                        "bad                  1.0.0        2.0.0        update available\n"));
  EXPECT_THAT(o.err, HasSubstr("The following components will be updated:\n"
                               "  app              1.0.0  →  1.1.0\n"
                               "  bad              1.0.0  →  2.0.0\n"));
  EXPECT_THAT(o.err, HasSubstr("Warning: failed to update component\n"));
  EXPECT_THAT(o.err, HasSubstr("✗ bad 1.0.0 → 2.0.0: download failed for bad: boom\n"));
  EXPECT_THAT(o.err, HasSubstr("✓ app updated 1.0.0 → 1.1.0 (now active)\n"));
}

// Runs the same pending update three times: JSON mode without consent, a refused prompt, and
// consent given by flag for one target. Nothing is applied before the third run.
TEST_F(UpdateTest, ConsentInBothModes) {
  Install("app", "1.0.0");
  Install("lib", "1.0.0");
  fake_->AddVersion("app", models::V2VersionSummary{.version = "1.1.0", .file_size_bytes = 7});
  fake_->AddVersion("lib", "1.0.0");
  fake_->on_check_compatibility = [](const models::V2CompatibilityCheckRequest&) {
    return Result<models::V2CompatibilityCheckResponse>(
        models::V2CompatibilityCheckResponse{.compatible = true});
  };

  // JSON mode cannot ask, so the command prints the plan as a confirmation record and ends without
  // an error. lib is missing from its items because it has nothing to move to.
  UpdateRunOutcome record = Update({}, /*json_mode=*/true, /*yes=*/false);
  EXPECT_EQ(record.code, -1);
  EXPECT_TRUE(record.applied.empty());
  EXPECT_TRUE(record.asked.empty());
  EXPECT_EQ(json::parse(record.out), json::parse(R"({
    "status": "confirmation_required", "prompt": "Proceed with update?", "default": true,
    "accept_flag": "-y",
    "plan": {"action": "update", "items": [
      {"name": "app", "from_version": "1.0.0", "to_version": "1.1.0", "file_size_bytes": 7}]}})"));

  UpdateRunOutcome no = Update({}, /*json_mode=*/false, /*yes=*/false, /*answer=*/false);
  EXPECT_EQ(no.code, -1) << "a refusal is no error";
  EXPECT_EQ(no.out, "Update cancelled.\n");
  EXPECT_TRUE(no.applied.empty());

  // With a target: its connected part only, no status table, and the
  // roll-back note.
  UpdateRunOutcome targeted = Update({"app"}, /*json_mode=*/false, /*yes=*/true);
  EXPECT_EQ(targeted.code, -1) << targeted.out << targeted.err;
  EXPECT_THAT(targeted.applied, ElementsAre("app@1.1.0"));
  EXPECT_THAT(targeted.err, ::testing::Not(HasSubstr("COMPONENT")));
  EXPECT_THAT(targeted.err, HasSubstr("Note: app 1.0.0 is still installed. To roll back:\n"
                                      "  orvo component use app 1.0.0\n"
                                      "  orvo component prune app  (to reclaim disk space)\n"));
  EXPECT_EQ(targeted.out, "\n✓ 1 component(s) updated\n");
  // The fake still holds the requests of the two earlier runs, so only the last one is looked at.
  auto lists = fake_->CallsOf("ListVersions");
  EXPECT_EQ(lists.back().request["package"], "app") << "lib is not connected to app";
}

// Four ways to end without a move, each with its own message: nothing installed, everything
// current in text and in JSON, and an update that was held back.
TEST_F(UpdateTest, NothingToMove) {
  UpdateRunOutcome empty = Update({}, /*json_mode=*/false, /*yes=*/false);
  EXPECT_EQ(empty.out, "No components installed.\n");

  Install("app", "1.0.0", {{"lib", "^1.0.0"}});
  Install("lib", "1.0.0");
  fake_->AddVersion("app", "1.0.0");
  fake_->AddVersion("lib", "1.0.0");
  UpdateRunOutcome current = Update({}, /*json_mode=*/false, /*yes=*/false);
  EXPECT_EQ(current.code, -1);
  EXPECT_EQ(current.out, "✓ All components are up to date\n");
  EXPECT_THAT(current.err,
              HasSubstr("app                  1.0.0        1.0.0        ✓ up to date\n"));
  UpdateRunOutcome as_json = Update({}, /*json_mode=*/true, /*yes=*/false);
  EXPECT_EQ(json::parse(as_json.out), json::parse(R"({"status": "success", "updated": [],
    "already_active": [{"name": "app", "version": "1.0.0"}, {"name": "lib", "version": "1.0.0"}]})"));

  // lib 2.0.0 is held back for app: no question, the veto is shown.
  fake_->AddVersion("lib", "2.0.0");
  // lib was offered 1.0.0 before 2.0.0, and only the first listed version is proposed. The handler
  // puts 2.0.0 first so that there is a move to hold back.
  fake_->on_list_versions =
      [](const models::V2ListVersionsRequest& r) -> Result<models::V2VersionListResponse> {
    models::V2VersionListResponse resp;
    resp.versions.push_back({.version = r.package == "lib" ? "2.0.0" : "1.0.0"});
    return resp;
  };
  UpdateRunOutcome held = Update({}, /*json_mode=*/false, /*yes=*/false);
  // Differs from the up-to-date message above because a newer lib exists. app stays at 1.0.0 and
  // its ^1.0.0 refuses 2.0.0, so the plan ends up empty and there is nothing to ask about.
  EXPECT_EQ(held.out, "No components updated.\n");
  EXPECT_TRUE(held.asked.empty());
  EXPECT_THAT(held.err, HasSubstr("  lib kept at 1.0.0 — app requires lib ^1.0.0\n"));
  EXPECT_TRUE(held.applied.empty());
}

// The two installed components depend on each other, which stops the command before it plans. This
// differs from a cycle that only new versions would form, which the planner accepts and applies in
// the given order.
TEST_F(UpdateTest, ClearErrors) {
  Install("app", "1.0.0", {{"lib", "^1.0.0"}});
  Install("lib", "1.0.0", {{"app", "^1.0.0"}});
  UpdateRunOutcome cycle = Update({}, /*json_mode=*/false, /*yes=*/true);
  EXPECT_EQ(cycle.code, 1);
  EXPECT_THAT(cycle.out, HasSubstr("Error: cannot plan update: installed components form a "
                                   "dependency cycle: app → lib → app"));

  // The installed cycle is still there, yet the error is about the target, so the name is checked
  // first. zlib is in the catalog but not installed, which gives code 1; nope below is in neither
  // place and gives 13.
  UpdateRunOutcome missing = Update({"zlib"}, /*json_mode=*/true, /*yes=*/true);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(json::parse(missing.out)["errorMessage"], "zlib is not installed");

  UpdateRunOutcome unknown = Update({"nope"}, /*json_mode=*/true, /*yes=*/true);
  EXPECT_EQ(unknown.code, 13);
  EXPECT_TRUE(unknown.applied.empty());
}

}  // namespace
}  // namespace orvo::cli::component
