/*
 * Checks the component registry from end to end: how ConfigManager records, lists, finds and
 * removes versions in components.json, and how install paths, tracks and the active version are
 * worked out. Most cases run in a temporary home and compare the file's own text or JSON with what
 * the manager answers, often through a second manager, so that saved state is tested as well as
 * memory. Others write a registry by hand to bring in nulls, faults or edits from outside. The
 * look-ups, the walk, the path shape check and the track table are tested without a manager.
 */
#include "config/components.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "config/config_manager.h"
#include "config/file_fault.h"
#include "tests/support/temp_home.h"
#include "tests/support/unprivileged.h"

namespace orvo::config {
namespace {

using test_support::Exists;
using test_support::ModeOf;
using test_support::ReadText;
using test_support::WriteText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The internal name differs from the public directory name on purpose: registry keys and install
// paths below use "orvo-sdk", so a mix-up of the two names would show.
models::Component SDK() {
  models::Component c;
  c.name = "tavrin-sdk";
  c.public_directory_name = "orvo-sdk";
  c.public_display_name = "Orvo SDK";
  return c;
}

// Has no display name, which is why the "component does not exist" message for it ends in a blank
// further down.
models::Component Device() {
  models::Component c;
  c.name = "simulator";
  c.public_directory_name = "orvo-simulator";
  return c;
}

class ComponentsTest : public test_support::TempHomeTest {
 protected:
  // Built after SetUp has pointed HOME at the temporary directory.
  void SetUp() override {
    TempHomeTest::SetUp();
    manager_ = std::make_unique<ConfigManager>();
  }
  // Parses the file afresh on each call, so checks made on it see what was written to disk and not
  // what the manager holds. Bind the result to a variable before taking references into it.
  base::Json RegistryJson() { return base::Json::parse(ReadText(ComponentsPath())); }
  std::unique_ptr<ConfigManager> manager_;
};

// Even a listing, which only reads, creates the missing registry as an empty object. The file is
// for its owner alone (0600), while the directory can be entered by others (0755).
TEST_F(ComponentsTest, MissingRegistryIsCreatedEmpty) {
  auto versions = manager_->GetInstalledComponentVersions(SDK());
  ASSERT_TRUE(versions.has_value()) << errors::Text(versions.error());
  EXPECT_TRUE(versions->empty());
  EXPECT_EQ(ReadText(ComponentsPath()), "{}");
  EXPECT_EQ(ModeOf(ComponentsPath()), 0600u);
  EXPECT_EQ(ModeOf(SDKDir()), 0755u);
}

TEST_F(ComponentsTest, RecordingAVersion) {
  // Taken before the call, so the recorded time may not be earlier. This also asks for enough
  // precision in the file: a start at 12:00:00.7 stored as 12:00:00 would fail the comparison.
  base::Time before = base::Time::Now();
  ASSERT_EQ(manager_->MarkComponentVersionInstalled(SDK(), "main@1.2.3", "/d/orvo-sdk/main/1.2.3"),
            nullptr);
  base::Json j = RegistryJson();
  const auto& rec = j["installedComponents"]["orvo-sdk"]["channels"]["main"]["versions"]["1.2.3"];
  EXPECT_EQ(rec["version"], "1.2.3");
  EXPECT_EQ(rec["path"], "/d/orvo-sdk/main/1.2.3");
  // The zero time, the first instant of year 1 in UTC, stands for a version that has not been used
  // yet.
  EXPECT_EQ(rec["lastUsed"], "0001-01-01T00:00:00Z");
  auto installed = base::Time::Parse(rec["installTime"].get<std::string>());
  ASSERT_TRUE(installed.has_value());
  EXPECT_GE(*installed, before);
  EXPECT_FALSE(rec.contains("dependencies"));
  EXPECT_TRUE(manager_->IsComponentVersionInstalled(SDK(), "main@1.2.3"));
  EXPECT_EQ(*manager_->GetInstalledComponentPath(SDK(), "main@1.2.3"), "/d/orvo-sdk/main/1.2.3");
  EXPECT_EQ(manager_->GetSDKPath("main@1.2.3"), "/d/orvo-sdk/main/1.2.3");
}

TEST_F(ComponentsTest, RecordingAgainReplacesTheWholeRecord) {
  // The old record fills in every field, the optional ones too, so anything carried over into the
  // new record would be noticed.
  WriteText(ComponentsPath(), R"({"installedComponents": {"orvo-sdk": {"channels": {"main":
      {"versions": {"1.2.3": {"version": "1.2.3", "path": "/old",
        "installTime": "2020-01-01T00:00:00Z", "lastUsed": "2021-01-01T00:00:00.5+02:00",
        "dependencies": [{"name": "x", "version_spec": "^1.0.0"}], "depsSource": "server"}}}}}}})");
  auto cc = manager_->LoadComponentsConfig();
  ASSERT_TRUE(cc.has_value()) << errors::Text(cc.error());
  const InstalledVersion* old = cc->Find("orvo-sdk", "main", "1.2.3");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->dependencies.size(), 1u);
  // The offset +02:00 is 2 * 3600 = 7200 seconds; it is kept with the time and not folded into
  // UTC.
  EXPECT_EQ(old->last_used.OffsetSeconds(), 7200);
  ASSERT_EQ(manager_->MarkComponentVersionInstalled(SDK(), "main@1.2.3", "/new"), nullptr);
  // A second install starts a new record: the use time goes back to zero, and the old dependencies
  // and their source do not describe the new install, so both keys are gone.
  base::Json j = RegistryJson();
  const auto& versions = j["installedComponents"]["orvo-sdk"]["channels"]["main"]["versions"];
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions["1.2.3"]["path"], "/new");
  EXPECT_EQ(versions["1.2.3"]["lastUsed"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(versions["1.2.3"].contains("dependencies"));
  EXPECT_FALSE(versions["1.2.3"].contains("depsSource"));
}

// Removing the beta version first shows that the default stays while its own version is recorded.
// Removing the default's version then empties the channel, the component and the table in turn,
// until the file is {} again.
TEST_F(ComponentsTest, UninstallRemovesEmptyTablesAndTheSDKDefault) {
  ASSERT_EQ(manager_->MarkComponentVersionInstalled(SDK(), "main@1.0.0", "/a"), nullptr);
  ASSERT_EQ(manager_->MarkComponentVersionInstalled(SDK(), "beta@2.0.0", "/b"), nullptr);
  ASSERT_EQ(manager_->SetDefaultVersion("main@1.0.0"), nullptr);
  ASSERT_EQ(manager_->MarkComponentVersionUninstalled(SDK(), "beta@2.0.0"), nullptr);
  // A new manager reads the setting, so the check does not rest on what manager_ still holds in
  // memory.
  EXPECT_EQ(ConfigManager().GetConfig()->default_version, "main@1.0.0");
  ASSERT_EQ(manager_->MarkComponentVersionUninstalled(SDK(), "main@1.0.0"), nullptr);
  EXPECT_EQ(ReadText(ComponentsPath()), "{}");
  EXPECT_EQ(ConfigManager().GetConfig()->default_version, "");
  // The key itself has to go from the file; an empty string left under it would pass the check
  // above.
  EXPECT_EQ(ReadText(ConfigPath()).find("defaultVersion"), std::string::npos);
}

// Both components record the same version text, so the component is all that tells the two apart.
// Clearing the default on a matching version alone would fail here.
TEST_F(ComponentsTest, UninstallOfAnotherComponentKeepsTheSDKDefault) {
  ASSERT_EQ(manager_->MarkComponentVersionInstalled(SDK(), "main@1.0.0", "/a"), nullptr);
  ASSERT_EQ(manager_->MarkComponentVersionInstalled(Device(), "main@1.0.0", "/d"), nullptr);
  ASSERT_EQ(manager_->SetDefaultVersion("main@1.0.0"), nullptr);
  ASSERT_EQ(manager_->MarkComponentVersionUninstalled(Device(), "main@1.0.0"), nullptr);
  EXPECT_EQ(ConfigManager().GetConfig()->default_version, "main@1.0.0");
  EXPECT_TRUE(manager_->IsComponentVersionInstalled(SDK(), "main@1.0.0"));
}

TEST_F(ComponentsTest, UninstallOfAnUnrecordedVersionWritesNothing) {
  // The three calls below miss at different levels: the version in a known channel, the component,
  // and the channel. Each one is a success with nothing to do. The tables here are empty and the
  // text is compact, so a save that pruned or reformatted them would change the text.
  WriteText(ComponentsPath(),
            R"({"installedComponents":{"orvo-sdk":{"channels":{"main":{"versions":{}}}}}})");
  std::string before = ReadText(ComponentsPath());
  EXPECT_EQ(manager_->MarkComponentVersionUninstalled(SDK(), "main@1.0.0"), nullptr);
  EXPECT_EQ(manager_->MarkComponentVersionUninstalled(Device(), "main@1.0.0"), nullptr);
  EXPECT_EQ(manager_->MarkComponentVersionUninstalled(SDK(), "beta@1.0.0"), nullptr);
  EXPECT_EQ(ReadText(ComponentsPath()), before);
}

TEST_F(ComponentsTest, UninstallReportsAnUnreadableRegistryAndKeepsTheDefault) {
  ASSERT_EQ(manager_->SetDefaultVersion("main@1.0.0"), nullptr);
  // This is valid JSON with a number where the table belongs, so the fault comes from reading the
  // record and not from the JSON syntax.
  WriteText(ComponentsPath(), "{\"installedComponents\": 7}");
  Err e = manager_->MarkComponentVersionUninstalled(SDK(), "main@1.0.0");
  auto* ce = errors::As<errors::ConfigurationError>(e);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->issue, "failed to parse components config file");
  // The default is left alone when the registry cannot be read, so a failed uninstall changes
  // neither file.
  EXPECT_EQ(ConfigManager().GetConfig()->default_version, "main@1.0.0");
  EXPECT_EQ(ReadText(ComponentsPath()), "{\"installedComponents\": 7}");
}

