/*
 * Runs ConfigManager and the functions around it against real files in a temporary home, checking
 * exact file text, permission bits and error texts. Managers share state only through config.json
 * and components.json, so a test that wants to know what was really written asks a newly built
 * manager, whose cache is empty, while one that studies caching keeps asking the old one. The
 * later tests rewrite the environment file, both directly and through SetDefaultVersion, and then
 * cover the choice and checking of the tool home when HOME is unset. The fixtures build on
 * TempHomeTest, whose root_, env_ and path helpers keep the files inside the test's own directory.
 */
#include "config/config_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "config/home.h"
#include "tests/support/capture.h"
#include "tests/support/fake_remote_client.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"
#include "tests/support/unprivileged.h"

namespace orvo::config {
namespace {

using test_support::Exists;
using test_support::ModeOf;
using test_support::ReadText;
using test_support::WriteText;
using ::testing::HasSubstr;

class ConfigManagerTest : public test_support::TempHomeTest {};

TEST_F(ConfigManagerTest, FirstLoadCreatesTheDefaultFile) {
  mode_t old_mask = ::umask(0);  // modes must not depend on the caller's mask
  ConfigManager m;
  // The constructor touches no file, so the directory and the file are created by this call, which
  // therefore has to run while the mask is still 0.
  auto cfg = m.GetConfig();
  ::umask(old_mask);
  ASSERT_TRUE(cfg.has_value()) << errors::Text(cfg.error());
  EXPECT_EQ(cfg->default_channel, "main");
  EXPECT_EQ(cfg->sdk_path, SDKDir());
  EXPECT_EQ(m.GetConfigPath(), ConfigPath());
  EXPECT_EQ(ModeOf(OvmDir()), 0755u);
  EXPECT_EQ(ModeOf(ConfigPath()), 0600u);
  // The text is compared whole: two-space indent, no newline at the end, and the unset default
  // version left out instead of written as an empty string.
  EXPECT_EQ(ReadText(ConfigPath()),
            "{\n  \"defaultChannel\": \"main\",\n  \"sdkPath\": \"" + SDKDir() + "\"\n}");
  EXPECT_FALSE(Exists(ConfigPath() + ".lock"));
}

// The setup's commit changes only the directory, in the file as it is now:
// a manager that read the file before another one saved a setting keeps
// that setting; a file that names another directory is left as it is.
TEST_F(ConfigManagerTest, ReplacingTheDirectoryKeepsWhatOthersSaved) {
  ConfigManager setup;
  // Loading now gives `setup` a cache with channel "main" and no default version. If
  // ReplaceSDKPath started from that cache, the two settings saved next would be lost.
  ASSERT_TRUE(setup.GetConfig().has_value());
  ConfigManager other;
  ASSERT_EQ(other.SetDefaultChannel("beta"), nullptr);
  ASSERT_EQ(other.SetDefaultVersion("beta@2.0.0"), nullptr);

  // The expected directory still matches, because neither of the other manager's writes touched
  // sdkPath.
  ASSERT_EQ(setup.ReplaceSDKPath(SDKDir(), root_ + "/new"), nullptr);
  ConfigManager fresh;
  auto cfg = fresh.GetConfig();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->sdk_path, root_ + "/new");
  EXPECT_EQ(cfg->default_channel, "beta");
  EXPECT_EQ(cfg->default_version, "beta@2.0.0");

