// A shared installation directory through the built binary: what another
// user who may write there can make the tool do (nothing outside it), and
// the links a user leaves inside it after moving a channel or a component
// directory, which installs and uninstalls follow alike.
//
// The races are held, not timed: the tool runs traced and stops at one of
// its opens (tests/support/held_open.h) while the other user, uid 65534,
// swaps a directory of the installation for a link to a directory of
// their own in one atomic exchange.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "component_e2e.h"
#include "fake_repo_server.h"
#include "tests/support/files.h"
#include "tests/support/held_open.h"
#include "tests/support/telemetry_package.h"
#include "tests/support/unprivileged.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSdkVersion = "1.2.3";
constexpr const char* kToolVersion = "1.3.0";

std::string LastName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class SharedInstallationTest : public ComponentE2ETest {
 protected:
  void SetUp() override {
    ComponentE2ETest::SetUp();
    json cfg = {{"defaultChannel", "main"}, {"sdkPath", sdk_.string()}};
    home_.WriteFile("orvo/config.json", cfg.dump(2), 0600);
    fs::create_directories(home_.At("tmp"));
    server_.AddRelease("Telemetry", "main", "0.5.0", {.bytes = test_support::kTelemetryScript});
  }

  std::map<std::string, std::string> Env() const {
    auto env = BaseEnvironment(home_);
    env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    env["ORVO_API_URL"] = server_.BaseURL();
    env["SKIP_OVD_INSTALL"] = "true";
    env["TMPDIR"] = home_.At("tmp").string();
    return env;
  }
  RunResult Tool(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env["SKIP_OVD_INSTALL"] = "true";
    o.env["TMPDIR"] = home_.At("tmp").string();
    return Orvo(std::move(o));
  }

  // The component "tool" at kToolVersion: bin/tool and its manifest below
  // one top directory, and a last entry "zzz-last".
  void OfferTool() {
    const std::string top = std::string("tool-") + kToolVersion + "/";
    const std::string manifest =
        json{{"name", "tool"}, {"version", kToolVersion}, {"commands", json::array()}}.dump();
    const std::string archive = home_.At("tool.tar.gz").string();
    std::string why;
    ASSERT_TRUE(fixtures::MakeTarGz(archive,
                                    {{top + "bin/tool", "#!/bin/sh\necho tool\n"},
                                     {top + "orvo-component-manifest.json", manifest},
                                     {top + "zzz-last", "last"}},
                                    &why))
        << why;
    server_.AddRelease("tool", "main", kToolVersion, {.bytes = test_support::ReadText(archive)});
    if (!catalogued_) server_.AddCatalogComponent({.package = "tool", .description = "the tool"});
    catalogued_ = true;
  }
  // The SDK at kSdkVersion as a bzip2 tar archive: it does not run as a
  // program, so the tool unpacks it itself.
  void OfferSdkArchive() {
    const std::string archive = home_.At("sdk.tar.bz2").string();
    std::string why;
    ASSERT_TRUE(fixtures::MakeTarBz2(
        archive, {{"bin/orvo", "#!/bin/sh\nexit 0\n"}, {"lib/a.txt", "a"}, {"share/b.txt", "b"}},
        &why))
        << why;
    server_.AddRelease("TavrinSDK", "main", kSdkVersion,
                       {.bytes = test_support::ReadText(archive)});
  }

  bool Recorded(const std::string& component, const std::string& version) const {
    if (!home_.Exists("orvo/sdk/components.json")) return false;
    auto reg = json::parse(home_.ReadFile("orvo/sdk/components.json"));
    const auto& versions = reg["installedComponents"][component]["channels"]["main"]["versions"];
    return versions.is_object() && versions.contains(version);
  }

  // The other user: a directory of theirs (with a channel directory
  // "main" and a file in it), and the installation directory (mode 0777)
  // reachable for them.
  void MakeRacer() {
    fs::permissions(home_.Path(), fs::perms::others_exec, fs::perm_options::add);
    fs::create_directories(sdk_);
    fs::permissions(home_.OrvoDir(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(sdk_, fs::perms::all);
    home_.WriteFile("racer/main/theirs.txt", "the racer's");
    test_support::GiveToUnprivilegedUser(home_.At("racer").string());
  }
  // As the other user: `victim` (in a directory they may write) and a link
  // to their directory trade places in one exchange. "" or what failed.
  std::string Swap(const fs::path& victim) const {
    const fs::path link = victim.parent_path() / ".swap";
    const fs::path own = home_.At("racer");
    auto run = test_support::RunUnprivileged([&]() -> std::string {
      if (::symlink(own.c_str(), link.c_str()) != 0)
        return std::string("symlink: ") + strerror(errno);
      if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, victim.c_str(), RENAME_EXCHANGE) != 0)
        return std::string("exchange: ") + strerror(errno);
      return "";
    });
    return run.ran ? run.result : run.why;
  }

  // Every entry below the installation directory, not following links.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(sdk_); it != fs::recursive_directory_iterator();
         ++it) {
      out.push_back(fs::relative(it->path(), sdk_).string());
    }
    return out;
  }

  // A channel of the SDK's or a component directory that a user moved,
  // leaving a link at its old place: how it is laid out, and the commands
  // that install and uninstall its version.
  struct MovedDirectory {
    const char* what;
    fs::path link;       // the moved directory's old place
    std::string leads;   // what the link holds
    fs::path target;     // where the directory went
    fs::path installed;  // where the version's files land
    std::string component, version;
    std::vector<std::string> install, uninstall;
  };
  std::vector<MovedDirectory> MovedDirectories() const {
    return {
        {"the SDK's channel moved, a relative link",
         sdk_ / "orvo-sdk" / "main",
         "main-real",
         sdk_ / "orvo-sdk" / "main-real",
         sdk_ / "orvo-sdk" / "main-real" / kSdkVersion,
         "orvo-sdk",
         kSdkVersion,
         {"sdk", "install", kSdkVersion, "--non-interactive"},
         {"sdk", "uninstall", kSdkVersion}},
        {"a component moved to another directory",
         sdk_ / "tool",
         home_.At("disk2/tool").string(),
         home_.At("disk2/tool"),
         home_.At("disk2/tool/main") / kToolVersion,
         "tool",
         kToolVersion,
         {"component", "install", "tool", kToolVersion, "-y"},
         {"component", "uninstall", "tool", kToolVersion, "-y"}},
    };
  }

  bool catalogued_ = false;
};