TEST_F(ComponentsTest, VersionsAreListedNewestInstallFirst) {
  // Times are compared as instants across channels: 2024-01-01T00:00:00+05:00 is
  // 2023-12-31T19:00:00Z and still the newest, ahead of 2022 and 2020. Version numbers play no
  // part, so 9.0.0 comes after 1.0.0. The null record has no install time and goes last, and the
  // null channel adds nothing.
  WriteText(ComponentsPath(), R"({"installedComponents": {"orvo-sdk": {"channels": {
      "main": {"versions": {
        "9.0.0": {"version": "9.0.0", "installTime": "2020-01-01T00:00:00Z"},
        "1.0.0": {"version": "1.0.0", "installTime": "2024-01-01T00:00:00+05:00"}}},
      "beta": {"versions": {
        "2.0.0-beta.1": {"version": "2.0.0-beta.1", "installTime": "2022-06-01T00:00:00.123Z"},
        "nullrec": null}},
      "empty": null}}}})");
  auto versions = manager_->GetInstalledComponentVersions(SDK());
  ASSERT_TRUE(versions.has_value()) << errors::Text(versions.error());
  EXPECT_THAT(*versions,
              ElementsAre("main@1.0.0", "beta@2.0.0-beta.1", "main@9.0.0", "beta@nullrec"));
  EXPECT_EQ(*manager_->GetLatestInstalledComponentVersion(SDK()), "main@1.0.0");
  // A component with no versions is no error here; the answer is an empty text.
  EXPECT_EQ(*manager_->GetLatestInstalledComponentVersion(Device()), "");
}

