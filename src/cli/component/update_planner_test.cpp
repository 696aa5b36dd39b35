// The update planner on real config.json and components.json files and a
// scripted version-2 client: proposals, pulled-in dependencies, holding moves
// back along the graph's edges, and the order of everything it reports.
#include "cli/component/update_planner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "errors/errors.h"
#include "fake_v2_client.h"
#include "tests/support/files.h"

namespace orvo::cli::component {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Exercises the planner end to end: the tests describe an installation as JSON in memory, script a
// fake server, run the planning steps and check the resulting entries, reports and server
// requests. Install edits config_ and registry_, which reach the planner only when Planner()
// writes them to disk and loads them back, so every Install must come before that call. Offer,
// Declare and Answer instead change the shared fake_, which the planner questions while it plans.
// Names flattens entries to "name@version", so one matcher checks both their order and their
// targets.
std::vector<std::string> Names(const std::vector<PlanEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + "@" + e.target_ver);
  return out;
}

class PlannerTest : public ::testing::Test {
 protected:
  // Replaces the directory and both documents but leaves fake_ alone, so a test that calls this
  // again keeps the versions, handlers and recorded calls it already had.
  void SetUp() override {
    dir_ = test_support::MakeTempDir("orvo-planner-test");
    config_ = {{"defaultChannel", "main"}, {"sdkPath", dir_.string()}};
    config_["channels"]["main"]["components"] = json::object();
    registry_ = {{"installedComponents", json::object()}};
  }
  void TearDown() override { test_support::RemoveTree(dir_); }

  // Records `version` of `name` in channel "main" with its declared
  // dependencies ({name: range}); `active` makes it the active version on
  // `track`.
  void Install(const std::string& name, const std::string& version, json deps = json::object(),
               bool active = true, const std::string& track = "stable") {
    // Installed: recorded, and its directory there.
    std::filesystem::create_directories(dir_ / name / "main" / version);
    json rec = {{"version", version}, {"path", (dir_ / name / "main" / version).string()}};
    // The JSON object iterates by key, so dependencies are recorded in name order whatever order
    // the test wrote them in. Without any, the record has no "dependencies" key at all, because
    // the array is created by the first push_back.
    for (const auto& [dep, spec] : deps.items()) {
      rec["dependencies"].push_back({{"name", dep}, {"version_spec", spec}});
    }
    // Indexing creates the missing levels, so a second Install of the same name adds a version
    // beside the first instead of replacing it.
    registry_["installedComponents"][name]["channels"]["main"]["versions"][version] = rec;
    auto& comp = config_["channels"]["main"]["components"][name];
    comp["track"] = track;
    // The versions object is written even for an inactive install. The component then has a track
    // but no version under it, which is the state that active=false stands for.
    if (!comp.contains("versions")) comp["versions"] = json::object();
    if (active) comp["versions"][track] = version;
  }
  // The server lists `versions` in this order on every track they belong to.
  void Offer(const std::string& name, std::vector<std::string> versions) {
    for (const auto& v : versions) fake_->AddVersion(name, v);
  }
  void Declare(const std::string& name, const std::string& version, json deps) {
    std::vector<models::V2DependencyDeclaration> list;
    for (const auto& [dep, spec] : deps.items()) list.push_back({dep, spec.get<std::string>()});
    fake_->SetDependencies(name, version, std::move(list));
  }
  // Compatibility answers by "src@v->dep@v"; unlisted pairs are compatible.
  void Answer(std::map<std::string, std::optional<bool>> answers) {
    // The handler owns the map through its capture, since it runs long after Answer has returned.
    // A pair has three possible outcomes: absent from the map means compatible, a bool is the
    // server's answer, and nullopt makes the request itself fail.
    fake_->on_check_compatibility =
        [answers = std::move(answers)](const models::V2CompatibilityCheckRequest& r)
        -> Result<models::V2CompatibilityCheckResponse> {
      auto key =
          r.source_package + "@" + r.source_version + "->" + r.dep_package + "@" + r.dep_version;
      models::V2CompatibilityCheckResponse resp;
      resp.compatible = true;
      if (auto it = answers.find(key); it != answers.end()) {
        if (!it->second) return errors::Fail(errors::New("tpx: HTTP 503: unavailable"));
        resp.compatible = *it->second;
      }
      return resp;
    };
  }

