/*
 * Runs ResolveDependencies against a fake server held in memory and compares the plan, the server
 * calls or the error text with what is expected. A test first declares components, which gives the
 * fake client their dependency lists and the fixture their versions. The handlers set in SetUp
 * read the fixture's members when a request arrives, so a test can still change the server's
 * answers after SetUp and between two resolutions. Plans are compared as ordered "name@version"
 * lists, because the order of the steps is part of the result.
 */
#include "dependency/resolver.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dependency/graph.h"
#include "fake_v2_client.h"

namespace orvo::dependency {
namespace {

using ::testing::ElementsAre;

using Deps = std::vector<std::string>;

// A server whose components declare `deps` and whose resolution answers
// "<dep>@<version>" from `versions` (size 100 per component).
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.on_resolve_compatible_version =
        [this](
            const models::V2ResolveVersionRequest& r) -> Result<models::V2ResolveVersionResponse> {
      auto it = versions_.find(r.dep_package);
      // A component that was never declared has no version. This error text comes back as the tail
      // of the resolver's own message.
      if (it == versions_.end()) return errors::Fail(errors::New("tpx: HTTP 404: no such package"));
      return models::V2ResolveVersionResponse{it->second, 100};
    };
    fake_.on_check_compatibility = [this](const models::V2CompatibilityCheckRequest& r)
        -> Result<models::V2CompatibilityCheckResponse> {
      // A failed check is answered before incompatible_ is looked at, so a test can have the
      // request itself fail without also marking a pair as refused.
      if (check_error_) return errors::Fail(check_error_);
      // The key is the parent, ">" and the dependency, without versions: "C>D" refuses D to C
      // while B may still use it.
      bool ok = !incompatible_.contains(r.source_package + ">" + r.dep_package);
      return models::V2CompatibilityCheckResponse{ok, ok ? "" : reason_};
    };
  }
  void Declare(const std::string& name, const std::string& version, const Deps& deps) {
    std::vector<models::V2DependencyDeclaration> decl;
    // The range is the same for all dependencies and may contradict the declared version. D at
    // 4.0.0 still resolves under "^1.0.0", because the server's answer decides.
    for (const auto& d : deps) decl.push_back({d, "^1.0.0"});
    fake_.SetDependencies(name, version, decl);
    // emplace keeps the first version when a name is declared again, so a test that declares a
    // name anew at another version has to clear versions_ first.
    versions_.emplace(name, version);
  }
  Result<InstallPlan> Resolve(const std::string& name, const std::string& version,
                              const config::ComponentsConfig* installed = nullptr) {
    return ResolveDependencies(client::Context::Background(), fake_, installed, name, version);
  }
  std::vector<std::string> CallLog() {
    std::vector<std::string> out;
    for (const auto& c : fake_.Calls()) {
      std::string what = c.op + " " + c.package;
      // Calls with a request body are logged by both ends, as in "CheckCompatibility C->D"; the
      // others have only a package, as in "GetDownloadInfo A".
      if (!c.request.is_null()) {
        what = c.op + " " + c.request.value("source_package", "") + "->" +
               c.request.value("dep_package", "");
      }
      out.push_back(what);
    }
    return out;
  }

  fixtures::FakeV2Client fake_;
  std::map<std::string, std::string> versions_;
  // Refused pairs, written "parent>dependency".
  std::set<std::string> incompatible_;
  // The text sent with a refusal. When it is empty, the resolver has to fall back on its general
  // wording.
  std::string reason_;
  // Null lets compatibility checks give a verdict; otherwise they fail with this error.
  Err check_error_;
};

std::vector<std::string> PlanNames(const InstallPlan& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan.steps) out.push_back(s.component_name + "@" + s.version);
  return out;
}

config::ComponentsConfig Installed(
    const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
  config::ComponentsConfig reg;
  for (const auto& [name, channel, version] : entries) {
    auto& comp = reg.installed_components[name];
    // operator[] leaves a new entry without a value, so it must be filled before use. The test for
    // an existing value keeps the channels already added when a name occurs in several entries.
    if (!comp) comp.emplace();
    auto& ch = comp->channels[channel];
    if (!ch) ch.emplace();
    config::InstalledVersion rec;
    rec.version = version;
    ch->versions[version] = rec;
  }
  return reg;
}