TEST_F(ComponentsTest, NullRecordsCountAsMissing) {
  // Places a null at each of the three levels: a version of main, the channel beta, and a whole
  // component.
  WriteText(ComponentsPath(), R"({"installedComponents": {
      "orvo-sdk": {"channels": {"main": {"versions": {"1.0.0": null}}, "beta": null}},
      "orvo-simulator": null}})");
  EXPECT_TRUE(manager_->IsComponentVersionInstalled(SDK(), "main@1.0.0"));  // the key is there
  EXPECT_FALSE(manager_->IsComponentVersionInstalled(SDK(), "beta@1.0.0"));
  EXPECT_FALSE(manager_->IsComponentVersionInstalled(Device(), "main@1.0.0"));
  // The path needs the record and not just its key, so this fails for a version that counts as
  // installed above. Each message names the level at which the search stopped.
  EXPECT_EQ(errors::Text(manager_->GetInstalledComponentPath(SDK(), "main@1.0.0").error()),
            "version does not exist 1.0.0");
  EXPECT_EQ(errors::Text(manager_->GetInstalledComponentPath(SDK(), "beta@1.0.0").error()),
            "channel does not exist beta");
  EXPECT_EQ(errors::Text(manager_->GetInstalledComponentPath(Device(), "main@1.0.0").error()),
            "component does not exist ");
  EXPECT_EQ(errors::Text(manager_->UpdateComponentLastUsed(SDK(), "main@1.0.0")),
            "version 1.0.0 not found in channel main for component orvo-sdk");
  // With no recorded path to give, the SDK path falls back to the SDK directory.
  EXPECT_EQ(manager_->GetSDKPath("main@1.0.0"), SDKDir());
  // Recording fills the null tables in.
  ASSERT_EQ(manager_->MarkComponentVersionInstalled(Device(), "main@1.0.0", "/d"), nullptr);
  EXPECT_TRUE(manager_->IsComponentVersionInstalled(Device(), "main@1.0.0"));
}

