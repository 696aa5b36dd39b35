/*
 * Exercises the version comparison, the default configuration, the update check and the whole
 * installation inside a test home directory. Most cases place a fake or a small shell script as
 * the installed program, the source or both, call the function under test and then look at what is
 * left in the telemetry folder. The fakes note their arguments in a calls.log beside themselves,
 * which shows which program was run, and with what. Error texts are compared as well, because
 * their prefixes tell which step of the installation gave up.
 */
#include "telemetryclient/servicehandler/install.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "telemetryclient/servicehandler/service_handler.h"
#include "tests/support/fake_telemetry_service.h"

namespace telemetryclient::servicehandler {
namespace {

using orvo::test_support::Exists;
using orvo::test_support::ReadText;
using orvo::test_support::WriteText;

// Parts are compared as numbers from the left until two differ. "1.2.3" is below "1.2.10" because
// 3 < 10, though as text it would sort after it. "3-beta" is no whole integer, so it counts as 0
// and equals "0"; the empty middle part of "1..2" is 0 too, which makes it equal to "1.0.2".
// "2.0.0" against "10" is settled by the first part, 2 < 10.
TEST(CompareTelemetryVersionsTest, NumericDottedComparison) {
  struct {
    const char *l, *r;
    int want;
  } cases[] = {{"1.2.3", "1.2.10", -1}, {"1.3", "1.2.99", 1}, {"1.2", "1.2.0", 0},
               {"1.10.0", "1.9.9", 1},  {"3-beta", "0", 0},   {"", "0.0.0", 0},
               {"1..2", "1.0.2", 0},    {"2.0.0", "10", -1}};
  for (const auto& c : cases)
    EXPECT_EQ(CompareTelemetryVersions(c.l, c.r), c.want) << c.l << " vs " << c.r;
}

class ServiceInstallTest : public orvo::test_support::TelemetryHomeTest {
 protected:
  void SetUp() override {
    TelemetryHomeTest::SetUp();
    dir_ = TelemetryDir();
  }
  std::string Dest() const { return dir_ + "/telemetry"; }
  // The source lives outside the telemetry folder, so its calls.log stays apart from the installed
  // program's and does not show up in Entries(). A second call in one test overwrites the same
  // path.
  std::string Source(const orvo::test_support::FakeServiceOptions& o) {
    std::string path = root_ + "/download/telemetry";
    orvo::test_support::WriteFakeService(path, o);
    return path;
  }
  // Finds names that begin with "telemetry" but are longer, such as "telemetry.20240131_120000".
  // Temporary copies begin with a dot and are not counted. The iterator throws when the folder
  // does not exist, so a test must have created it first.
  std::vector<std::string> Backups() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string name = e.path().filename();
      if (name != "telemetry" && name.starts_with("telemetry")) out.push_back(name);
    }
    return out;
  }
  // Sorted because directory iteration has no fixed order. Dot files are included, so a forgotten
  // temporary makes a comparison with the expected names fail.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  ScopedSeams seams_;
  std::string dir_;
};

TEST_F(ServiceInstallTest, GlobalDirectoryNeedsAHome) {
  EXPECT_EQ(GetGlobalTelemetryDirectory().value(), home_ + "/orvo/telemetry");
  ::setenv("HOME", "", 1);
  const std::string want =
      "Unable to determine the telemetry base path, failed to get user home directory: $HOME is "
      "not defined";
  EXPECT_EQ(GetGlobalTelemetryDirectory().error()->Message(), want);
  EXPECT_EQ(ShouldUpdateTelemetryService("1.0.0").error()->Message(), want);
  // The text has no "Failed to create telemetry directory" in front because the path is worked
  // out, and its error returned, before the folder is opened or made.
  EXPECT_EQ(orvo::errors::Text(CreateDefaultTelemetryConfig()), want);
}