// As root over an installation of mode 0777, the other user swaps a
// directory on the way for a link to a directory of theirs while an
// install works: at the SDK's claim of its place (the first thing made
// below the channel), at a component's staging directory, and just before
// a component's final placement (at the last file it unpacks). The install
// fails naming the link and its owner; nothing is created or changed in the
// other user's directory; nothing is recorded; and what the install made
// inside the installation goes again.
TEST_F(SharedInstallationTest, AnotherUsersSwapCannotRedirectAnInstall) {
  if (!test_support::IsRoot()) GTEST_SKIP() << "the race needs root and another user";
  struct Case {
    const char* what;
    std::function<void()> offer;
    std::vector<std::string> args;
    std::function<bool(const std::string&)> at;  // the open the install is held at
    fs::path victim;                             // swapped for the other user's link
    std::string component, version;
    bool placed;  // the version was in place when the link was found
  } cases[] = {
      {"sdk install",
       [&] { OfferSdkArchive(); },
       {"sdk", "install", kSdkVersion, "--non-interactive"},
       [](const std::string& p) {
         return LastName(p) == std::string(".") + kSdkVersion + ".orvo-partial";
       },
       sdk_ / "orvo-sdk",
       "orvo-sdk",
       kSdkVersion,
       false},
      {"component install",
       [&] { OfferTool(); },
       {"component", "install", "tool", kToolVersion, "-y"},
       [](const std::string& p) { return LastName(p).rfind(".orvo-extract-", 0) == 0; },
       sdk_ / "tool",
       "tool",
       kToolVersion,
       true},
      {"component placement",
       [&] {
         OfferTool();
         fs::create_directories(sdk_ / "tool");
         fs::permissions(sdk_ / "tool", fs::perms::all);
       },
       {"component", "install", "tool", kToolVersion, "-y"},
       [](const std::string& p) { return LastName(p) == "zzz-last"; },
       sdk_ / "tool" / "main",
       "tool",
       kToolVersion,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(sdk_, ec);
    fs::remove_all(home_.At("racer"), ec);
    MakeRacer();
    c.offer();
    const auto theirs = test_support::TreeSnapshot(home_.At("racer").string());

    std::string swapped = "never held";
    auto run = test_support::trace::RunHeldAtOpen(binary_, c.args, Env(), home_.Path().string(),
                                                  c.at, [&] { swapped = Swap(c.victim); });
    if (!run.traced) GTEST_SKIP() << "cannot trace system calls here: " << run.why;
    ASSERT_TRUE(run.held) << run.out << run.err;
    ASSERT_EQ(swapped, "");
    EXPECT_NE(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out + run.err, HasSubstr(c.victim.string() + " is a symbolic link to " +
                                             home_.At("racer").string() + ", owned by uid 65534"));
    if (c.placed) {
      EXPECT_THAT(run.out + run.err, HasSubstr("the files it had placed were removed"));
    }
    EXPECT_EQ(test_support::TreeSnapshot(home_.At("racer").string()), theirs);
    EXPECT_FALSE(Recorded(c.component, c.version));
    // Nothing of the install is left where the exchange moved its
    // directories: no version, marker or staging directory.
    for (const auto& e : Entries()) {
      const std::string name = LastName(e);
      EXPECT_NE(name, c.version) << e;
      EXPECT_EQ(name.find("orvo-partial"), std::string::npos) << e;
      EXPECT_EQ(name.rfind(".orvo-extract-", 0), std::string::npos) << e;
    }
  }
}

// As root over an installation of mode 0777, the other user swaps the
// SDK's directory for a link to a directory of theirs while the tool
// unpacks the SDK's archive into the version's place (held at its second
// file). The unpacking goes on in the directories it holds, and the link is
// found once the version is in place: the install fails naming the link,
// takes away what it made through the handles it made it by, wherever the
// exchange moved them, and says so.
TEST_F(SharedInstallationTest, ASwapWhileTheSdkUnpacksFailsNamingTheLinkAndTakesItsFilesBack) {
  if (!test_support::IsRoot()) GTEST_SKIP() << "the race needs root and another user";
  MakeRacer();
  OfferSdkArchive();
  const auto theirs = test_support::TreeSnapshot(home_.At("racer").string());
  const fs::path place = sdk_ / "orvo-sdk" / "main" / kSdkVersion;

  std::string swapped = "never held";
  auto run = test_support::trace::RunHeldAtOpen(
      binary_, {"sdk", "install", kSdkVersion, "--non-interactive"}, Env(), home_.Path().string(),
      [](const std::string& p) { return p == "a.txt"; },
      [&] { swapped = Swap(sdk_ / "orvo-sdk"); });
  if (!run.traced) GTEST_SKIP() << "cannot trace system calls here: " << run.why;
  ASSERT_TRUE(run.held) << run.out << run.err;
  ASSERT_EQ(swapped, "");
  EXPECT_NE(run.exit_code, 0) << run.out << run.err;
  const std::string said = run.out + run.err;
  EXPECT_THAT(said, HasSubstr((sdk_ / "orvo-sdk").string() + " is a symbolic link to " +
                              home_.At("racer").string() + ", owned by uid 65534"));
  EXPECT_THAT(said, HasSubstr("what this install had made at " + place.string() + " was removed"));
  EXPECT_THAT(said, Not(HasSubstr("binary not found")));
  EXPECT_EQ(test_support::TreeSnapshot(home_.At("racer").string()), theirs);
  EXPECT_FALSE(Recorded("orvo-sdk", kSdkVersion));
  // Where the exchange moved the SDK's directory: neither the version nor
  // its marker.
  for (const auto& e : Entries()) {
    EXPECT_NE(LastName(e), kSdkVersion) << e;
    EXPECT_EQ(LastName(e).find("orvo-partial"), std::string::npos) << e;
  }
}

// The check that an installer left the SDK's program looks at what the
// install made, through the directory its claim holds, never by the path:
// the other user swaps the SDK's directory for a link to a directory of
// theirs (which holds an SDK program at the version's place) after the
// install last walked to its place, and the installer itself installed no
// program. The install fails for the missing program and takes back what
// it made; the other user's program does not make it pass.
TEST_F(SharedInstallationTest, TheSdkProgramIsLookedForInWhatTheInstallMade) {
  if (!test_support::IsRoot()) GTEST_SKIP() << "the race needs root and another user";
  fixtures::InstallerOptions no_program;
  no_program.create_bin = false;
  no_program.extra_commands = "echo done > \"$dest/done.txt\"";
  server_.AddRelease("TavrinSDK", "main", kSdkVersion,
                     {.bytes = fixtures::SdkInstallerScript(kSdkVersion, no_program)});
  home_.WriteFile(std::string("racer/main/") + kSdkVersion + "/bin/orvo", "#!/bin/sh\nexit 0\n",
                  0755);
  MakeRacer();
  const auto theirs = test_support::TreeSnapshot(home_.At("racer").string());
  const fs::path place = sdk_ / "orvo-sdk" / "main" / kSdkVersion;

  std::string swapped = "never held";
  auto run = test_support::trace::RunHeldAtOpen(
      binary_, {"sdk", "install", kSdkVersion, "--non-interactive"}, Env(), home_.Path().string(),
      // The walk that follows the installer, once the channel is open.
      [&](const std::string& p) { return p == "main" && fs::exists(place / "done.txt"); },
      [&] { swapped = Swap(sdk_ / "orvo-sdk"); });
  if (!run.traced) GTEST_SKIP() << "cannot trace system calls here: " << run.why;
  ASSERT_TRUE(run.held) << run.out << run.err;
  ASSERT_EQ(swapped, "");
  EXPECT_NE(run.exit_code, 0) << run.out << run.err;
  const std::string said = run.out + run.err;
  EXPECT_THAT(said, HasSubstr("binary not found at path: " + place.string() + "/bin/"));
  EXPECT_THAT(said, HasSubstr("what this install had made at " + place.string() + " was removed"));
  EXPECT_EQ(test_support::TreeSnapshot(home_.At("racer").string()), theirs);
  EXPECT_FALSE(Recorded("orvo-sdk", kSdkVersion));
  for (const auto& e : Entries()) EXPECT_NE(LastName(e), "done.txt") << e;
}

// As root over an installation of mode 0777, the other user swaps the
// SDK's directory for a link to a directory of theirs once the SDK is
// installed and recorded, and a later step of the run fails (the server
// offers no virtual device). The rollback cannot reach the SDK's version
// through the link and removes nothing; the failure says so, naming the
// link, and the other user's directory stays as it was.
TEST_F(SharedInstallationTest, ARollbackThatMeetsALinkSaysWhatItLeft) {
  if (!test_support::IsRoot()) GTEST_SKIP() << "the race needs root and another user";
  MakeRacer();
  OfferSdkArchive();
  const auto theirs = test_support::TreeSnapshot(home_.At("racer").string());
  auto env = Env();
  env["SKIP_OVD_INSTALL"] = "false";

  std::string swapped = "never held";
  auto run = test_support::trace::RunHeldAtOpen(
      binary_, {"sdk", "install", kSdkVersion, "--non-interactive"}, env, home_.Path().string(),
      // The first walk into the SDK's directory once the version is recorded.
      [&](const std::string& p) { return p == "orvo-sdk" && Recorded("orvo-sdk", kSdkVersion); },
      [&] { swapped = Swap(sdk_ / "orvo-sdk"); });
  if (!run.traced) GTEST_SKIP() << "cannot trace system calls here: " << run.why;
  ASSERT_TRUE(run.held) << run.out << run.err;
  ASSERT_EQ(swapped, "");
  EXPECT_NE(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("the rollback left Orvo SDK main@" + std::string(kSdkVersion) +
                                 " installed at " +
                                 (sdk_ / "orvo-sdk" / "main" / kSdkVersion).string() + ": "))
      << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr((sdk_ / "orvo-sdk").string() + " is a symbolic link to " +
                                 home_.At("racer").string() + ", owned by uid 65534"));
  EXPECT_EQ(test_support::TreeSnapshot(home_.At("racer").string()), theirs);
}