  const std::string before = ReadText(ConfigPath());
  // The file names root_/new by now, so expecting SDKDir() again has to fail, and the message
  // gives the directory that was found instead.
  Err refused = setup.ReplaceSDKPath(SDKDir(), root_ + "/other");
  ASSERT_NE(refused, nullptr);
  EXPECT_THAT(errors::Text(refused), HasSubstr("changed to " + root_ + "/new meanwhile"));
  EXPECT_EQ(ReadText(ConfigPath()), before);
}

TEST_F(ConfigManagerTest, ConfigFileVariable) {
  // An empty variable counts as unset, so the path falls back to the tool home.
  env_.Set("ORVO_CONFIG_FILE", "");
  EXPECT_EQ(GetDefaultConfigPath(), ConfigPath());
  std::string custom = root_ + "/elsewhere/my.json";
  env_.Set("ORVO_CONFIG_FILE", custom);
  // The path is fixed at construction, so the variable must be set before this call. The directory
  // "elsewhere" does not exist yet either; the first load has to create it.
  auto m = NewDefaultConfigManager();
  EXPECT_EQ(m->GetConfigPath(), custom);
  ASSERT_TRUE(m->GetConfig().has_value());
  EXPECT_TRUE(Exists(custom));
  EXPECT_FALSE(Exists(ConfigPath()));
}

TEST_F(ConfigManagerTest, DerivedDirectories) {
  EXPECT_EQ(GetDefaultOvmDir(), OvmDir());
  EXPECT_EQ(GetDefaultSDKPath(), SDKDir());
  EXPECT_EQ(GetEnvFilePath(), OvmDir() + "/env");
  EXPECT_EQ(GetProfilesBaseDir(), OvmDir());
  EXPECT_EQ(GetCredentialsBaseDir(), OvmDir());
  // The overrides come back exactly as given, with nothing appended.
  env_.Set("ORVO_PROFILES_DIR", "/p");
  env_.Set("ORVO_CREDENTIALS_DIR", "/c");
  EXPECT_EQ(GetProfilesBaseDir(), "/p");
  EXPECT_EQ(GetCredentialsBaseDir(), "/c");
  EXPECT_FALSE(Exists(OvmDir()));  // nothing is created by looking
}

TEST_F(ConfigManagerTest, EmptyObjectLoadsWithDefaultsAndIsNotRewritten) {
  WriteText(ConfigPath(), "{}");
  ConfigManager m;
  auto cfg = m.GetConfig();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->default_channel, "main");
  EXPECT_EQ(cfg->sdk_path, SDKDir());
  // The defaults were filled in only in the loaded record. A missing file is created by the first
  // load, but one that exists is not touched by reading it.
  EXPECT_EQ(ReadText(ConfigPath()), "{}");
}

TEST_F(ConfigManagerTest, CorruptFileIsReportedAndNeverOverwritten) {
  // In order: an empty file (unlike a missing one, an error), a truncated object, a field of the
  // wrong type, a top level that is no object, and a wrong type deep inside, where "components" is
  // an array.
  const char* cases[] = {"", "{\"defaultChannel\": \"main\"", "{\"sdkPath\": 5}", "[1, 2]",
                         "{\"channels\": {\"main\": {\"components\": []}}}"};
  for (const char* text : cases) {
    WriteText(ConfigPath(), text);
    ConfigManager m;
    for (int i = 0; i < 2; ++i) {  // the same error again, without a re-read
      auto cfg = m.GetConfig();
      ASSERT_FALSE(cfg.has_value()) << text;
      auto* ce = errors::As<errors::ConfigurationError>(cfg.error());
      ASSERT_NE(ce, nullptr) << text;
      EXPECT_EQ(ce->component, "config file");
      EXPECT_EQ(ce->issue, "failed to parse config file");
    }
    // Writers refuse too, leaving the file as it was.
    EXPECT_NE(m.SetDefaultChannel("beta"), nullptr) << text;
    // A Set operation reads the file afresh before changing it, so it stops at the same parse
    // error and has nothing it could write.
    EXPECT_NE(m.SetComponentVersion("x", "main", "1.0.0"), nullptr) << text;
    EXPECT_EQ(ReadText(ConfigPath()), text);
  }
}

TEST_F(ConfigManagerTest, KeysInOtherCaseAreReadAndUnknownKeysDropAtSave) {
  // Keys are matched without regard to case but saved in one spelling: "SDKPath" comes back as
  // "sdkPath". "unknown" has no place in the record, so the next save loses it.
  WriteText(ConfigPath(),
            R"({"DefaultChannel": "beta", "SDKPath": "/opt/sdk", "unknown": 1,
                "ComponentChannels": {"a": "zandor"}})");
  ConfigManager m;
  auto cfg = m.GetConfig();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->default_channel, "beta");
  EXPECT_EQ(cfg->sdk_path, "/opt/sdk");
  EXPECT_EQ(cfg->component_channels.at("a"), "zandor");
  ASSERT_EQ(m.SetDefaultChannel("main"), nullptr);
  EXPECT_EQ(ReadText(ConfigPath()),
            "{\n  \"defaultChannel\": \"main\",\n  \"sdkPath\": \"/opt/sdk\",\n"
            "  \"componentChannels\": {\n    \"a\": \"zandor\"\n  }\n}");
}