// The look-ups and the walk every caller of the registry goes through.
TEST(RegistryWalkTest, LookupsAndTheWalkTreatNullsAlike) {
  // The keys stand out of order in the text, so the walk's order has to come from the maps.
  // Component "a" has a channel without versions and "n" is null, two different ways of having
  // nothing to visit.
  auto reg = ComponentsConfig::FromJson(base::Json::parse(R"({"installedComponents": {
      "b": {"channels": {"main": {"versions": {"2.0.0": {"version": "2.0.0", "path": "/b2"},
                                               "1.0.0": null}},
                         "beta": null,
                         "alpha": {"versions": {"3.0.0-alpha": {"path": "/b3"}}}}},
      "a": {"channels": {"main": {"versions": {}}}},
      "n": null}})"));
  ASSERT_TRUE(reg.has_value()) << errors::Text(reg.error());
  EXPECT_NE(reg->FindComponent("a"), nullptr);
  EXPECT_EQ(reg->FindComponent("n"), nullptr);
  EXPECT_EQ(reg->FindComponent("x"), nullptr);
  EXPECT_NE(reg->FindChannel("b", "main"), nullptr);
  EXPECT_EQ(reg->FindChannel("b", "beta"), nullptr);
  EXPECT_EQ(reg->FindChannel("n", "main"), nullptr);
  ASSERT_NE(reg->Find("b", "main", "2.0.0"), nullptr);
  EXPECT_EQ(reg->Find("b", "main", "2.0.0")->path, "/b2");
  EXPECT_EQ(reg->Find("b", "main", "1.0.0"), nullptr);  // a null record
  // Version 2.0.0 exists in main, but the search keeps to the channel it is given.
  EXPECT_EQ(reg->Find("b", "alpha", "2.0.0"), nullptr);
  // Whether a version is recorded asks only for its key, in any channel.
  EXPECT_TRUE(reg->HasVersionInAnyChannel("b", "1.0.0"));
  EXPECT_TRUE(reg->HasVersionInAnyChannel("b", "3.0.0-alpha"));
  EXPECT_FALSE(reg->HasVersionInAnyChannel("b", "9.9.9"));
  EXPECT_FALSE(reg->HasVersionInAnyChannel("n", "1.0.0"));

  // The mutable look-up changes the record in place.
  reg->Find("b", "main", "2.0.0")->path = "/moved";
  EXPECT_EQ(reg->Find("b", "main", "2.0.0")->path, "/moved");

  std::vector<std::string> seen;
  // Writes each visit as one text, such as "b/main/1.0.0=null", so that a single comparison covers
  // the order, the keys and whether a record was passed.
  auto record = [&](const std::string& comp, const std::string& channel, const std::string& version,
                    const InstalledVersion* rec) {
    seen.push_back(comp + "/" + channel + "/" + version + (rec ? "=" + rec->path : "=null"));
  };
  // Within "b", alpha comes before main and 1.0.0 before 2.0.0. The null record is visited, the
  // null channel beta is not, and "/moved" shows that the walk sees the change made in place
  // above.
  reg->ForEachVersion(record);
  EXPECT_THAT(seen,
              ElementsAre("b/alpha/3.0.0-alpha=/b3", "b/main/1.0.0=null", "b/main/2.0.0=/moved"));
  seen.clear();
  // Gives the same three visits as the full walk, since "b" holds all the versions there are.
  reg->ForEachVersion("b", record);
  EXPECT_EQ(seen.size(), 3u);
  seen.clear();
  // Nothing is visited for three reasons: "a" has no versions, "n" is null and "x" is missing.
  reg->ForEachVersion("a", record);
  reg->ForEachVersion("n", record);
  reg->ForEachVersion("x", record);
  EXPECT_TRUE(seen.empty());
}

TEST_F(ComponentsTest, EveryLoadSeesTheFileAsItIsNow) {
  // Loads may reuse an earlier parse; they must still see every change made
  // by another writer, replaced or edited in place.
  ConfigManager other;
  ASSERT_EQ(manager_->MarkComponentVersionInstalled(SDK(), "main@1.0.0", "/d/orvo-sdk/main/1.0.0"),
            nullptr);
  // The two managers take turns writing and reading, so each must notice a change that it did not
  // make itself.
  EXPECT_TRUE(other.IsComponentVersionInstalled(SDK(), "main@1.0.0"));
  ASSERT_EQ(other.MarkComponentVersionInstalled(SDK(), "main@2.0.0", "/d/orvo-sdk/main/2.0.0"),
            nullptr);
  EXPECT_TRUE(manager_->IsComponentVersionInstalled(SDK(), "main@2.0.0"));
  WriteText(ComponentsPath(), "{}");
  EXPECT_FALSE(manager_->IsComponentVersionInstalled(SDK(), "main@1.0.0"));
  EXPECT_FALSE(other.IsComponentVersionInstalled(SDK(), "main@2.0.0"));
  // A file that no longer parses has to fail the load; answering from the last good parse would
  // hide the damage.
  WriteText(ComponentsPath(), "not json");
  EXPECT_FALSE(manager_->LoadComponentsConfig().has_value());
}