TEST_F(ServiceInstallTest, DefaultConfigWrittenOnlyWhenAbsent) {
  ASSERT_EQ(CreateDefaultTelemetryConfig(), nullptr);
  // The comparison is exact: keys in the order they were set, two spaces of indentation and no
  // newline at the end.
  EXPECT_EQ(ReadText(dir_ + "/config.json"),
            "{\n  \"customerType\": \"3P\",\n  \"tavrinInstallationPath\": \"" + dir_ +
                "\",\n  \"optIn\": true\n}");
  // A user's opt-out must survive: the second call finds the name present and returns before it
  // writes anything.
  WriteText(dir_ + "/config.json", R"({"optIn": false})");
  ASSERT_EQ(CreateDefaultTelemetryConfig(), nullptr);
  EXPECT_EQ(ReadText(dir_ + "/config.json"), R"({"optIn": false})");
  EXPECT_EQ(Entries(), std::vector<std::string>{"config.json"});  // no temporary left
}

TEST_F(ServiceInstallTest, ShouldUpdateByInstalledVersion) {
  EXPECT_TRUE(ShouldUpdateTelemetryService("0.0.1").value());  // nothing installed, nothing run
  struct {
    const char *installed, *latest;
    bool want;
  } cases[] = {{"1.2.3", "1.2.10", true}, {"1.3", "1.2.99", false}, {"1.2.3", "1.2.3", false}};
  for (const auto& c : cases) {
    orvo::test_support::WriteFakeService(Dest(), {.version = c.installed});
    EXPECT_EQ(ShouldUpdateTelemetryService(c.latest).value(), c.want)
        << c.installed << " " << c.latest;
  }
  // A version on standard output only reads as "", that is 0.
  WriteText(Dest(), "#!/bin/sh\necho 5.0.0\n", 0755);
  EXPECT_TRUE(ShouldUpdateTelemetryService("0.0.1").value());
  // Equal versions compare as 0, and just -1 asks for an update.
  EXPECT_FALSE(ShouldUpdateTelemetryService("0.0.0").value());

  WriteText(Dest(), "#!/bin/sh\nexit 4\n", 0755);
  // The failed run is reported before any comparison, so its empty output is not taken for version
  // 0 here.
  EXPECT_EQ(ShouldUpdateTelemetryService("1").error()->Message(),
            "failed to get version of the telemetry binary (" + Dest() + "): exit status 4");
}

TEST_F(ServiceInstallTest, FreshInstallWritesExecutableAndConfig) {
  std::string src = Source({.version = "2.0.0"});
  ASSERT_EQ(InstallTelemetry(src, false, nullptr), nullptr);
  EXPECT_EQ(ReadText(Dest()), ReadText(src));
  struct stat st {};
  ASSERT_EQ(::stat(Dest().c_str(), &st), 0);
  // The mode comes from the source, whose permissions are handed to the staging write before the
  // rename.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // No calls.log here means that the fresh copy was not run from the telemetry folder.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"config.json", "telemetry"}));
  // Nothing to stop: the source was only asked for its version.
  EXPECT_EQ(orvo::test_support::Lines(ReadText(root_ + "/download/calls.log")),
            std::vector<std::string>{"-version"});
}

TEST_F(ServiceInstallTest, SameVersionUnforcedChangesNothing) {
  orvo::test_support::WriteFakeService(Dest(), {.version = "2.0.0", .opt_in = "false"});
  std::string before = ReadText(Dest());
  ASSERT_EQ(InstallTelemetry(Source({.version = "2.0.0"}), false, nullptr), nullptr);
  EXPECT_EQ(ReadText(Dest()), before);
  EXPECT_TRUE(Backups().empty());
  // The up-to-date check returns before the configuration step, so even a missing config.json is
  // not created.
  EXPECT_FALSE(Exists(dir_ + "/config.json"));
}