TEST_F(ConfigManagerTest, SetDefaultVersionQualifiesWithTheDefaultChannel) {
  ConfigManager m;
  ASSERT_EQ(m.SetDefaultChannel("beta"), nullptr);
  ASSERT_EQ(m.SetDefaultVersion("1.2.3"), nullptr);
  EXPECT_EQ(m.GetConfig()->default_version, "beta@1.2.3");
  ASSERT_EQ(m.SetDefaultVersion("main@1.2.3"), nullptr);
  EXPECT_EQ(m.GetConfig()->default_version, "main@1.2.3");
  Err bad = m.SetDefaultVersion("@1.2.3");
  ASSERT_NE(errors::As<errors::ValidationError>(bad), nullptr);
  // A new manager has no cache, so this shows that the refused value did not reach the file
  // either.
  EXPECT_EQ(ConfigManager().GetConfig()->default_version, "main@1.2.3");
}

TEST_F(ConfigManagerTest, EmptyDefaultChannelStaysInCacheAndBecomesMainAtNextLoad) {
  ConfigManager m;
  ASSERT_EQ(m.SetDefaultChannel(""), nullptr);
  // The cache holds exactly the record that was written, empty channel included. "main" is
  // substituted only while loading, which is why the new manager below gives another answer for
  // the same file.
  EXPECT_EQ(m.GetConfig()->default_channel, "");
  EXPECT_EQ(ConfigManager().GetConfig()->default_channel, "main");
}

TEST_F(ConfigManagerTest, ManagersKeepTheirOwnCopyUntilReset) {
  ConfigManager first, second;
  // This load must come before the change; otherwise the first query of `second` would read "beta"
  // at once and show nothing about caching.
  ASSERT_TRUE(second.GetConfig().has_value());
  ASSERT_EQ(first.SetDefaultChannel("beta"), nullptr);
  EXPECT_EQ(second.GetConfig()->default_channel, "main");
  second.Reset();
  EXPECT_EQ(second.GetConfig()->default_channel, "beta");
}

// Revalidate keeps the cached copy while config.json is unchanged and drops
// it once another writer replaced the file or someone edited it in place.
TEST_F(ConfigManagerTest, RevalidateReadsAgainOnlyWhenTheFileChanged) {
  ConfigManager first, second;
  ASSERT_TRUE(second.GetConfig().has_value());
  second.Revalidate();
  EXPECT_EQ(second.GetConfig()->default_channel, "main");

  ASSERT_EQ(first.SetDefaultChannel("beta"), nullptr);
  second.Revalidate();
  EXPECT_EQ(second.GetConfig()->default_channel, "beta");

  // An edit in place keeps the inode; its size and times tell.
  const std::string path = GetDefaultConfigPath();
  std::string text = test_support::ReadText(path);
  const size_t at = text.find("\"beta\"");
  ASSERT_NE(at, std::string::npos);
  // Six characters are replaced, the word and its two quotes. "gamma" is one letter longer, so the
  // file's size changes even where its timestamps are too coarse to differ.
  text.replace(at, 6, "\"gamma\"");
  {
    // The inner scope closes the stream, so the text has reached the file before Revalidate looks
    // at it.
    std::ofstream out(path, std::ios::in | std::ios::out | std::ios::trunc);
    out << text;
  }
  second.Revalidate();
  EXPECT_EQ(second.GetConfig()->default_channel, "gamma");
}

TEST_F(ConfigManagerTest, AnOlderCachedCopyNeverOverwritesAnotherWriter) {
  ConfigManager stale, other;
  ASSERT_TRUE(stale.GetConfig().has_value());
  ASSERT_EQ(other.SetDefaultChannel("beta"), nullptr);
  ASSERT_EQ(other.SetComponentChannel("a", std::string("zandor")), nullptr);
  // The cache of `stale` predates both writes above. The call changes only its own entry in the
  // record read under the lock, so the other manager's settings survive.
  ASSERT_EQ(stale.SetComponentVersion("tool", "main", "2.0.0"), nullptr);
  auto cfg = ConfigManager().GetConfig();
  EXPECT_EQ(cfg->default_channel, "beta");
  EXPECT_EQ(cfg->component_channels.at("a"), "zandor");
  // No track was named: the release version "2.0.0" is filed under "stable".
  EXPECT_EQ(cfg->channels.at("main").components.at("tool").versions.at("stable"), "2.0.0");
  // The writer's cache is the record it wrote.
  EXPECT_EQ(stale.GetConfig()->default_channel, "beta");
}