TEST_F(ComponentsTest, ManyLookupsSeeTheFileAsItIsNow) {
  // Look-ups of many versions answer from what one read of the file found;
  // they must still follow every change, and answer alike whichever reader
  // (the quick one or the full one) reads the file.
  ConfigManager other;
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0"}) {
    ASSERT_EQ(other.MarkComponentVersionInstalled(SDK(), std::string("main@") + v,
                                                  std::string("/d/") + v),
              nullptr);
  }
  // Folds the path and the error into one text, so that success and failure are compared in the
  // same way below.
  auto path_of = [&](const std::string& v) {
    auto p = manager_->GetInstalledComponentPath(SDK(), v);
    return p ? *p : "error: " + errors::Text(p.error());
  };
  EXPECT_EQ(path_of("main@1.0.0"), "/d/1.0.0");
  EXPECT_EQ(path_of("main@1.1.0"), "/d/1.1.0");
  EXPECT_EQ(path_of("main@1.2.0"), "/d/1.2.0");
  // The look-ups above have already been answered, so one removal and one addition now show
  // whether stale answers are dropped: 1.1.0 must vanish and 1.3.0 must appear.
  ASSERT_EQ(other.MarkComponentVersionUninstalled(SDK(), "main@1.1.0"), nullptr);
  ASSERT_EQ(other.MarkComponentVersionInstalled(SDK(), "main@1.3.0", "/d/1.3.0"), nullptr);
  EXPECT_EQ(path_of("main@1.0.0"), "/d/1.0.0");
  EXPECT_EQ(path_of("main@1.1.0"), "error: version does not exist 1.1.0");
  EXPECT_EQ(path_of("main@1.3.0"), "/d/1.3.0");
  EXPECT_EQ(path_of("beta@1.3.0"), "error: channel does not exist beta");
  // Edited by hand, with a key spelt as only the full reader reads it.
  std::string text = ReadText(ComponentsPath());
  // The lengths match the quoted texts replaced: "/d/1.2.0" is 8 characters and 2 quotes, and
  // "path" with its quotes is 6. The second search also relies on the saved form having one space
  // after the colon; if that form changes, find gives npos and replace throws.
  text.replace(text.find("\"/d/1.2.0\""), 10, "\"/edited/1.2.0\"");
  text.replace(text.find("\"path\": \"/d/1.3.0\""), 6, "\"Path\"");
  WriteText(ComponentsPath(), text);
  EXPECT_EQ(path_of("main@1.2.0"), "/edited/1.2.0");
  // The record is still found with its key spelt "Path", so the letter case of a key must not
  // change the answer.
  EXPECT_EQ(path_of("main@1.3.0"), "/d/1.3.0");
  EXPECT_EQ(path_of("main@1.0.0"), "/d/1.0.0");
  EXPECT_TRUE(manager_->IsComponentVersionInstalled(SDK(), "main@1.3.0"));
  EXPECT_EQ(manager_->GetSDKPath("main@1.2.0"), "/edited/1.2.0");
}

TEST_F(ComponentsTest, LookupErrors) {
  // A text without a channel fails at parsing, before the registry is searched, and so gives a
  // different message from a component that is missing.
  EXPECT_EQ(errors::Text(manager_->GetInstalledComponentPath(SDK(), "1.0.0").error()),
            "failed to parse version");
  // The path look-up names the component by its display name, while the last-used update below
  // names it by its directory name.
  EXPECT_EQ(errors::Text(manager_->GetInstalledComponentPath(SDK(), "main@1.0.0").error()),
            "component does not exist Orvo SDK");
  EXPECT_EQ(errors::Text(manager_->UpdateComponentLastUsed(SDK(), "main@1.0.0")),
            "component orvo-sdk not found");
  // With one version recorded in main, the component exists, so the next failure moves down a
  // level to the channel.
  ASSERT_EQ(manager_->MarkComponentVersionInstalled(SDK(), "main@1.0.0", "/a"), nullptr);
  EXPECT_EQ(errors::Text(manager_->UpdateComponentLastUsed(SDK(), "beta@1.0.0")),
            "channel beta not found for component orvo-sdk");
  EXPECT_THAT(errors::Text(manager_->UpdateComponentLastUsed(SDK(), "1.0.0")),
              ::testing::StartsWith("failed to parse version: validation failed for version="));
  // A bare version is refused by every operation that takes a qualified one.
  EXPECT_NE(errors::As<errors::ValidationError>(
                manager_->MarkComponentVersionInstalled(SDK(), "1.0.0", "/a")),
            nullptr);
  EXPECT_NE(errors::As<errors::ValidationError>(
                manager_->MarkComponentVersionUninstalled(SDK(), "1.0.0")),
            nullptr);
  // These two have no error to return, so a bare version reads as not installed and gives the SDK
  // directory.
  EXPECT_FALSE(manager_->IsComponentVersionInstalled(SDK(), "1.0.0"));
  EXPECT_EQ(manager_->GetSDKPath("1.0.0"), SDKDir());
}

TEST_F(ComponentsTest, CorruptRegistryIsReportedAndKept) {
  // The faults range from an empty file and cut-off JSON to a wrong top-level type and a bad time
  // deep inside a record. An empty file is not treated like a missing one, which would be created
  // anew.
  const char* cases[] = {"", "{", "[]", R"({"installedComponents": {"a": {"channels": {"m":
      {"versions": {"1": {"installTime": "yesterday"}}}}}}})"};
  for (const char* text : cases) {
    WriteText(ComponentsPath(), text);
    auto cc = manager_->LoadComponentsConfig();
    ASSERT_FALSE(cc.has_value()) << text;
    auto* ce = errors::As<errors::ConfigurationError>(cc.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->component, "components config file");
    EXPECT_EQ(ce->issue, "failed to parse components config file");
    // Recording has to load the registry first, and the failed load stops it before a save.
    // Otherwise one install would replace a damaged but perhaps repairable file with a single
    // record.
    EXPECT_NE(manager_->MarkComponentVersionInstalled(SDK(), "main@1.0.0", "/a"), nullptr);
    EXPECT_FALSE(manager_->IsComponentVersionInstalled(SDK(), "main@1.0.0"));
    EXPECT_EQ(ReadText(ComponentsPath()), text);
  }
}