TEST_F(ResolverTest, SharedDependencyIsResolvedOnceAndCheckedAgainstItsSecondParent) {
  Declare("A", "1.0.0", {"B", "C"});
  Declare("B", "2.0.0", {"D"});
  Declare("C", "3.0.0", {"D"});
  Declare("D", "4.0.0", {});
  models::V2DownloadInfo info;
  info.version = "1.0.0";
  info.file_size_bytes = 7;
  fake_.SetDownloadInfo("A", "1.0.0", info);
  auto plan = Resolve("A", "1.0.0");
  ASSERT_TRUE(plan) << errors::Text(plan.error());
  // D comes first because B, the first dependency of A, needs it. C finds D already planned and
  // adds only itself, and the requested A closes the list.
  EXPECT_THAT(PlanNames(*plan), ElementsAre("D@4.0.0", "B@2.0.0", "C@3.0.0", "A@1.0.0"));
  // B, C and D count 100 each from their resolutions, and A adds the 7 of its download
  // information: 3 * 100 + 7 = 307.
  EXPECT_EQ(plan->total_size_bytes, 307);
  // Reaching D again through C costs one check; D is neither resolved nor asked for its
  // dependencies a second time.
  EXPECT_THAT(CallLog(), ElementsAre("GetDownloadInfo A", "GetComponentDependencies A",
                                     "ResolveCompatibleVersion A->B", "GetComponentDependencies B",
                                     "ResolveCompatibleVersion B->D", "GetComponentDependencies D",
                                     "ResolveCompatibleVersion A->C", "GetComponentDependencies C",
                                     "CheckCompatibility C->D"));
  auto checks = fake_.CallsOf("CheckCompatibility");
  ASSERT_EQ(checks.size(), 1u);
  // The check must carry the version planned for C and the one already kept for D, not the
  // declared range.
  EXPECT_EQ(checks[0].request.value("source_version", ""), "3.0.0");
  EXPECT_EQ(checks[0].request.value("dep_version", ""), "4.0.0");
  EXPECT_EQ(fake_.CallsOf("ResolveCompatibleVersion")[0].request.value("prefer", ""), "latest");
}

TEST_F(ResolverTest, InstalledStepsAreMarkedAndLeftOutOfTheTotal) {
  Declare("app", "1.0.0", {"lib"});
  Declare("lib", "1.2.0", {});
  // The requested version is recorded only in another channel; the
  // dependency in the default one.
  auto reg = Installed({{"app", "beta", "1.0.0"}, {"lib", "main", "1.2.0"}});
  // A channel entry may be present without a value, and the search for an installed version has to
  // cope with it.
  reg.installed_components["app"]->channels["nulled"] = std::nullopt;
  auto plan = Resolve("app", "1.0.0", &reg);
  ASSERT_TRUE(plan) << errors::Text(plan.error());
  ASSERT_EQ(plan->steps.size(), 2u);
  EXPECT_TRUE(plan->steps[0].already_installed);
  EXPECT_EQ(plan->steps[0].size_bytes, 100);  // the server's figure is kept
  EXPECT_TRUE(plan->steps[1].already_installed);
  // An installed request is not asked for its download information, so its size stays 0, unlike
  // that of lib, which came with the version resolution.
  EXPECT_EQ(plan->steps[1].size_bytes, 0);
  EXPECT_EQ(plan->total_size_bytes, 0);
  EXPECT_TRUE(fake_.CallsOf("GetDownloadInfo").empty());
}

TEST_F(ResolverTest, DeclarationFailuresCountAsNothing) {
  // Replaces the handler for dependency lists so that the request fails whatever component is
  // asked for.
  fake_.on_get_component_dependencies =
      [](const std::string&,
         const std::string&) -> Result<std::vector<models::V2DependencyDeclaration>> {
    return errors::Fail(errors::New("tpx: HTTP 500"));
  };
  auto plan = Resolve("solo", "1.0.0");  // no download information either
  ASSERT_TRUE(plan) << errors::Text(plan.error());
  EXPECT_THAT(PlanNames(*plan), ElementsAre("solo@1.0.0"));
  EXPECT_EQ(plan->total_size_bytes, 0);
}