TEST_F(ConfigManagerTest, SaveConfigWritesTheWholeRecord) {
  ConfigManager m;
  Config c;
  c.default_channel = "main";
  c.sdk_path = "/x";
  c.default_version = "main@1.0.0";
  // Nothing was loaded before, so the save itself has to create the file, with the same private
  // mode as a first load.
  ASSERT_EQ(m.SaveConfig(c), nullptr);
  EXPECT_EQ(ModeOf(ConfigPath()), 0600u);
  EXPECT_EQ(m.GetConfig()->sdk_path, "/x");
  EXPECT_EQ(ReadText(ConfigPath()),
            "{\n  \"defaultChannel\": \"main\",\n  \"defaultVersion\": \"main@1.0.0\",\n"
            "  \"sdkPath\": \"/x\"\n}");
}

TEST_F(ConfigManagerTest, SaveRecoversAFailedLoad) {
  WriteText(ConfigPath(), "{");
  ConfigManager m;
  ASSERT_FALSE(m.GetConfig().has_value());
  Config c;
  c.default_channel = "main";
  c.sdk_path = SDKDir();
  // SetDefaultChannel and the like refuse a file they cannot parse. SaveConfig brings the whole
  // record and needs nothing from the old text, so it can replace such a file, and its success
  // also clears the remembered load error.
  ASSERT_EQ(m.SaveConfig(c), nullptr);
  EXPECT_TRUE(m.GetConfig().has_value());
}

// Run as a user the directory's mode binds (root writes anywhere).
TEST_F(ConfigManagerTest, UnwritableDirectoryFailsTheFirstLoad) {
  // The directory is made beforehand with mode 0500, so it can be entered and listed but no file
  // can be created in it.
  std::filesystem::create_directories(OvmDir());
  ::chmod(OvmDir().c_str(), 0500);
  ASSERT_NO_FATAL_FAILURE(test_support::GiveToUnprivilegedUser(root_));
  // The outcome is carried out as a string and compared only after the directory's mode is back to
  // 0755, so neither the skip nor a failed check leaves it read-only.
  const auto run = test_support::RunUnprivileged([]() -> std::string {
    ConfigManager m;
    auto cfg = m.GetConfig();
    if (cfg.has_value()) return "loaded";
    auto* ce = errors::As<errors::ConfigurationError>(cfg.error());
    return ce ? ce->issue : "not a configuration error: " + errors::Text(cfg.error());
  });
  ::chmod(OvmDir().c_str(), 0755);
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.result, "failed to create default config");
  EXPECT_FALSE(Exists(ConfigPath()));
}

TEST_F(ConfigManagerTest, DefaultRemoteClientComesFromTheRegistry) {
  // The factory's own error comes back unchanged; it carries the settings.
  client::RegisterBackend("state-test",
                          [](const client::SettingsMap& s) -> Result<client::RemoteClientPtr> {
                            return errors::Fail(errors::New("settings " + s.dump()));
                          });
  std::string override_file = root_ + "/backend.json";
  // The factory reports its settings through its error text. The count 2 arrives there as 2.0.
  WriteText(override_file, R"({"backend": {"type": "state-test", "config": {"retryCount": 2}}})");
  env_.Set("ORVO_BACKEND_CONFIG_OVERRIDE_PATH", override_file);
  ConfigManager m;
  EXPECT_EQ(errors::Text(m.GetDefaultRemoteClient().error()), "settings {\"retryCount\":2.0}");
  // The same manager is asked again and reports the new type, so the override file is read at each
  // of these calls and not kept from the first.
  WriteText(override_file, R"({"backend": {"type": "nope"}})");
  EXPECT_EQ(errors::Text(m.GetDefaultRemoteClient().error()), "unknown backend type: nope");
  // Without the override the backend type is "http", so a factory for that name has to be
  // registered before the next call.
  env_.Set("ORVO_BACKEND_CONFIG_OVERRIDE_PATH", std::nullopt);
  client::RegisterBackend("http",
                          [](const client::SettingsMap&) -> Result<client::RemoteClientPtr> {
                            return std::make_shared<test_support::FakeRemoteClient>();
                          });
  auto http = m.GetDefaultRemoteClient();
  ASSERT_TRUE(http.has_value()) << errors::Text(http.error());
  WriteText(ConfigPath(), "{");
  ConfigManager broken;
  // The "http" factory is still registered, so the error comes from config.json: no client is
  // handed out when the configuration cannot be parsed.
  EXPECT_NE(errors::As<errors::ConfigurationError>(broken.GetDefaultRemoteClient().error()),
            nullptr);
}