TEST_F(ComponentsTest, LastUsedIsRecorded) {
  ASSERT_EQ(manager_->MarkComponentVersionInstalled(SDK(), "main@1.0.0", "/a"), nullptr);
  ASSERT_EQ(manager_->UpdateComponentLastUsed(SDK(), "main@1.0.0"), nullptr);
  auto cc = manager_->LoadComponentsConfig();
  // Recording leaves a zero time here, so a non-zero one after a load shows that the update
  // reached the registry.
  EXPECT_FALSE(cc->Find("orvo-sdk", "main", "1.0.0")->last_used.IsZero());
}

TEST_F(ComponentsTest, RegistryFollowsTheConfiguredSDKPath) {
  std::string custom = root_ + "/custom-sdk";
  Config c;
  c.default_channel = "main";
  c.sdk_path = custom;
  // The configured SDK path must be saved before anything is recorded, because it decides where
  // the registry is kept.
  ASSERT_EQ(manager_->SaveConfig(c), nullptr);
  ASSERT_EQ(manager_->MarkComponentVersionInstalled(SDK(), "main@1.0.0", "/a"), nullptr);
  EXPECT_TRUE(Exists(custom + "/components.json"));
  EXPECT_FALSE(Exists(ComponentsPath()));
  // Without a configuration the registry is in the default place; one that
  // is there and cannot load names no place, and every registry read and
  // write fails with its fault, the file and the line and column named.
  std::filesystem::remove(ConfigPath());
  EXPECT_EQ(ConfigManager().ComponentsConfigPath().value_or(""), ComponentsPath());
  test_support::WriteText(ConfigPath(), "{\n  \"sdkPath\": x\n}");
  ConfigManager broken;
  EXPECT_FALSE(broken.ComponentsConfigPath().has_value());
  auto read = broken.LoadComponentsConfig();
  ASSERT_FALSE(read.has_value());
  const FileFaultError* fault = FindFileFault(read.error());
  ASSERT_NE(fault, nullptr) << errors::Text(read.error());
  EXPECT_EQ(fault->Path(), ConfigPath());
  EXPECT_EQ(fault->Fault(), "is not valid JSON at line 2, column 14");
  EXPECT_FALSE(broken.GetInstalledComponentVersions(SDK()).has_value());
  EXPECT_FALSE(broken.IsComponentVersionInstalled(SDK(), "main@1.0.0"));
  EXPECT_NE(broken.MarkComponentVersionInstalled(SDK(), "main@1.0.0", "/a"), nullptr);
  // The failed calls must not fall back to the default place, or a broken configuration would
  // split the records over two registries.
  EXPECT_FALSE(Exists(ComponentsPath()));
}

TEST_F(ComponentsTest, InstallPaths) {
  Config c;
  c.default_channel = "main";
  c.sdk_path = root_ + "/D";
  ASSERT_EQ(manager_->SaveConfig(c), nullptr);
  EXPECT_EQ(*manager_->GetComponentInstallPath(SDK(), "main@1.2.3"),
            root_ + "/D/orvo-sdk/main/1.2.3");
  // A bare version is accepted for a path, which then has one level fewer. Recording, by contrast,
  // refuses it.
  EXPECT_EQ(*manager_->GetComponentInstallPath(SDK(), "1.2.3"), root_ + "/D/orvo-sdk/1.2.3");
  // Working out a path creates nothing; the variant with a custom path, next, does create the
  // directories.
  EXPECT_FALSE(Exists(root_ + "/D/orvo-sdk"));
  auto made = manager_->GetComponentInstallPathWithCustomPath(SDK(), "beta@2.0.0", root_ + "/E");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, root_ + "/E/orvo-sdk/beta/2.0.0");
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  // An empty custom path means the configured one.
  EXPECT_EQ(*manager_->GetComponentInstallPathWithCustomPath(SDK(), "main@1.0.0", ""),
            root_ + "/D/orvo-sdk/main/1.0.0");
}

// The custom install path is made inside the installation by handle from
// its base, so a link planted on the way is judged by the layout's rule, not
// followed wherever it leads.
TEST_F(ComponentsTest, CustomInstallPathFollowsOnlyLinksTheLayoutAdmits) {
  struct Case {
    const char* name;
    // The mode is what differs between the two cases; the link and its owner are the same. In a
    // directory that others may write to, the link's place could be changed by someone else, so it
    // is not followed.
    mode_t base_mode;  // of the directory that holds the link
    bool followed;
  };
  const Case cases[] = {
      {"own link in a directory only its owner writes to", 0755, true},
      {"own link in a directory others may write to", 0777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index, from the address of c, gives each case its own directory: root_/0 and
    // root_/1. This needs c to be a reference into the array, not a copy.
    const std::string base = root_ + "/" + std::to_string(&c - cases);
    const std::string elsewhere = base + "-elsewhere";
    std::filesystem::create_directories(base);
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, base + "/orvo-sdk");
    // Set explicitly, since the mode given at creation depends on the process umask and might not
    // be the one this case needs.
    std::filesystem::permissions(base, static_cast<std::filesystem::perms>(c.base_mode));

    auto made = manager_->GetComponentInstallPathWithCustomPath(SDK(), "beta@2.0.0", base);
    if (c.followed) {
      ASSERT_TRUE(made.has_value()) << errors::Text(made.error());
      // The returned path keeps the spelling through the link, while the directories themselves
      // are made at the link's target.
      EXPECT_EQ(*made, base + "/orvo-sdk/beta/2.0.0");
      EXPECT_TRUE(std::filesystem::is_directory(elsewhere + "/beta/2.0.0"));
      EXPECT_EQ(ModeOf(elsewhere + "/beta/2.0.0"), 0755u);
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_THAT(errors::Text(made.error()),
                  HasSubstr("failed to create directory " + base + "/orvo-sdk/beta/2.0.0: " + base +
                            "/orvo-sdk is a symbolic link to " + elsewhere));
      // The refusal has to come before anything is made: no part of the path may appear at the
      // target.
      EXPECT_FALSE(Exists(elsewhere + "/beta"));
    }
  }
}