// As root over an installation of mode 0777, the other user swaps the
// component's directory for a link to a directory of theirs that holds an
// empty channel directory, right after an uninstall removed the version and
// before it removes the directories the version left empty. The other
// user's directory stays as it was.
TEST_F(SharedInstallationTest, EmptiedParentsAreRemovedOnlyInsideTheInstallation) {
  if (!test_support::IsRoot()) GTEST_SKIP() << "the race needs root and another user";
  struct Case {
    const char* what;
    std::string component;
    std::vector<std::string> args;
  } cases[] = {
      {"sdk uninstall", "orvo-sdk", {"sdk", "uninstall", kSdkVersion}},
      {"component uninstall", "tool", {"component", "uninstall", "tool", kToolVersion, "-y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(sdk_, ec);
    fs::remove_all(home_.At("racer"), ec);
    MakeRacer();
    fs::remove(home_.At("racer/main/theirs.txt"));
    const std::string version = c.component == "tool" ? kToolVersion : kSdkVersion;
    const fs::path dir = sdk_ / c.component / "main" / version;
    home_.WriteFile(fs::relative(dir / "bin" / "orvo", home_.Path()).string(), "#!/bin/sh\n", 0755);
    json rec = {{"version", version},
                {"path", dir.string()},
                {"installTime", "2024-01-02T03:04:05Z"},
                {"lastUsed", "0001-01-01T00:00:00Z"}};
    WriteRegistry({{c.component, Channels({{version, rec}})}});
    const auto theirs = test_support::TreeSnapshot(home_.At("racer").string());
    ASSERT_TRUE(fs::is_directory(home_.At("racer/main")));

    const fs::path component = sdk_ / c.component;
    const fs::path channel = component / "main";
    std::string swapped = "never held";
    auto run = test_support::trace::RunHeldAtOpen(
        binary_, c.args, Env(), home_.Path().string(),
        [&](const std::string& p) {
          // Once the version is gone: the walk to the emptied directories.
          const bool there = p == channel.string() || p == component.string() || p == c.component ||
                             p == c.component + "/main" || p == "main";
          return there && !fs::exists(dir);
        },
        [&] { swapped = Swap(component); });
    if (!run.traced) GTEST_SKIP() << "cannot trace system calls here: " << run.why;
    ASSERT_TRUE(run.held) << run.out << run.err;
    ASSERT_EQ(swapped, "");
    EXPECT_EQ(test_support::TreeSnapshot(home_.At("racer").string()), theirs) << run.out << run.err;
    EXPECT_TRUE(fs::is_directory(home_.At("racer/main"))) << run.out << run.err;
  }
}

// A user who moved a channel or a component directory and left a link in
// its place (the link and its directory theirs, nobody else may write
// there) installs and uninstalls through it: the files land where the link
// leads, the record names the path through the link, and the uninstall
// removes the version and keeps the link and where it leads. The same link
// handed to another user is refused by the uninstall, which names the
// link, its owner and where it leads, and removes nothing.
TEST_F(SharedInstallationTest, AUsersOwnLinkIsFollowedAndAnotherUsersIsRefused) {
  if (!test_support::IsRoot()) GTEST_SKIP() << "another user's link takes root to make";
  server_.AddRelease("TavrinSDK", "main", kSdkVersion,
                     {.bytes = fixtures::SdkInstallerScript(kSdkVersion)});
  OfferTool();
  for (const auto& c : MovedDirectories()) {
    for (bool theirs : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (theirs ? ", another user's link" : ""));
      std::error_code ec;
      fs::remove_all(sdk_, ec);
      fs::remove_all(home_.At("disk2"), ec);
      fs::create_directories(c.target);
      fs::create_directories(c.link.parent_path());
      fs::create_directory_symlink(c.leads, c.link);
      const fs::path& installed = c.installed;
      RunResult in = Tool(c.install);
      ASSERT_EQ(in.exit_code, 0) << in.out << in.err;
      ASSERT_TRUE(fs::is_directory(installed)) << in.out << in.err;
      ASSERT_TRUE(Recorded(c.component, c.version));
      if (theirs) {
        ASSERT_EQ(
            ::lchown(c.link.c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId),
            0);
      }
      RunResult out = Tool(c.uninstall);
      EXPECT_TRUE(fs::is_symlink(c.link));
      EXPECT_TRUE(fs::is_directory(c.target));
      if (!theirs) {
        EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
        EXPECT_FALSE(fs::exists(installed)) << out.out << out.err;
        EXPECT_FALSE(Recorded(c.component, c.version));
        continue;
      }
      EXPECT_NE(out.exit_code, 0) << out.out << out.err;
      EXPECT_THAT(out.out + out.err, HasSubstr(c.link.string() + " is a symbolic link to " +
                                               c.leads + ", owned by uid 65534"));
      EXPECT_THAT(out.out + out.err, ::testing::Not(HasSubstr("does not lie under")));
      EXPECT_TRUE(fs::is_directory(installed));
      EXPECT_TRUE(Recorded(c.component, c.version));
    }
  }
}

// Root working in a home that another user (uid 65534) owns, where that
// user moved a channel of the SDK's or a component directory and left a
// link of their own (in a directory of theirs nobody else may write): the
// installation directory is theirs, so root installs and uninstalls
// through that link as through its own. The same link made a third user's
// (uid 65533) is refused by the install and the uninstall alike, naming
// the link, its owner and where it leads; nothing is made or removed.
TEST_F(SharedInstallationTest, RootFollowsTheInstallationOwnersLinkAndNoOneElses) {
  if (!test_support::IsRoot()) GTEST_SKIP() << "root over another user's home takes root";
  server_.AddRelease("TavrinSDK", "main", kSdkVersion,
                     {.bytes = fixtures::SdkInstallerScript(kSdkVersion)});
  OfferTool();
  const uid_t owner = test_support::kUnprivilegedId, third = owner - 1;
  for (const auto& c : MovedDirectories()) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(sdk_, ec);
    fs::remove_all(home_.At("disk2"), ec);
    fs::create_directories(c.target);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.leads, c.link);
    test_support::GiveToUnprivilegedUser(home_.Path().string());
    const auto link_of = [&](uid_t uid) { ASSERT_EQ(::lchown(c.link.c_str(), uid, uid), 0); };
    const std::string third_users = c.link.string() + " is a symbolic link to " + c.leads +
                                    ", owned by uid 65533: its owner is neither this user, "
                                    "root, nor the installation directory's owner (uid 65534)";

    link_of(third);
    RunResult refused_in = Tool(c.install);
    EXPECT_NE(refused_in.exit_code, 0) << refused_in.out << refused_in.err;
    EXPECT_THAT(refused_in.out + refused_in.err, HasSubstr(third_users));
    EXPECT_TRUE(fs::is_empty(c.target)) << refused_in.out << refused_in.err;
    EXPECT_FALSE(Recorded(c.component, c.version));

    link_of(owner);
    RunResult in = Tool(c.install);
    ASSERT_EQ(in.exit_code, 0) << in.out << in.err;
    ASSERT_TRUE(fs::is_directory(c.installed)) << in.out << in.err;
    ASSERT_TRUE(Recorded(c.component, c.version));

    link_of(third);
    RunResult refused_out = Tool(c.uninstall);
    EXPECT_NE(refused_out.exit_code, 0) << refused_out.out << refused_out.err;
    EXPECT_THAT(refused_out.out + refused_out.err, HasSubstr(third_users));
    EXPECT_TRUE(fs::is_directory(c.installed));
    EXPECT_TRUE(Recorded(c.component, c.version));

    link_of(owner);
    RunResult out = Tool(c.uninstall);
    EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
    EXPECT_FALSE(fs::exists(c.installed)) << out.out << out.err;
    EXPECT_FALSE(Recorded(c.component, c.version));
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_TRUE(fs::is_directory(c.target));
  }
}