// ---- environment file ----

TEST_F(ConfigManagerTest, RestoreComponentConfigUndoesActivations) {
  ConfigManager m;
  ASSERT_EQ(m.SetComponentVersion("kept", "main", "1.0.0"), nullptr);
  auto before = m.GetConfig();
  ASSERT_TRUE(before.has_value());
  // This is a copy of the entry with "stable" at 1.0.0, taken before the other manager changes it.
  ComponentConfig kept_before = before->channels.at("main").components.at("kept");

  // Another process activates a version meanwhile; the restore re-reads.
  ConfigManager other;
  ASSERT_EQ(other.SetComponentVersion("kept", "main", "2.0.0-beta.1"), nullptr);
  ASSERT_EQ(other.SetComponentVersion("new", "main", "1.0.0"), nullptr);
  ASSERT_EQ(other.SetComponentVersion("only", "beta", "1.0.0"), nullptr);
  ASSERT_EQ(other.SetComponentVersion("third", "main", "1.0.0"), nullptr);

  // Four outcomes: "kept" gets its old entry back, "new" goes while its channel stays because
  // "kept" and "third" are still in it, "only" was alone in "beta" so that channel goes too, and
  // an entry that never existed is no error.
  ASSERT_EQ(m.RestoreComponentConfig("kept", "main", kept_before), nullptr);
  ASSERT_EQ(m.RestoreComponentConfig("new", "main", std::nullopt), nullptr);
  ASSERT_EQ(m.RestoreComponentConfig("only", "beta", std::nullopt), nullptr);
  ASSERT_EQ(m.RestoreComponentConfig("absent", "nowhere", std::nullopt), nullptr);

  ConfigManager fresh;
  auto after = fresh.GetConfig();
  ASSERT_TRUE(after.has_value());
  const auto& main = after->channels.at("main").components;
  EXPECT_EQ(main.at("kept").track, "stable");
  // The whole map is compared, not just the "stable" key, so a version left over from the
  // activation of 2.0.0-beta.1 would fail here.
  EXPECT_EQ(main.at("kept").versions, (std::map<std::string, std::string>{{"stable", "1.0.0"}}))
      << "the whole entry comes back as it was";
  EXPECT_FALSE(main.contains("new"));
  EXPECT_TRUE(main.contains("third"));
  EXPECT_FALSE(after->channels.contains("beta"));
}

// A version registered with its dependencies has them in its record from
// the start; one without any records no source either.
TEST_F(ConfigManagerTest, AVersionIsRecordedWithItsDependenciesAtOnce) {
  ConfigManager m;
  models::Component c;
  c.name = c.public_directory_name = "app";
  const std::vector<models::Dependency> deps = {{"lib", "^1.0.0"}};
  ASSERT_EQ(m.MarkComponentVersionInstalledWithDependencies(c, "main@1.0.0", "/x/app/main/1.0.0",
                                                            deps, "manifest"),
            nullptr);
  ASSERT_EQ(m.MarkComponentVersionInstalledWithDependencies(c, "main@2.0.0", "/x/app/main/2.0.0",
                                                            {}, "server"),
            nullptr);
  auto reg = ConfigManager().LoadComponentsConfig();
  ASSERT_TRUE(reg.has_value());
  const InstalledVersion* with = reg->Find("app", "main", "1.0.0");
  ASSERT_NE(with, nullptr);
  EXPECT_EQ(with->path, "/x/app/main/1.0.0");
  EXPECT_EQ(with->dependencies, deps);
  EXPECT_EQ(with->deps_source, "manifest");
  const InstalledVersion* without = reg->Find("app", "main", "2.0.0");
  ASSERT_NE(without, nullptr);
  EXPECT_TRUE(without->dependencies.empty());
  EXPECT_EQ(without->deps_source, "");
}