TEST_F(ComponentsTest, CustomInstallPathRefusesAnotherUsersLink) {
  if (!test_support::IsRoot()) {
    GTEST_SKIP() << "handing a link to another user needs root";
  }
  const std::string base = root_ + "/E";
  const std::string elsewhere = root_ + "/elsewhere";
  std::filesystem::create_directories(base);
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, base + "/orvo-sdk");
  // lchown changes the link itself; chown would follow it and hand over the target directory,
  // leaving the link with its old owner.
  ASSERT_EQ(::lchown((base + "/orvo-sdk").c_str(), test_support::kUnprivilegedId,
                     test_support::kUnprivilegedId),
            0);

  auto made = manager_->GetComponentInstallPathWithCustomPath(SDK(), "beta@2.0.0", base);
  ASSERT_FALSE(made.has_value());
  EXPECT_THAT(errors::Text(made.error()),
              HasSubstr(base + "/orvo-sdk is a symbolic link to " + elsewhere + ", owned by uid " +
                        std::to_string(test_support::kUnprivilegedId)));
  // Apart from the link's owner the setup is an ordinary one, so the message must give the owner
  // as the reason, not the mode of the directory.
  EXPECT_THAT(errors::Text(made.error()), HasSubstr("its owner is neither this user nor root"));
  EXPECT_FALSE(Exists(elsewhere + "/beta"));
}

TEST_F(ComponentsTest, InstallPathsNeverLeaveTheirBase) {
  // Covers dot names, extra slashes, empty halves and an absolute path, with and without a
  // channel. "main@a/b" would stay inside the base, but it would add a level to the tree, so it is
  // refused too.
  const char* bad[] = {"main@..", "main@.", "..@1.0.0", "main@../../etc", "main@a/b", "a/b@1.0.0",
                       "..",      ".",      "",         "../x",           "main@",    "@1.0.0",
                       "/abs"};
  for (const char* v : bad) {
    auto p = manager_->GetComponentInstallPath(SDK(), v);
    EXPECT_FALSE(p.has_value()) << v << " -> " << (p ? *p : "");
    EXPECT_FALSE(
        manager_->GetComponentInstallPathWithCustomPath(SDK(), v, root_ + "/E").has_value())
        << v;
    EXPECT_NE(manager_->MarkComponentVersionInstalled(SDK(), v, "/x"), nullptr) << v;
  }
  // Since no call above made the custom base, each version was refused before any directory was
  // created.
  EXPECT_FALSE(Exists(root_ + "/E"));
  EXPECT_THAT(errors::Text(ConvertToPath("main@..").error()),
              HasSubstr("invalid version \"main@..\": "));
  models::Component evil;
  // The version used with this component is a good one, so the refusal has to come from the
  // component's name.
  evil.name = "../escape";
  EXPECT_FALSE(manager_->GetComponentInstallPath(evil, "main@1.0.0").has_value());
  EXPECT_NE(manager_->MarkComponentVersionInstalled(evil, "main@1.0.0", "/x"), nullptr);
}

TEST(RecordedInstallPathTest, MustEndInItsOwnRecord) {
  struct Case {
    const char* path;
    bool ok;
  };
  // The last three elements must be the component directory, the channel and the version. Repeated
  // slashes, a "." and a trailing slash do not matter, but a closing ".." does, since it leads
  // back up to the channel directory.
  const Case cases[] = {
      {"/home/u/orvo/sdk/orvo-sdk/main/1.2.3", true},
      {"/home/u/orvo/sdk/orvo-sdk/main/1.2.3/", true},
      {"/x//orvo-sdk/./main/1.2.3", true},
      {"/home/u", false},
      {"/", false},
      {"", false},
      {"/home/u/orvo/sdk/orvo-sdk/main", false},
      {"/home/u/orvo/sdk/orvo-sdk/beta/1.2.3", false},
      {"/home/u/orvo-sdk/main/1.2.3/..", false},
      {"/other/main/1.2.3", false},
  };
  for (const auto& c : cases) {
    Err e = fileops::CheckVersionDirShape(c.path, "orvo-sdk", "main", "1.2.3");
    EXPECT_EQ(e == nullptr, c.ok) << c.path << ": " << errors::Text(e);
  }
}