  // Writes the state, loads it like the command and makes the planner over
  // the installed graph.
  UpdatePlanner& Planner() {
    // The unnamed streams are destroyed at the end of their statements, which flushes and closes
    // both files before the config manager reads them below.
    std::ofstream(dir_ / "config.json") << config_.dump();
    std::ofstream(dir_ / "components.json") << registry_.dump();
    ComponentSeams seams;
    seams.config_manager = config::NewConfigManager((dir_ / "config.json").string());
    // Each client made is the same fake_, so CallsOf sees the requests of the whole test,
    // whichever client sent them.
    seams.make_client = [fake = fake_](const std::string&) { return fake; };
    // The planner keeps a reference to *deps_, so replacing it here ends the use of a planner
    // returned by an earlier call. Take plain copies, such as the result of AppliedPlan, before
    // calling Planner() again.
    deps_ = std::make_unique<ComponentDeps>(std::move(seams));
    auto cfg = deps_->ConfigManager().GetConfig();
    auto reg = deps_->ConfigManager().LoadComponentsConfig();
    EXPECT_TRUE(cfg && reg);
    // The planner refers to the configuration without owning it, hence the copy in a member. The
    // registry can stay local because only the graph built from it is handed over.
    cfg_ = *cfg;
    auto graph =
        dependency::BuildInstalledGraph(&*reg, BuildActiveVersions(&cfg_, &*reg, "main"), "main");
    planner_ = std::make_unique<UpdatePlanner>(*deps_, cfg_, "main", std::move(graph), log_);
    return *planner_;
  }

  // Gives the questions in the order they were asked, written like the keys of Answer, so a test
  // can compare the two directly.
  std::vector<std::string> CompatCalls() const {
    std::vector<std::string> out;
    for (const auto& c : fake_->CallsOf("CheckCompatibility")) {
      out.push_back(c.request["source_package"].get<std::string>() + "@" +
                    c.request["source_version"].get<std::string>() + "->" +
                    c.request["dep_package"].get<std::string>() + "@" +
                    c.request["dep_version"].get<std::string>());
    }
    return out;
  }

  std::filesystem::path dir_;
  json config_, registry_;
  std::shared_ptr<fixtures::FakeV2Client> fake_ = std::make_shared<fixtures::FakeV2Client>();
  std::unique_ptr<ComponentDeps> deps_;
  config::Config cfg_;
  logging::OpLogger log_{"update"};
  // Declared last so that it is destroyed first, while deps_ and cfg_, which it refers to, still
  // exist.
  std::unique_ptr<UpdatePlanner> planner_;
};

// One component per way a proposal can turn out: no change, downgrade, upgrade, another track,
// nothing active, a failed request and a version text with a control character.
TEST_F(PlannerTest, ProposesTheFirstListedVersionOfEachTrack) {
  Install("same", "1.0.0");
  Install("older", "2.0.0");  // the server lists an older version first: a downgrade
  Install("newer", "1.0.0");
  Install("beta", "2.0.0-beta.1", json::object(), true, "beta");
  Install("inactive", "1.0.0", json::object(), /*active=*/false);
  Install("unlisted", "1.0.0");  // the server knows no version: its request fails
  Install("esc", "1.0.0");
  Offer("same", {"1.0.0", "0.9.0"});
  Offer("older", {"1.5.0", "2.0.0"});
  fake_->AddVersion("newer", models::V2VersionSummary{.version = "1.2.0", .file_size_bytes = 4096});
  // 2.0.0 comes first in the list but is not a beta version. The request carries the tag "beta",
  // so the first version that comes back is 2.1.0-beta.1.
  Offer("beta", {"2.0.0", "2.1.0-beta.1"});
  Offer("inactive", {"1.1.0"});
  Offer("esc", {"2.0.0\x1b[2J"});

  auto& p = Planner();
  // Scope order is the request order.
  p.CreateProposalEntries({"unlisted", "same", "older", "newer", "beta", "inactive", "esc"});

  std::vector<std::string> asked;
  for (const auto& c : fake_->CallsOf("ListVersions")) {
    asked.push_back(c.request["package"].get<std::string>() + ":" +
                    c.request["tag"].get<std::string>() + ":" + c.request["limit"].dump());
  }
  EXPECT_THAT(asked,
              ElementsAre("unlisted:stable:1", "same:stable:1", "older:stable:1", "newer:stable:1",
                          "beta:beta:1", "inactive:stable:1", "esc:stable:1"));
  // The plan keeps the raw escape byte in esc's target, because that is the version to install;
  // only the printed table escapes it.
  EXPECT_THAT(Names(p.AppliedPlan()), ElementsAre("beta@2.1.0-beta.1", "esc@2.0.0\x1b[2J",
                                                  "inactive@1.1.0", "newer@1.2.0", "older@1.5.0"));
  EXPECT_THAT(p.AlreadyActiveNames(), ElementsAre("same", "unlisted"));
  const auto& e = p.Entries();
  EXPECT_EQ(e.at("newer").file_size_b, 4096);
  EXPECT_EQ(e.at("inactive").Reason(), "new dependency");
  EXPECT_EQ(e.at("older").Reason(), "");
  EXPECT_TRUE(p.Vetoes().empty());
  EXPECT_TRUE(p.Failures().empty());

  // Padding is measured on the escaped text. The raw version of esc has 9 characters, but its
  // escaped form has 12, which fills the column and leaves a single space before the status. The
  // row for unlisted repeats the active version as the latest, since the server gave none.
  EXPECT_EQ(p.StatusTable(p.AlreadyActiveNames(), p.AppliedPlan()),
            "COMPONENT            ACTIVE       LATEST       STATUS\n"
            "same                 1.0.0        1.0.0        ✓ up to date\n"
            "unlisted             1.0.0        1.0.0        ✓ up to date\n"
            "beta                 2.0.0-beta.1 2.1.0-beta.1 update available\n"
            "esc                  1.0.0        2.0.0\\x1b[2J update available\n"
            "inactive             (new)        1.1.0        update available\n"
            "newer                1.0.0        1.2.0        update available\n"
            "older                2.0.0        1.5.0        update available\n");
}