TEST_F(ConfigManagerTest, SetComponentVersionDependenciesKeepsTheRecord) {
  ConfigManager m;
  models::Component c;
  c.name = c.public_directory_name = "app";
  ASSERT_EQ(m.MarkComponentVersionInstalled(c, "main@1.0.0", "/x/app/main/1.0.0"), nullptr);
  // The second dependency has an empty version requirement, which must survive the trip through
  // components.json, as must the order of the list.
  std::vector<models::Dependency> deps = {{"lib", "^1.0.0"}, {"base", ""}};
  ASSERT_EQ(m.SetComponentVersionDependencies(c, "main@1.0.0", deps, "server"), nullptr);
  // A version that is not recorded is left alone.
  ASSERT_EQ(m.SetComponentVersionDependencies(c, "main@9.9.9", deps, "server"), nullptr);
  auto reg = ConfigManager().LoadComponentsConfig();
  ASSERT_TRUE(reg.has_value());
  const InstalledVersion* rec = reg->Find("app", "main", "1.0.0");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->path, "/x/app/main/1.0.0");
  ASSERT_EQ(rec->dependencies.size(), 2u);
  EXPECT_EQ(rec->dependencies[0].name, "lib");
  EXPECT_EQ(rec->dependencies[1].version_spec, "");
  EXPECT_EQ(rec->deps_source, "server");
  EXPECT_EQ(reg->Find("app", "main", "9.9.9"), nullptr);
}

// Works on the file that GetEnvFilePath() names, so a test can call the rewriting function
// directly or reach the same file through SetDefaultVersion.
class EnvFileTest : public test_support::TempHomeTest {
 protected:
  std::string EnvPath() const { return OvmDir() + "/env"; }
};

TEST_F(EnvFileTest, MissingFileIsNeverCreated) {
  ASSERT_EQ(UpdateOrvoEnvFile(EnvPath(), "/new"), nullptr);
  EXPECT_FALSE(Exists(EnvPath()));
  ConfigManager m;
  // This call creates config.json in the same directory, so the file stays absent by choice and
  // not for want of a directory to put it in.
  ASSERT_EQ(m.SetDefaultVersion("main@1.0.0"), nullptr);
  EXPECT_FALSE(Exists(EnvPath()));
}

TEST_F(EnvFileTest, RewritesEveryExportLine) {
  struct Case {
    std::string before;
    std::string sdk;
    std::string after;
  };
  // One matching line is enough for the whole text to be written again line by line: CRLF becomes
  // LF, a missing last newline is added, and the matching line loses its indent and comment. In
  // the quoted path the apostrophe closes the quotes, is added escaped, and opens them again, as a
  // single-quoted shell string cannot contain one.
  const Case cases[] = {
      // no export line: untouched, byte for byte
      {"export PATH=/bin\r\nno newline", "/new", "export PATH=/bin\r\nno newline"},
      // indented line with a comment, a second match, CRLF endings
      {"# orvo\r\n   export TAVRIN_SDK_PATH=/old # comment\r\nX=1\r\nexport TAVRIN_SDK_PATH=/b",
       "/new/sdk",
       "# orvo\nexport TAVRIN_SDK_PATH=/new/sdk\nX=1\nexport TAVRIN_SDK_PATH=/new/sdk\n"},
      // names that merely begin alike, and two blanks after export, stay
      {"export TAVRIN_SDK_PATH_OLD=/a\nexport  TAVRIN_SDK_PATH=/b\n", "/new",
       "export TAVRIN_SDK_PATH_OLD=/a\nexport  TAVRIN_SDK_PATH=/b\n"},
      // a path that the shell would split or expand is single-quoted
      {"export TAVRIN_SDK_PATH=/old\n", "/home/a b/it's $x",
       "export TAVRIN_SDK_PATH='/home/a b/it'\\''s $x'\n"},
      {"export TAVRIN_SDK_PATH=/old\n",
       "/a/b-1.2_3+x:y@z%,=", "export TAVRIN_SDK_PATH=/a/b-1.2_3+x:y@z%,=\n"},
  };
  for (const auto& c : cases) {
    WriteText(EnvPath(), c.before);
    ASSERT_EQ(UpdateOrvoEnvFile(EnvPath(), c.sdk), nullptr) << c.before;
    EXPECT_EQ(ReadText(EnvPath()), c.after) << c.before;
  }
}

TEST_F(EnvFileTest, KeepsModeAndWritesThroughALink) {
  std::string real = root_ + "/real-env";
  WriteText(real, "export TAVRIN_SDK_PATH=/old\n");
  ::chmod(real.c_str(), 0640);
  std::filesystem::create_directories(OvmDir());
  std::filesystem::create_symlink(real, EnvPath());
  // Replacing the path by a new file would turn the link into a regular file and leave the target
  // stale, so the target itself must be updated, with its mode kept.
  ASSERT_EQ(UpdateOrvoEnvFile(EnvPath(), "/new"), nullptr);
  EXPECT_TRUE(std::filesystem::is_symlink(EnvPath()));
  EXPECT_EQ(ReadText(real), "export TAVRIN_SDK_PATH=/new\n");
  EXPECT_EQ(ModeOf(real), 0640u);
}