TEST_F(ServiceInstallTest, ForcedInstallStopsServiceKeepsDatedBackupAndRemovesLockFile) {
  // The installed version is newer than the source on purpose: force skips the version check, so
  // going from 3.0.0 back to 2.0.0 goes through.
  orvo::test_support::WriteFakeService(Dest(), {.version = "3.0.0", .opt_in = "false"});
  std::string old = ReadText(Dest());
  WriteText(dir_ + "/lockfile", "999999");
  WriteText(dir_ + "/config.json", R"({"optIn": false})");
  std::string src = Source({.version = "2.0.0"});
  ASSERT_EQ(InstallTelemetry(src, true, nullptr), nullptr);

  EXPECT_EQ(ReadText(Dest()), ReadText(src));
  // The old program is asked to stop but not for its version, since the forced path never calls
  // ShouldUpdateTelemetryService.
  EXPECT_EQ(orvo::test_support::Lines(ReadText(dir_ + "/calls.log")),
            std::vector<std::string>{"-shutdown -baseDir " + dir_ + " -sendLogsToFile"});
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  // The suffix is local time as eight date digits, an underscore and six time digits.
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(telemetry\.\d{8}_\d{6})"))) << backups[0];
  EXPECT_EQ(ReadText(dir_ + "/" + backups[0]), old);
  EXPECT_FALSE(Exists(dir_ + "/lockfile"));
  EXPECT_EQ(ReadText(dir_ + "/config.json"), R"({"optIn": false})");
  // Only the backup, the new executable, the config and the old calls log.
  EXPECT_EQ(Entries().size(), 4u);
}

TEST_F(ServiceInstallTest, ServiceThatCannotBeStoppedBlocksInstall) {
  orvo::test_support::WriteFakeService(Dest(), {.version = "1.0.0", .shutdown_status = 1});
  std::string old = ReadText(Dest());
  // The stop comes before the rename, so its failure returns while the old executable is still in
  // place and no backup has been made.
  Err err = InstallTelemetry(Source({.version = "2.0.0"}), true, nullptr);
  EXPECT_EQ(orvo::errors::Text(err),
            "Failed to shutdown existing telemetry service before installation: exit status 1");
  EXPECT_EQ(ReadText(Dest()), old);
  EXPECT_TRUE(Backups().empty());
}

// An installed program of another user is neither asked for its version,
// stopped nor moved aside: the install fails and names it.
TEST_F(ServiceInstallTest, ForeignInstalledProgramIsNeitherRunNorReplaced) {
  orvo::test_support::WriteFakeService(Dest(), {.version = "1.0.0"});
  // Giving a file to another user needs root privileges; without them the test ends at this
  // assertion.
  ASSERT_EQ(::chown(Dest().c_str(), 12345, 12345), 0);
  const std::string refused = "refusing to run the telemetry service: " + Dest() +
                              " is owned by uid 12345, neither this user nor root";
  auto should = ShouldUpdateTelemetryService("2.0.0");
  ASSERT_FALSE(should.has_value());
  EXPECT_EQ(should.error()->Message(), refused);
  // The two paths refuse at different steps: unforced in the version check, whose caller adds a
  // prefix, and forced just before the stop, with no prefix. Hence the substring match.
  for (bool force : {false, true}) {
    Err err = InstallTelemetry(Source({.version = "2.0.0"}), force, nullptr);
    EXPECT_THAT(orvo::errors::Text(err), ::testing::HasSubstr(refused)) << force;
  }
  // A missing log shows that neither -version nor -shutdown reached the program.
  EXPECT_FALSE(Exists(dir_ + "/calls.log"));
  EXPECT_TRUE(Backups().empty());
}