// In "1.0.0-alpha-2.1" only the first dash splits: the rest is "alpha-2.1", cut at its first dot
// to "alpha-2". A dash at the very end gives an empty track, not "stable".
TEST(InferTrackTest, Table) {
  EXPECT_EQ(InferTrack("1.2.3"), "stable");
  EXPECT_EQ(InferTrack("2.0.0-beta.3"), "beta");
  EXPECT_EQ(InferTrack("2.0.0-rc"), "rc");
  EXPECT_EQ(InferTrack("1.0.0-"), "");
  EXPECT_EQ(InferTrack("1.0.0-alpha-2.1"), "alpha-2");
}

// ---- per-channel component state ----

TEST_F(ComponentsTest, SettingAVersionSwitchesTheTrack) {
  // The track is taken from the version text: "2.0.0-beta.3" selects "beta" and files the version
  // under that name.
  ASSERT_EQ(manager_->SetComponentVersion("tool", "main", "2.0.0-beta.3"), nullptr);
  auto cfg = ConfigManager().GetConfig();
  const auto& rec = cfg->channels.at("main").components.at("tool");
  EXPECT_EQ(rec.track, "beta");
  EXPECT_EQ(rec.versions.at("beta"), "2.0.0-beta.3");
  // Without a dash the track becomes "stable", yet the beta entry stays. That is what lets
  // SetComponentTrack return to 2.0.0-beta.3 below without the version being given again.
  ASSERT_EQ(manager_->SetComponentVersion("tool", "main", "1.9.0"), nullptr);
  cfg = ConfigManager().GetConfig();
  const auto& rec2 = cfg->channels.at("main").components.at("tool");
  EXPECT_EQ(rec2.track, "stable");
  EXPECT_EQ(rec2.versions.at("beta"), "2.0.0-beta.3");
  EXPECT_EQ(*manager_->GetActiveComponentVersion("tool"), "main@1.9.0");
  ASSERT_EQ(manager_->SetComponentTrack("tool", "main", "beta"), nullptr);
  EXPECT_EQ(*manager_->GetActiveComponentVersion("tool"), "main@2.0.0-beta.3");
  // The empty track of "3.0.0-" is stored as it is and not replaced by "stable".
  ASSERT_EQ(manager_->SetComponentVersion("tool", "main", "3.0.0-"), nullptr);
  EXPECT_EQ(ConfigManager().GetConfig()->channels.at("main").components.at("tool").track, "");
}

TEST_F(ComponentsTest, ActiveVersionFollowsTheChannelOverride) {
  ASSERT_EQ(manager_->SetComponentVersion("tool", "zandor", "1.0.0"), nullptr);
  ASSERT_EQ(manager_->SetComponentVersion("tool", "main", "2.0.0"), nullptr);
  // The component's own channel wins over the default one: the answer comes from zandor although
  // the default is set to beta next.
  ASSERT_EQ(manager_->SetComponentChannel("tool", std::string("zandor")), nullptr);
  ASSERT_EQ(manager_->SetDefaultChannel("beta"), nullptr);
  EXPECT_EQ(*manager_->GetActiveComponentVersion("tool"), "zandor@1.0.0");
  // Clearing the override removes its table from the file as well. The component then follows the
  // default channel beta, for which nothing is configured, so the look-up fails instead of trying
  // zandor or main.
  ASSERT_EQ(manager_->SetComponentChannel("tool", std::nullopt), nullptr);
  EXPECT_EQ(ReadText(ConfigPath()).find("componentChannels"), std::string::npos);
  EXPECT_EQ(errors::Text(manager_->GetActiveComponentVersion("tool").error()),
            "channel \"beta\" not found for component tool");
}

TEST_F(ComponentsTest, ActiveVersionErrors) {
  // The look-up can stop at several levels, each with its own message, and the steps below build
  // up the configuration so that it gets further each time. No default channel is set here, and
  // "main" is the one used.
  EXPECT_EQ(errors::Text(manager_->GetActiveComponentVersion("tool").error()),
            "no channel configuration found for component tool");
  ASSERT_EQ(manager_->SetComponentVersion("other", "main", "1.0.0"), nullptr);
  EXPECT_EQ(errors::Text(manager_->GetActiveComponentVersion("tool").error()),
            "component tool not found in channel \"main\"");
  // Selecting a track makes a record for the component without giving it a version, so the search
  // now gets as far as the track and stops there.
  ASSERT_EQ(manager_->SetComponentTrack("tool", "main", "nightly"), nullptr);
  EXPECT_EQ(errors::Text(manager_->GetActiveComponentVersion("tool").error()),
            "no version for track \"nightly\" in component tool");
  // A channel with no components table at all gets a message of its own, apart from a table that
  // lacks this component. The file is written by hand to reach that state.
  WriteText(ConfigPath(), R"({"channels": {"main": {}}})");
  ConfigManager fresh;
  EXPECT_EQ(errors::Text(fresh.GetActiveComponentVersion("tool").error()),
            "no components configured in channel \"main\"");
}

}  // namespace
}  // namespace orvo::config