TEST_F(EnvFileTest, OverlongLineStopsTheUpdate) {
  // The 70000-byte line exceeds the limit of 65535 and comes after a line that matches. The file
  // must still keep its old text, so nothing may be written before the whole of it has been
  // scanned.
  std::string text = "export TAVRIN_SDK_PATH=/old\n" + std::string(70000, 'x') + "\n";
  WriteText(EnvPath(), text);
  Err e = UpdateOrvoEnvFile(EnvPath(), "/new");
  EXPECT_EQ(errors::Text(e), "failed to scan env file: line longer than 65535 bytes");
  EXPECT_EQ(ReadText(EnvPath()), text);
}

TEST_F(EnvFileTest, DefaultVersionOutsideTheRegistryPointsAtTheDefaultDirectory) {
  WriteText(EnvPath(), "export TAVRIN_SDK_PATH=/old\n");
  ConfigManager m;
  // A default version need not be installed. It has no recorded path, so the default installation
  // directory is exported.
  ASSERT_EQ(m.SetDefaultVersion("main@9.9.9"), nullptr);
  EXPECT_EQ(ReadText(EnvPath()), "export TAVRIN_SDK_PATH=" + SDKDir() + "\n");
  models::Component sdk;
  sdk.name = "sdk";
  sdk.public_directory_name = "orvo-sdk";
  ASSERT_EQ(m.MarkComponentVersionInstalled(sdk, "main@1.0.0", "/installed/orvo-sdk/main/1.0.0"),
            nullptr);
  ASSERT_EQ(m.SetDefaultVersion("1.0.0"), nullptr);
  EXPECT_EQ(ReadText(EnvPath()), "export TAVRIN_SDK_PATH=/installed/orvo-sdk/main/1.0.0\n");
}

TEST_F(EnvFileTest, FailedUpdateOnlyWarns) {
  std::filesystem::create_directories(EnvPath());  // a directory cannot be read as a file
  ConfigManager m;
  // Descriptor 2 is standard error. Finish() is called right after the operation, so the captured
  // text is that of SetDefaultVersion alone.
  test_support::CaptureFD err(2);
  Err e = m.SetDefaultVersion("main@1.0.0");
  std::string text = err.Finish();
  EXPECT_EQ(e, nullptr);
  EXPECT_THAT(text, HasSubstr("Warning: Failed to update TAVRIN_SDK_PATH in orvo env file: "
                              "failed to read env file: "));
  // The new default is stored although the environment file could not be updated; that failure is
  // only a warning and does not undo the setting.
  EXPECT_EQ(m.GetConfig()->default_version, "main@1.0.0");
}

// ---- tool home without HOME ----

class FallbackHomeTest : public test_support::TempHomeTest {
 protected:
  // The base comes first because it provides root_ and env_. With HOME removed the tool home is
  // the fallback directory, which is moved from /tmp/orvo to a path under root_ so that the tests
  // never create or delete the real one.
  void SetUp() override {
    TempHomeTest::SetUp();
    env_.Set("HOME", std::nullopt);
    fallback_ = root_ + "/tmp-orvo";
    seam_ = std::make_unique<ScopedFallbackOvmDir>(fallback_);
  }
  void TearDown() override {
    // The redirection ends before the base tears down the directory it points into.
    seam_.reset();
    TempHomeTest::TearDown();
  }
  std::string fallback_;
  std::unique_ptr<ScopedFallbackOvmDir> seam_;
};

// Uses no fixture, so the fallback is not redirected and the built-in path shows. Only paths are
// computed; no file is touched. An empty HOME counts as unset.
TEST(FallbackHomeDefaultTest, UnsetHomeMeansTmpOrvo) {
  test_support::EnvGuard env;
  env.Set("HOME", std::nullopt);
  EXPECT_EQ(GetDefaultOvmDir(), "/tmp/orvo");
  env.Set("HOME", "");
  EXPECT_EQ(GetDefaultOvmDir(), "/tmp/orvo");
  EXPECT_EQ(GetDefaultConfigPath(), "/tmp/orvo/config.json");
}