// Edges are walked from alpha first. Its ~1.0.0 refuses 2.0.0, so lib goes back to 1.0.0, and by
// the time zeta's edge is checked ^1.0.0 holds again. That is why one veto is recorded and not
// two.
TEST_F(PlannerTest, StayingDependantsVetoAMoveInEdgeOrder) {
  // Two installed dependants that stay where they are both refuse lib 2.0.0;
  // the first edge in name order makes the veto, the second then holds.
  Install("lib", "1.0.0");
  Install("zeta", "1.0.0", {{"lib", "^1.0.0"}});
  Install("alpha", "1.0.0", {{"lib", "~1.0.0"}});
  Offer("lib", {"2.0.0"});
  Offer("zeta", {"1.0.0"});
  Offer("alpha", {"1.0.0"});

  auto& p = Planner();
  p.Plan({"alpha", "lib", "zeta"});

  EXPECT_TRUE(p.AppliedPlan().empty());
  ASSERT_EQ(p.Vetoes().size(), 1u);
  const VetoRecord& v = p.Vetoes()[0];
  EXPECT_EQ(v.dependency, "lib");
  EXPECT_EQ(v.kept_version, "1.0.0");
  EXPECT_EQ(v.dependent, "alpha");
  EXPECT_EQ(v.spec, "~1.0.0");
  // A vetoed component has its target set back to its active version, so it counts as already
  // active like those that had nothing to move to.
  EXPECT_THAT(p.AlreadyActiveNames(), ElementsAre("alpha", "lib", "zeta"));
  EXPECT_TRUE(fake_->CallsOf("CheckCompatibility").empty()) << "installed ranges decide";
  EXPECT_EQ(p.ReductionWarning(),
            "⚠ Warning: some updates were held back to keep installed components working:\n"
            "  lib kept at 1.0.0 — alpha requires lib ~1.0.0\n");
}

// One outcome of an edge whose two ends both want to move from 1.0.0 to 2.0.0. A nullopt answer
// means that the question to the server fails, and asked lists the expected questions in order.
struct BothMoveCase {
  const char* what;
  std::optional<bool> new_with_old;  // the server on app@2.0.0 with lib@1.0.0
  std::optional<bool> new_with_new;  // and with lib@2.0.0
  std::string installed_range;       // app 1.0.0's range for lib
  std::vector<std::string> moves;
  bool vetoed;
  std::vector<std::string> asked;
};

// GoogleTest finds this overload by argument lookup and prints the description in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const BothMoveCase& c, std::ostream* os) { *os << c.what; }

class PlannerBothMoveTest : public PlannerTest,
                            public ::testing::WithParamInterface<BothMoveCase> {};