// The configuration and the program are each written under a temporary
// name first. What a killed write left goes with the next such write when
// it has exactly the shape those writes give it (".config.json-" or
// ".telemetry-install-", a process id, "-", 16 hexadecimal digits), is
// this user's regular file and no live write holds it; a held one,
// another user's, a link, look-alikes and names without a process id and
// lock (an earlier build's) stay.
TEST_F(ServiceInstallTest, AKilledWritesTemporariesGoWithTheNextWrite) {
  const std::string stale_config = dir_ + "/.config.json-4242-0123456789abcdef";
  const std::string stale_program = dir_ + "/.telemetry-install-4242-0123456789abcdef";
  const std::vector<std::string> kept = {
      ".config.json-4242-1111111111111111",  // held by a live write
      ".config.json-4242-2222222222222222",  // another user's
      ".config.json-4242-3333333333333333",  // a link
      ".config.json-draft",                  // a look-alike
      ".telemetry-install-4242-0123456789ABCDEF",
      ".telemetry-install-123456789012",  // an earlier build's: no process id, no lock
  };
  WriteText(stale_config, "{", 0600);
  WriteText(stale_program, "#!/bin/sh\n", 0700);
  WriteText(dir_ + "/" + kept[0], "{", 0600);
  WriteText(dir_ + "/" + kept[1], "{", 0600);
  ASSERT_EQ(::chown((dir_ + "/" + kept[1]).c_str(), 12345, 12345), 0);
  // The link's target is itself removed as stale, so the link ends up dangling, yet its own entry
  // must still be listed.
  ASSERT_EQ(::symlink(stale_config.c_str(), (dir_ + "/" + kept[2]).c_str()), 0);
  WriteText(dir_ + "/" + kept[3], "mine", 0600);
  // The same digits as in the stale program's name but in capitals, which does not count as the
  // shape the writes give.
  WriteText(dir_ + "/" + kept[4], "mine", 0600);
  WriteText(dir_ + "/" + kept[5], "mine", 0600);
  const int held = ::open((dir_ + "/" + kept[0]).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock belongs to the open file description, so this lock conflicts with another open of the
  // file even within the same process. That lets the test play the live writer.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // One installation makes both kinds of write, first the configuration and then the program, so
  // one call is enough to clear both stale files.
  ASSERT_EQ(InstallTelemetry(Source({.version = "2.0.0"}), false, nullptr), nullptr);
  ::close(held);
  std::vector<std::string> want = {"config.json", "telemetry"};
  want.insert(want.end(), kept.begin(), kept.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Entries(), want);
  EXPECT_EQ(ReadText(dir_ + "/" + kept[3]), "mine");
}

TEST_F(ServiceInstallTest, SourceProblems) {
  Err err = InstallTelemetry(root_ + "/nope", true, nullptr);
  // Just the beginning is compared, as the rest is the cause reported by the failed stat.
  EXPECT_TRUE(orvo::errors::Text(err).starts_with(
      "Source installation telemetry binary candidate does not exist (" + root_ + "/nope): "));
  WriteText(root_ + "/bad", "#!/bin/sh\nexit 2\n", 0755);
  err = InstallTelemetry(root_ + "/bad", true, nullptr);
  EXPECT_EQ(orvo::errors::Text(err),
            "Failed to get version of the source installation telemetry binary candidate (" +
                root_ + "/bad): exit status 2");
  // Both sources fail before the telemetry folder is opened or made, so a bad source leaves no
  // trace in the home.
  EXPECT_FALSE(Exists(dir_));
}

TEST_F(ServiceInstallTest, DeadlineSpentBeforeStopSkipsIt) {
  orvo::test_support::WriteFakeService(Dest(), {.version = "1.0.0"});
  // Every run after the first finds the shared deadline already passed.
  int runs = 0;
  // The replacement refers to the local counter, so it must not be called after this test body has
  // ended.
  RunCommand = [&](orvo::exec::Command& cmd) {
    // With force the first run is the source's -version and the second the -shutdown. Moving the
    // deadline 1 ms into the past therefore hits the stop alone.
    if (++runs > 1) cmd.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    return orvo::exec::Run(cmd);
  };
  Err err = InstallTelemetry(Source({.version = "2.0.0"}), true, nullptr);
  // The timeout has its own text, so it can be told from a service that ran and refused to stop.
  EXPECT_EQ(orvo::errors::Text(err),
            "Call to command " + Dest() + " timed out: context deadline exceeded");
  EXPECT_FALSE(Exists(dir_ + "/calls.log"));  // the stop was never started
}

}  // namespace
}  // namespace telemetryclient::servicehandler