TEST_F(FallbackHomeTest, MissingDirectoryIsCreatedPrivate) {
  EXPECT_EQ(GetDefaultOvmDir(), fallback_);
  ConfigManager m;
  auto cfg = m.GetConfig();
  ASSERT_TRUE(cfg.has_value()) << errors::Text(cfg.error());
  // The fallback normally lies in /tmp, which all users share, so it is created for its owner
  // alone, unlike the 0755 directory under HOME.
  EXPECT_EQ(ModeOf(fallback_), 0700u);
  EXPECT_EQ(cfg->sdk_path, fallback_ + "/sdk");
  EXPECT_TRUE(Exists(fallback_ + "/config.json"));
}

TEST_F(FallbackHomeTest, UnsafeDirectoriesAreRefused) {
  std::string elsewhere = root_ + "/attacker";
  std::filesystem::create_directories(elsewhere);
  // A valid file at the link's target: if the link were followed, the load would succeed with this
  // sdkPath instead of failing.
  WriteText(elsewhere + "/config.json", "{\"sdkPath\": \"/evil\"}");

  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  // Both directory cases set the mode with chmod, since the mask would take bits from a mode given
  // at creation. Write permission for the group alone is already enough to refuse the directory.
  const Case cases[] = {
      {"symlink", [&] { std::filesystem::create_symlink(elsewhere, fallback_); },
       "it is a symbolic link"},
      {"world-writable",
       [&] {
         std::filesystem::create_directories(fallback_);
         ::chmod(fallback_.c_str(), 0777);
       },
       "other users can write it (mode 0777)"},
      {"group-writable",
       [&] {
         std::filesystem::create_directories(fallback_);
         ::chmod(fallback_.c_str(), 0770);
       },
       "other users can write it (mode 0770)"},
      {"file", [&] { WriteText(fallback_, "x"); }, "it is not a directory"},
  };
  for (const auto& c : cases) {
    // Each case starts with nothing at the path. After the first one this removes the link itself,
    // not what it points to, so the target is still there for the checks at the end.
    std::filesystem::remove_all(fallback_);
    c.make();
    ConfigManager m;
    auto cfg = m.GetConfig();
    ASSERT_FALSE(cfg.has_value()) << c.name;
    auto* ce = errors::As<errors::ConfigurationError>(cfg.error());
    ASSERT_NE(ce, nullptr) << c.name;
    EXPECT_EQ(ce->component, "tool home");
    EXPECT_THAT(errors::Text(cfg.error()), HasSubstr(c.reason)) << c.name;
    models::Component comp;
    comp.name = "x";
    // The registry's place comes from the configuration, whose load has failed, so there is
    // nowhere to record the version and the error is passed on.
    EXPECT_FALSE(m.MarkComponentVersionInstalled(comp, "main@1.0.0", "/p") == nullptr) << c.name;
    EXPECT_EQ(m.GetSDKPath("main@1.0.0"), fallback_ + "/sdk") << c.name;  // never fails
  }
  // Neither the failed load nor the refused registration went through the link: its target has the
  // same text and no new directory.
  EXPECT_EQ(ReadText(elsewhere + "/config.json"), "{\"sdkPath\": \"/evil\"}");
  EXPECT_FALSE(Exists(elsewhere + "/sdk"));
}

TEST_F(FallbackHomeTest, DirectoryOfAnotherUserIsRefused) {
  // Only root can give a directory to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  std::filesystem::create_directories(fallback_);
  ::chmod(fallback_.c_str(), 0700);
  // With mode 0700 the permissions are acceptable, so the owner is the only reason left for
  // refusing. 65534 merely has to differ from the caller's uid 0.
  ASSERT_EQ(::chown(fallback_.c_str(), 65534, 65534), 0);
  ConfigManager m;
  auto cfg = m.GetConfig();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_THAT(errors::Text(cfg.error()), HasSubstr("it belongs to another user (uid 65534)"));
}

TEST_F(FallbackHomeTest, ConfigElsewhereIsNotChecked) {
  // A link here was refused above. It is no obstacle now because config.json lies outside the
  // fallback directory, which is checked only when the file is in it.
  std::filesystem::create_symlink(root_, fallback_);
  env_.Set("ORVO_CONFIG_FILE", root_ + "/cfg/config.json");
  ConfigManager m;
  EXPECT_TRUE(m.GetConfig().has_value());
}

}  // namespace
}  // namespace orvo::config