TEST_F(ResolverTest, ChainsUpToTwentyLevelsResolve) {
  // c0 -> c1 -> ... -> cN: c20 is level 20, c21 level 21.
  auto chain = [&](int n) {
    versions_.clear();
    for (int i = 0; i <= n; ++i) {
      Deps next;
      // The last component gets an empty list, which ends the chain.
      if (i < n) next.push_back(fmt::format("c{}", i + 1));
      Declare(fmt::format("c{}", i), "1.0.0", next);
    }
  };
  chain(20);
  auto plan = Resolve("c0", "1.0.0");
  ASSERT_TRUE(plan) << errors::Text(plan.error());
  // Levels 0 to 20 make 21 steps.
  EXPECT_EQ(plan->steps.size(), 21u);
  EXPECT_EQ(plan->steps.front().component_name, "c20");

  // One more link gives c20 a dependency on c21, which lies at level 21 and so beyond kMaxDepth.
  chain(21);
  plan = Resolve("c0", "1.0.0");
  ASSERT_FALSE(plan);
  std::vector<std::string> names;
  // The message names the whole path, from c0 to the component that broke the limit: 22 names.
  for (int i = 0; i <= 21; ++i) names.push_back(fmt::format("c{}", i));
  EXPECT_EQ(plan.error()->Message(),
            "dependency resolution exceeded max depth (20): " + JoinArrow(names));
}

TEST_F(ResolverTest, FailuresEndTheResolution) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string message;
  };
  const Case cases[] = {
      {"a dependency back to the requested component",
       [&] {
         // No pair is refused here, so the error must come from the resolver finding A on its own
         // path.
         Declare("A", "1.0.0", {"B"});
         Declare("B", "1.0.0", {"A"});
       },
       "dependency cycle detected: A \u2192 B \u2192 A"},
      {"a dependency on itself", [&] { Declare("A", "1.0.0", {"A"}); },
       "dependency cycle detected: A \u2192 A"},
      {"a shared dependency the server refuses, with its reason",
       [&] {
         // B reaches D first and fixes its version; the refusal then comes from the check made for
         // C.
         Declare("A", "1.0.0", {"B", "C"});
         Declare("B", "1.0.0", {"D"});
         Declare("C", "1.0.0", {"D"});
         Declare("D", "1.0.0", {});
         incompatible_.insert("C>D");
         reason_ = "C needs D 2.x";
       },
       "dependency conflict for D: C needs D 2.x"},
      {"a refusal without a reason",
       [&] {
         // Naming D twice is the shortest way to a check: the first entry resolves D, the second
         // reaches it again from A.
         Declare("A", "1.0.0", {"D", "D"});
         Declare("D", "1.0.0", {});
         incompatible_.insert("A>D");
       },
       "dependency conflict for D: versions required by different parents are incompatible"},
      {"a failed check",
       [&] {
         // No pair is refused, yet a check that fails counts as a conflict. The HTTP error does
         // not appear in the message.
         Declare("A", "1.0.0", {"D", "D"});
         Declare("D", "1.0.0", {});
         check_error_ = errors::New("tpx: HTTP 503");
       },
       "dependency conflict for D: versions required by different parents are incompatible"},
      {"no version for a dependency", [&] { Declare("A", "1.0.0", {"missing"}); },
       "failed to resolve version for dependency missing (required by A@1.0.0): "
       "tpx: HTTP 404: no such package"},
  };
  for (const auto& c : cases) {
    // The cases share one fixture. Without this reset, the reason "C needs D 2.x" would replace
    // the general text that the next case expects.
    versions_.clear();
    incompatible_.clear();
    reason_.clear();
    check_error_ = nullptr;
    c.setup();
    auto plan = Resolve("A", "1.0.0");
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(plan.error()->Message(), c.message) << c.what;
  }
}

TEST_F(ResolverTest, ADependencyDeclaredTwiceIsResolvedOnce) {
  Declare("A", "1.0.0", {"D", "D"});
  Declare("D", "1.0.0", {});
  auto plan = Resolve("A", "1.0.0");
  ASSERT_TRUE(plan) << errors::Text(plan.error());
  EXPECT_THAT(PlanNames(*plan), ElementsAre("D@1.0.0", "A@1.0.0"));
  EXPECT_EQ(fake_.CallsOf("ResolveCompatibleVersion").size(), 1u);
  auto checks = fake_.CallsOf("CheckCompatibility");
  ASSERT_EQ(checks.size(), 1u);
  // The second entry is checked too, although both come from the same parent.
  EXPECT_EQ(checks[0].request.value("source_package", ""), "A");
}

}  // namespace
}  // namespace orvo::dependency