// Root working in a home that another user (uid 65534) owns, where a link
// that user could have made or moved leads into a place that user cannot
// change: a folder only root may write (root's, 0700), or one of theirs
// that anybody may write. Root's uninstall and install are refused, naming
// the link, its owner, where it leads and whose that place is; nothing is
// removed or made there and the registry stays. The same holds for the
// installation directory or the tool's home as such a link, and for a link
// of root's own that the user moved into a folder of theirs. Below a link
// that does lead to a folder of theirs, root removes nothing of a third
// user's.
TEST_F(SharedInstallationTest, RootFollowsTheOwnersLinkOnlyToAPlaceOfTheirs) {
  if (!test_support::IsRoot()) GTEST_SKIP() << "root over another user's home takes root";
  OfferTool();
  const uid_t owner = test_support::kUnprivilegedId, third = owner - 1;
  const std::string outside = test_support::MakeTempDir("orvo-outside");
  const std::string root_only = outside + "/dir";
  const auto registry_of = [&](const fs::path& channel) {
    json versions;
    for (const char* v : {"1.0.0", "1.1.0"}) {
      versions[v] = {{"version", v},
                     {"path", (channel / v).string()},
                     {"installTime", "2024-01-02T03:04:05Z"},
                     {"lastUsed", "0001-01-01T00:00:00Z"}};
    }
    WriteRegistry({{"tool", Channels(versions)}});
  };
  const auto owners = [&](const fs::path& p, uid_t uid) {
    ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
  };
  // The owner's own folder on another disk, holding tool 1.0.0, with the
  // owner's link to it in the tool's place.
  const auto owners_folder_behind_their_link = [&] {
    fs::create_directories(home_.At("disk2/tool/main/1.0.0"));
    test_support::WriteText(home_.At("disk2/tool/main/1.0.0/f").string(), "theirs");
    fs::create_directory_symlink(home_.At("disk2/tool"), sdk_ / "tool");
    test_support::GiveToUnprivilegedUser(home_.At("disk2").string());
    owners(sdk_ / "tool", owner);
  };
  struct Case {
    const char* what;
    std::function<void()> plant;    // after the home is handed to its owner
    std::vector<std::string> said;  // each is in what the refusal says
    fs::path watched;               // nothing changes below it
    bool installs = true;
  } cases[] = {
      {"the component directory the owner's link into a folder of root's",
       [&] {
         fs::create_directories(root_only + "/tool/main/1.0.0");
         test_support::WriteText(root_only + "/tool/main/1.0.0/f", "root's");
         ASSERT_EQ(::chmod(root_only.c_str(), 0700), 0);
         fs::create_directory_symlink(root_only + "/tool", sdk_ / "tool");
         owners(sdk_ / "tool", owner);
       },
       {(sdk_ / "tool").string() + " is a symbolic link to " + root_only +
            "/tool, owned by uid 65534: it counts as ",
        "(uid 65534)'s (it is theirs), and such a link is followed only to a directory of theirs "
        "that nobody else may write to; it leads to a directory of root (uid 0)"},
       root_only},
      {"a link of root's that the owner moved into a folder of theirs",
       [&] {
         fs::create_directories(root_only + "/tool/main/1.0.0");
         ASSERT_EQ(::chmod(root_only.c_str(), 0700), 0);
         fs::create_directory_symlink(root_only + "/tool", sdk_ / "tool");
       },
       {(sdk_ / "tool").string() + " is a symbolic link to " + root_only + "/tool, owned by uid 0",
        "(uid 65534)'s (" + sdk_.string() + " is theirs)"},
       root_only},
      {"a folder of the owner's that anybody may write, with a third user's version",
       [&] {
         owners_folder_behind_their_link();
         ASSERT_EQ(::chmod(home_.At("disk2/tool").c_str(), 0777), 0);
         for (const char* p :
              {"disk2/tool/main", "disk2/tool/main/1.0.0", "disk2/tool/main/1.0.0/f"})
           owners(home_.At(p), third);
       },
       {"it leads to a directory its group or others may write to (mode 0777)"},
       home_.At("disk2")},
      {"a folder of the owner's, a third user's file in the version",
       [&] {
         owners_folder_behind_their_link();
         ASSERT_EQ(::chmod(home_.At("disk2/tool/main").c_str(), 0777), 0);
         owners(home_.At("disk2/tool/main/1.0.0/f"), third);
       },
       {(sdk_ / "tool" / "main" / "1.0.0" / "f").string() +
            " belongs to uid 65533, neither root nor the installation directory's owner ",
        "nothing was removed"},
       home_.At("disk2"),
       /*installs=*/false},
      {"the installation directory the owner's link into a folder of root's",
       [&] {
         fs::remove_all(sdk_);
         fs::create_directories(root_only);
         ASSERT_EQ(::chmod(root_only.c_str(), 0700), 0);
         fs::create_directory_symlink(root_only, sdk_);
         owners(sdk_, owner);
       },
       {sdk_.string() + " is a symbolic link to " + root_only + ", owned by uid 65534",
        "it leads to a directory of root (uid 0)"},
       root_only},
      {"the tool's home the owner's link into a folder of root's",
       [&] {
         fs::rename(home_.At("orvo"), root_only);
         owners(root_only, 0);
         ASSERT_EQ(::chmod(root_only.c_str(), 0700), 0);
         fs::create_directory_symlink(root_only, home_.At("orvo"));
         owners(home_.At("orvo"), owner);
       },
       {home_.At("orvo").string() + " is a symbolic link to " + root_only + ", owned by uid 65534",
        "it leads to a directory of root (uid 0)"},
       root_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    if (fs::is_symlink(home_.At("orvo"))) fs::remove(home_.At("orvo"));
    fs::remove_all(sdk_, ec);
    fs::remove_all(home_.At("disk2"), ec);
    test_support::RemoveTree(root_only);
    fs::create_directories(sdk_);
    registry_of(sdk_ / "tool" / "main");
    test_support::GiveToUnprivilegedUser(home_.Path().string());
    ASSERT_NO_FATAL_FAILURE(c.plant());
    const auto before = test_support::TreeSnapshot(c.watched.string());
    const std::string registry = fs::is_regular_file(sdk_ / "components.json")
                                     ? home_.ReadFile("orvo/sdk/components.json")
                                     : "";

    RunResult out = Tool({"component", "uninstall", "tool", "1.0.0", "-y"});
    EXPECT_NE(out.exit_code, 0) << out.out << out.err;
    for (const auto& s : c.said) EXPECT_THAT(out.out + out.err, HasSubstr(s));
    EXPECT_EQ(test_support::TreeSnapshot(c.watched.string()), before);
    if (!registry.empty()) {
      EXPECT_EQ(home_.ReadFile("orvo/sdk/components.json"), registry);
    }
    if (!c.installs) continue;
    RunResult in = Tool({"component", "install", "tool", kToolVersion, "-y"});
    EXPECT_NE(in.exit_code, 0) << in.out << in.err;
    for (const auto& s : c.said) EXPECT_THAT(in.out + in.err, HasSubstr(s));
    EXPECT_EQ(test_support::TreeSnapshot(c.watched.string()), before);
  }
  test_support::RemoveTree(outside);
}

// Every removal of a recorded version judges its path by one rule before
// anything else: a channel directory that is a link leading nowhere (the
// disk it was moved to is not there) cannot be walked through, so the SDK's
// uninstall, the component's uninstall and the prune all refuse, naming the
// link and where it leads, and keep the record (none drops it as if the
// version were simply gone).
TEST_F(SharedInstallationTest, EveryRemovalRefusesAChannelLinkLeadingNowhere) {
  struct Case {
    const char* what;
    std::string component, version;
    std::vector<std::string> args;
  } cases[] = {
      {"sdk uninstall", "orvo-sdk", kSdkVersion, {"sdk", "uninstall", kSdkVersion}},
      {"component uninstall",
       "tool",
       kToolVersion,
       {"component", "uninstall", "tool", kToolVersion, "-y"}},
      {"component prune", "tool", kToolVersion, {"component", "prune", "tool", "-y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(sdk_, ec);
    const fs::path channel = sdk_ / c.component / "main";
    fs::create_directories(channel.parent_path());
    fs::create_directory_symlink(home_.At("unplugged/main"), channel);
    json rec = {{"version", c.version},
                {"path", (channel / c.version).string()},
                {"installTime", "2024-01-02T03:04:05Z"},
                {"lastUsed", "0001-01-01T00:00:00Z"}};
    WriteRegistry({{c.component, Channels({{c.version, rec}})}});

    RunResult r = Tool(c.args);
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(channel.string() + " is a symbolic link to " +
                                         home_.At("unplugged/main").string()))
        << r.out << r.err;
    EXPECT_TRUE(Recorded(c.component, c.version)) << r.out << r.err;
    EXPECT_TRUE(fs::is_symlink(channel));
    EXPECT_FALSE(fs::exists(home_.At("unplugged")));
  }
}

// An empty directory at a version's place is taken by the install's claim
// and, when the install fails, put back as it was: empty, with its owner
// and mode.
TEST_F(SharedInstallationTest, AnEmptyPlaceComesBackAsItWasWhenTheInstallFails) {
  fixtures::InstallerOptions failing;
  failing.exit_code = 1;
  server_.AddRelease("TavrinSDK", "main", kSdkVersion,
                     {.bytes = fixtures::SdkInstallerScript(kSdkVersion, failing)});
  const fs::path place = sdk_ / "orvo-sdk" / "main" / kSdkVersion;
  fs::create_directories(place);
  ASSERT_EQ(::chmod(place.c_str(), 0750), 0);
  const uid_t owner = test_support::IsRoot() ? test_support::kUnprivilegedId : ::geteuid();
  if (test_support::IsRoot()) {
    ASSERT_EQ(::chown(place.c_str(), owner, owner), 0);
  }

  RunResult r = Tool({"sdk", "install", kSdkVersion, "--non-interactive"});
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  struct stat st {};
  ASSERT_EQ(::lstat(place.c_str(), &st), 0) << r.out << r.err;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_TRUE(fs::is_empty(place));
  EXPECT_FALSE(
      fs::exists(place.parent_path() / (std::string(".") + kSdkVersion + ".orvo-partial")));
  EXPECT_FALSE(Recorded("orvo-sdk", kSdkVersion));
}

}  // namespace
}  // namespace orvo::testing