// The planner first asks about both new versions. If they clash, it asks whether the new app works
// with the old lib, and a yes keeps lib at 1.0.0. After a no, app stays and its installed range
// decides: >=1.0.0 lets lib move to 2.0.0, while ^1.0.0 holds lib back too. A failed first
// question counts as compatible, so no second one follows.
TEST_P(PlannerBothMoveTest, HoldsTheDependencyBackFirst) {
  const auto& c = GetParam();
  Install("lib", "1.0.0");
  Install("app", "1.0.0", {{"lib", c.installed_range}});
  Offer("lib", {"2.0.0"});
  Offer("app", {"2.0.0"});
  // The new version declares another range; the installed one stays on the edge.
  Declare("app", "2.0.0", {{"lib", "^2.0.0"}});
  Answer({{"app@2.0.0->lib@1.0.0", c.new_with_old}, {"app@2.0.0->lib@2.0.0", c.new_with_new}});

  auto& p = Planner();
  p.Plan({"app", "lib"});

  EXPECT_EQ(Names(p.AppliedPlan()), c.moves);
  EXPECT_EQ(p.Graph().DependencyVersionSpec("app", "lib"), c.installed_range);
  if (c.vetoed) {
    ASSERT_EQ(p.Vetoes().size(), 1u);
    EXPECT_EQ(p.Vetoes()[0].dependency, "lib");
    EXPECT_EQ(p.Vetoes()[0].dependent, "app");
    // The veto reports the range on the installed edge, here ^1.0.0 in the vetoed cases, and not
    // the ^2.0.0 that app 2.0.0 declares.
    EXPECT_EQ(p.Vetoes()[0].spec, c.installed_range);
  } else {
    EXPECT_TRUE(p.Vetoes().empty());
  }
  EXPECT_TRUE(p.Failures().empty());
  // Each pair is asked at most once.
  EXPECT_EQ(CompatCalls(), c.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlannerBothMoveTest,
    ::testing::Values(BothMoveCase{"dependency kept, dependant moves",
                                   true,
                                   false,
                                   "^1.0.0",
                                   {"app@2.0.0"},
                                   true,
                                   {"app@2.0.0->lib@2.0.0", "app@2.0.0->lib@1.0.0"}},
                      BothMoveCase{"dependant kept, its range accepts the new dependency",
                                   false,
                                   false,
                                   ">=1.0.0",
                                   {"lib@2.0.0"},
                                   false,
                                   {"app@2.0.0->lib@2.0.0", "app@2.0.0->lib@1.0.0"}},
                      BothMoveCase{"both kept",
                                   false,
                                   false,
                                   "^1.0.0",
                                   {},
                                   true,
                                   {"app@2.0.0->lib@2.0.0", "app@2.0.0->lib@1.0.0"}},
                      BothMoveCase{"an unreachable server never holds back",
                                   std::nullopt,
                                   std::nullopt,
                                   "^1.0.0",
                                   {"app@2.0.0", "lib@2.0.0"},
                                   false,
                                   {"app@2.0.0->lib@2.0.0"}}),
    [](const auto& info) {
      std::string n = info.param.what;
      // GoogleTest accepts only letters, digits and underscores in parameter names, so "both kept"
      // becomes "both_kept". The cast is needed because isalnum is undefined for negative char
      // values.
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Only app and base are in scope. zlib enters the plan through the declaration of app 2.0.0, while
// base is already installed and gains no move from being declared.
TEST_F(PlannerTest, PullsInAMissingDependencyAndInstallsItFirst) {
  Install("app", "1.0.0");
  Install("base", "1.0.0");
  Offer("app", {"2.0.0"});
  Offer("base", {"1.0.0"});
  // app 2.0.0 needs zlib (not installed), which needs nothing further.
  Declare("app", "2.0.0", {{"base", "^1.0.0"}, {"zlib", ">=1.2.0"}});
  Offer("zlib", {"1.4.0"});
  // The version to pull in comes from this answer and not from the order of Offer. For base it
  // returns the version that is already active.
  fake_->on_resolve_compatible_version =
      [](const models::V2ResolveVersionRequest& r) -> Result<models::V2ResolveVersionResponse> {
    return models::V2ResolveVersionResponse{.resolved_version =
                                                r.dep_package == "zlib" ? "1.4.0" : "1.0.0"};
  };
  Answer({});

  auto& p = Planner();
  p.Plan({"app", "base"});

  auto moves = p.AppliedPlan();
  // The plan is in name order, which would install app before the zlib it needs; ApplyOrder turns
  // the two around.
  EXPECT_THAT(Names(moves), ElementsAre("app@2.0.0", "zlib@1.4.0"));
  EXPECT_THAT(Names(p.ApplyOrder(moves)), ElementsAre("zlib@1.4.0", "app@2.0.0"));
  EXPECT_EQ(p.Entries().at("zlib").Reason(), "new dependency");
  // The planner added this edge itself, with the range app 2.0.0 declares; the installed graph had
  // none.
  EXPECT_EQ(p.Graph().DependencyVersionSpec("app", "zlib"), ">=1.2.0");
  EXPECT_THAT(p.AlreadyActiveNames(), ElementsAre("base"));
  // Dependencies are asked once per moving entry, the pulled one included.
  std::vector<std::string> deps_asked;
  for (const auto& c : fake_->CallsOf("GetComponentDependencies")) {
    deps_asked.push_back(c.package + "@" + c.version);
  }
  EXPECT_EQ(std::count(deps_asked.begin(), deps_asked.end(), "zlib@1.4.0"), 2)
      << "once by the resolver, once when zlib's own entry is handled";
  EXPECT_EQ(p.PreviewText(moves),
            "The following components will be updated:\n"
            "  app              1.0.0  →  2.0.0\n"
            "  zlib             (new)  →  1.4.0   (new dependency)\n");
}

// gone is neither installed nor resolvable, so app 2.0.0 could not work. The failure is charged to
// app, the entry that needs it, and the unrelated other still moves.
TEST_F(PlannerTest, AnUnresolvableDependencyFailsTheDependant) {
  Install("app", "1.0.0");
  Install("other", "1.0.0");
  Offer("app", {"2.0.0"});
  Offer("other", {"1.1.0"});
  Declare("app", "2.0.0", {{"gone", "^1.0.0"}});
  fake_->on_resolve_compatible_version =
      [](const models::V2ResolveVersionRequest&) -> Result<models::V2ResolveVersionResponse> {
    return errors::Fail(errors::New("no version of gone suits app 2.0.0"));
  };
  Answer({});

  auto& p = Planner();
  p.Plan({"app", "other"});

  EXPECT_THAT(Names(p.AppliedPlan()), ElementsAre("other@1.1.0"));
  EXPECT_TRUE(p.Entries().at("app").failed);
  ASSERT_EQ(p.Failures().size(), 1u);
  EXPECT_THAT(p.Failures()[0], ::testing::StartsWith("app cannot be updated: "));
  EXPECT_THAT(p.Failures()[0], HasSubstr("no version of gone suits app 2.0.0"));
  EXPECT_THAT(p.AlreadyActiveNames(), ElementsAre()) << "a failed entry is not up to date";
}

// Neither way of holding back is open: ext is not moving, so it has no move to give up, and x has
// an empty installed version, so a veto has nothing to return it to. The recorded but inactive
// 1.0.0 does not count as a fallback.
TEST_F(PlannerTest, ANewComponentThatNoDependantAcceptsFails) {
  // ext stays and needs x ^1.0.0; x has no active version on its track, so
  // the proposal 2.0.0 has nothing to fall back to.
  Install("ext", "1.0.0", {{"x", "^1.0.0"}});
  Install("x", "1.0.0", json::object(), /*active=*/false);
  Offer("ext", {"1.0.0"});
  Offer("x", {"2.0.0"});

  auto& p = Planner();
  p.Plan({"ext", "x"});

  EXPECT_TRUE(p.AppliedPlan().empty());
  EXPECT_TRUE(p.Entries().at("x").failed);
  // Only the failure line appears, because a veto is recorded just for a dependency that was kept
  // at an active version.
  EXPECT_EQ(p.ReductionWarning(),
            "⚠ Warning: some updates were held back to keep installed components working:\n"
            "  x could not be placed at a compatible version\n");
}

// The installed graph has no edges. The cycle arises only once the planner adds what the two new
// versions declare, so it must be handled after planning and not refused beforehand.
TEST_F(PlannerTest, NewVersionsFormingACycleApplyInNameOrder) {
  Install("a", "1.0.0");
  Install("b", "1.0.0");
  Offer("a", {"2.0.0"});
  Offer("b", {"2.0.0"});
  Declare("a", "2.0.0", {{"b", "^2.0.0"}});
  Declare("b", "2.0.0", {{"a", "^2.0.0"}});
  Answer({});

  auto& p = Planner();
  p.Plan({"a", "b"});

  auto moves = p.AppliedPlan();
  EXPECT_THAT(Names(moves), ElementsAre("a@2.0.0", "b@2.0.0"));
  // Shows that the graph really has no topological order, so the next line tests the fallback to
  // the given order and not an ordinary sort.
  ASSERT_FALSE(p.Graph().TopoOrder());
  EXPECT_THAT(Names(p.ApplyOrder(moves)), ElementsAre("a@2.0.0", "b@2.0.0"));
  // Compatibility is asked per direction: an answer for a needing b says nothing about b needing
  // a.
  EXPECT_THAT(CompatCalls(), ElementsAre("a@2.0.0->b@2.0.0", "b@2.0.0->a@2.0.0"));
}

// The uninstall of a component's last version leaves its pointer in
// config.json. A pointer to a version components.json does not record, or
// one whose files are gone, is no active version: the dependency a moving
// component needs is pulled in and installed, and such a component is
// never listed as up to date.
TEST_F(PlannerTest, APointerToAVersionThatIsNotInstalledIsNoActiveVersion) {
  for (bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "recorded, its files gone" : "not recorded");
    // Each round gets a fresh directory and documents. fake_ carries over, which does no harm here
    // because both rounds offer and declare the same versions.
    SetUp();
    Install("app", "1.0.0");
    // Written by hand because Install would also add the record and the directory, and here the
    // pointer has to exist alone.
    config_["channels"]["main"]["components"]["helper"] = {{"track", "stable"},
                                                           {"versions", {{"stable", "2.0.0"}}}};
    if (recorded) {
      Install("helper", "2.0.0");
      // The version directory is empty, so a plain remove deletes it. The record and the pointer
      // stay behind, and only the check for files on disk can tell that helper is not installed.
      std::filesystem::remove(dir_ / "helper" / "main" / "2.0.0");
    }
    Offer("app", {"2.0.0"});
    Offer("helper", {"2.0.0"});
    Declare("app", "2.0.0", {{"helper", "^2.0.0"}});
    fake_->on_resolve_compatible_version =
        [](const models::V2ResolveVersionRequest&) -> Result<models::V2ResolveVersionResponse> {
      return models::V2ResolveVersionResponse{.resolved_version = "2.0.0"};
    };
    Answer({});

    auto& p = Planner();
    p.Plan({"app"});
    auto moves = p.AppliedPlan();
    EXPECT_THAT(Names(p.ApplyOrder(moves)), ElementsAre("helper@2.0.0", "app@2.0.0"));
    EXPECT_EQ(p.Entries().at("helper").Reason(), "new dependency");

    // In scope, at its pointer's version (the newest listed): not up to
    // date, and pulled in for the move all the same.
    auto& q = Planner();
    // Runs the steps of Plan one by one, to look at the entries before dependencies are pulled in.
    // At this point helper's target equals its pointer, 2.0.0, so it does not move, yet it must
    // not be listed as active either.
    q.CreateProposalEntries({"app", "helper"});
    EXPECT_FALSE(q.Entries().at("helper").Moving());
    EXPECT_THAT(q.AlreadyActiveNames(), ElementsAre());
    EXPECT_EQ(q.StatusTable(q.AlreadyActiveNames(), {}), "");
    q.ResolveComponentGraphForUpdates();
    q.Reconcile();
    // Same result as with app alone in scope: the entry helper already had does not stop it from
    // being pulled in.
    EXPECT_THAT(Names(q.ApplyOrder(q.AppliedPlan())), ElementsAre("helper@2.0.0", "app@2.0.0"));
    TearDown();
  }
}

TEST_F(PlannerTest, ActiveVersionsForTheGraphFallBackToARecordedOne) {
  Install("a", "1.0.0");
  Install("b", "1.0.0", json::object(), /*active=*/false);
  Install("b", "1.2.0", json::object(), /*active=*/false);
  // A registry entry without any channel data must be passed over and give no active version.
  registry_["installedComponents"]["gone"] = nullptr;
  // Called only for its side effects: it writes the files and fills deps_ and cfg_, which the
  // checks below use directly.
  Planner();
  auto reg = deps_->ConfigManager().LoadComponentsConfig();
  ASSERT_TRUE(reg);
  EXPECT_EQ(BuildActiveVersions(&cfg_, &*reg, "main"),
            (std::map<std::string, std::string>{{"a", "1.0.0"}, {"b", "1.2.0"}}));
  EXPECT_EQ(BuildAlreadyActiveJSON(&cfg_, "main", {"b", "a"}).dump(),
            R"([{"name":"b","version":""},{"name":"a","version":"1.0.0"}])");
  EXPECT_EQ(BuildAlreadyActiveJSON(&cfg_, "main", {}).dump(), "[]");
}

}  // namespace
}  // namespace orvo::cli::component
