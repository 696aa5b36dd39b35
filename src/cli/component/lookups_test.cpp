// The group's shared lookups on small hand-made records.
#include "cli/component/lookups.h"

#include <gtest/gtest.h>

namespace orvo::cli::component {
namespace {

// Makes a present record, as opposed to the std::nullopt used for null ones; without arguments it
// has no dependencies.
config::InstalledVersion Rec(std::vector<models::Dependency> deps = {}) {
  config::InstalledVersion r;
  r.dependencies = std::move(deps);
  return r;
}

// Each test gets a fresh pair of records from SetUp, so a test may change them without affecting
// the others.
class LookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // app 2.0.0 (main) needs lib ^1.2.0 and tool "not a range"; lib 1.1.0 in
    // main, 1.5.0 only in "beta"; a null component and a null channel.
    config::Channel main_app, main_lib, beta_lib;
    main_app.versions["2.0.0"] = Rec({{"lib", "^1.2.0"}, {"tool", "not a range"}, {"gone", "*"}});
    main_lib.versions["1.1.0"] = Rec();
    // The key exists but its record is null, which separates lookups that test for the key from
    // those that need the record.
    main_lib.versions["0.9.0"] = std::nullopt;
    beta_lib.versions["1.5.0"] = Rec();
    reg_.installed_components["app"] = config::InstalledComponent{{{"main", main_app}}};
    reg_.installed_components["lib"] =
        config::InstalledComponent{{{"main", main_lib}, {"beta", beta_lib}, {"zz", std::nullopt}}};
    reg_.installed_components["null"] = std::nullopt;

    // Stores the version under the same track it sets, which is the pair GetActiveVersion reads.
    auto set = [&](const std::string& name, const std::string& track, const std::string& v) {
      auto& c = cfg_.channels["main"].components[name];
      c.track = track;
      c.versions[track] = v;
    };
    set("app", "stable", "2.0.0");
    set("lib", "stable", "1.1.0");
    set("tool", "", "");
    // Gives tool an active version under the empty track, replacing the empty text set just above.
    cfg_.channels["main"].components["tool"].versions[""] = "3.0.0";
  }
  config::Config cfg_;
  config::ComponentsConfig reg_;
};

// The channel passed is always "main", so the hit on lib 1.5.0 shows that other channels are
// searched as well.
TEST_F(LookupsTest, IsVersionInstalledLooksInEveryChannel) {
  struct Case {
    const char* name;
    const char* version;
    bool want;
  } cases[] = {
      {"lib", "1.1.0", true},  {"lib", "1.5.0", true},  // only in beta
      {"lib", "0.9.0", true},                           // a null record is still a key
      {"lib", "2.0.0", false}, {"null", "1.0.0", false}, {"none", "1.0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsVersionInstalled(&reg_, c.name, "main", c.version), c.want)
        << c.name << " " << c.version;
  }
  // An absent registry has to answer false rather than be dereferenced.
  EXPECT_FALSE(IsVersionInstalled(nullptr, "lib", "main", "1.1.0"));
}

TEST_F(LookupsTest, DependenciesOfExactlyThatChannelAndVersion) {
  // The three are lib, tool and gone; ranges play no part in this lookup, so the unparsable one is
  // returned too.
  EXPECT_EQ(GetDependencies(&reg_, "app", "main", "2.0.0").size(), 3u);
  EXPECT_TRUE(GetDependencies(&reg_, "lib", "main", "1.5.0").empty());  // beta only
  EXPECT_TRUE(GetDependencies(&reg_, "lib", "main", "0.9.0").empty());  // null record
  EXPECT_TRUE(GetDependencies(nullptr, "app", "main", "2.0.0").empty());
}

// The unknown name "x" has no active version and must be passed over without a violation.
TEST_F(LookupsTest, ViolationsOfActiveVersions) {
  // lib 1.1.0 is outside ^1.2.0; tool's range does not parse; gone has no
  // active version and is no violation.
  auto got = CheckInstalledDependencyCompatibility(&cfg_, &reg_, "main", {"app", "lib", "x"});
  std::vector<DependencyViolation> want = {{"app", "lib", "^1.2.0", "1.1.0"},
                                           {"app", "tool", "not a range", "3.0.0"}};
  EXPECT_EQ(got, want);
  // 1.3.0 lies within ^1.2.0, so lib's violation goes away and only tool's is left.
  cfg_.channels["main"].components["lib"].versions["stable"] = "1.3.0";
  EXPECT_EQ(CheckInstalledDependencyCompatibility(&cfg_, &reg_, "main", {"app"}).size(), 1u);
  // Without a configuration no component has an active version, so there is nothing to compare.
  EXPECT_TRUE(CheckInstalledDependencyCompatibility(nullptr, &reg_, "main", {"app"}).empty());
}

// The tool entry shows the two readings of an empty track: it resolves to "stable", yet the active
// version is found under "".
TEST_F(LookupsTest, TrackAndActiveVersion) {
  EXPECT_EQ(ResolveComponentTrack(&cfg_, "main", "tool"), "stable");
  EXPECT_EQ(GetActiveVersion(&cfg_, "main", "tool"), "3.0.0");  // stored track "" kept as is
  EXPECT_EQ(GetActiveVersion(&cfg_, "main", "none"), "");
  EXPECT_EQ(GetActiveVersion(&cfg_, "beta", "app"), "");
  EXPECT_EQ(ResolveComponentTrack(nullptr, "main", "app"), "stable");
}

// The numeric cases would fail under plain text comparison, which puts "1.9.0" above "1.10.0" and
// "beta.2" above "beta.10". The fourth case has nothing on the track and falls back to the highest
// of all, where rc outranks beta.
TEST(PreferredVersionTest, HighestOnTrackThenHighestOfAll) {
  struct Case {
    std::vector<std::string> versions;
    const char* track;
    const char* want;
  } cases[] = {
      {{"1.9.0", "1.10.0", "1.2.0"}, "stable", "1.10.0"},
      {{"2.0.0-beta.2", "2.0.0-beta.10", "1.0.0"}, "beta", "2.0.0-beta.10"},
      {{"2.0.0-beta.1", "1.0.0"}, "stable", "1.0.0"},
      {{"2.0.0-beta.1", "2.0.0-rc.1"}, "stable", "2.0.0-rc.1"},  // none on track
      {{"junk", "0.0.1"}, "nightly", "0.0.1"},                   // versions above junk
      {{}, "stable", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PreferredVersion(c.versions, c.track), c.want) << c.versions.size();
  }
}

// The pairs sit on the edges: 1023 is the last plain count and 1024 the first scaled one.
// INT64_MAX is just under 8 times 1024 to the sixth, so it rounds to 8.0 in the largest unit.
TEST(FormatBytesTest, Units) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},       {-5, "-5 B"},        {1023, "1023 B"},       {1024, "1.0 KB"},
      {1536, "1.5 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {INT64_MAX, "8.0 EB"}};
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
}

// Upper case sorts first because "B" is a smaller byte than "a"; the repeated "b" appears once.
TEST(SortedNamesTest, ByteOrderOnce) {
  EXPECT_EQ(SortedNames({"b", "B", "a", "b"}), (std::vector<std::string>{"B", "a", "b"}));
}

}  // namespace
}  // namespace orvo::cli::component
