#include "fileops/state_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir_test.h"
#include "tests/support/unprivileged.h"

namespace orvo::fileops {
namespace {

using test_support::kUnprivilegedId;
using ::testing::HasSubstr;

class StateDirTest : public test_support::TempDirTest {
 protected:
  StateDirTest() : TempDirTest("orvo-state-dir") {}

  uid_t OwnerOf(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
  }
  static void Give(const std::string& path, uid_t uid = kUnprivilegedId) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  }
};

// What a log is appended to: only a regular file of this user's with one
// name, made private when missing. A link, a FIFO, a second name of a file
// or another user's file is never written (and a FIFO never holds the open
// up); what it leads to stays as it was.
TEST_F(StateDirTest, AnAppendedFileIsOnlyARegularFileOfThisUsersWithOneName) {
  const std::string name = "tpx_http_20240101_000000.log";
  const std::string at = P("logs/" + name), target = P("target");
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string refused;  // empty: written
    bool needs_root = false;
  } cases[] = {
      {"nothing there", [] {}, ""},
      {"a file of this user's", [&] { test_support::WriteText(at, "old\n", 0600); }, ""},
      {"a link to a file", [&] { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); },
       "too many levels of symbolic links"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "no such device or address"},
      {"a second name of a file", [&] { ASSERT_EQ(::link(target.c_str(), at.c_str()), 0); },
       at + " has 2 links: another name leads to it"},
      {"another user's file", [&] { test_support::WriteText(at, "theirs\n", 0666), Give(at); },
       at + " belongs to", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !test_support::IsRoot()) continue;
    test_support::RemoveTree(P("logs"));
    test_support::WriteText(target, "the target\n");
    ASSERT_EQ(MkdirAll(P("logs"), 0755), nullptr);
    c.plant();
    auto dir = OpenStateDir(P("logs"), /*create=*/false);
    ASSERT_TRUE(dir) << errors::Text(dir.error());
    auto f = OpenOwnAppendFile(*dir, name, 0600);
    EXPECT_EQ(test_support::ReadText(target), "the target\n");
    if (!c.refused.empty()) {
      ASSERT_FALSE(f);
      EXPECT_THAT(errors::Text(f.error()), HasSubstr(c.refused));
      continue;
    }
    ASSERT_TRUE(f) << errors::Text(f.error());
    EXPECT_EQ(f->Write("line\n"), nullptr);
    EXPECT_THAT(test_support::ReadText(at), ::testing::EndsWith("line\n"));
    EXPECT_EQ(test_support::ModeOf(at) & 0777, 0600u);
  }
}

// Root working in a home another user owns gives that user the folders and
// state files it makes there, by descriptor: the tool home, its logs, a new
// state file and its lock. What stood there already keeps its owner, the
// telemetry folder (whose program root runs) stays root's, and in a home of
// root's nothing is given.
TEST_F(StateDirTest, RootGivesWhatItMakesForTheToolsStateInAnotherUsersHome) {
  if (!test_support::IsRoot()) GTEST_SKIP() << "giving files to another user takes root";
  Give(dir_);
  auto logs = OpenToolHomeFolder(dir_, "logs", /*create=*/true);
  ASSERT_TRUE(logs) << errors::Text(logs.error());
  ASSERT_TRUE(logs->give);
  EXPECT_EQ(logs->give->uid, kUnprivilegedId);
  EXPECT_EQ(OwnerOf(P("orvo")), kUnprivilegedId);
  EXPECT_EQ(OwnerOf(P("orvo/logs")), kUnprivilegedId);
  ASSERT_EQ(ReplaceStateFileAt(P("orvo/config.json"), "{}", 0600), nullptr);
  EXPECT_EQ(OwnerOf(P("orvo/config.json")), kUnprivilegedId);
  auto telemetry =
      OpenToolHomeFolder(dir_, "telemetry", /*create=*/true, GiveFolders::kToolHomeOnly);
  ASSERT_TRUE(telemetry) << errors::Text(telemetry.error());
  EXPECT_EQ(OwnerOf(P("orvo/telemetry")), 0u);

  // A tool home root made before (an earlier build's) stays root's.
  test_support::RemoveTree(P("orvo"));
  ASSERT_EQ(::mkdir(P("orvo").c_str(), 0755), 0);
  ASSERT_TRUE(OpenToolHomeFolder(dir_, "logs", /*create=*/true));
  EXPECT_EQ(OwnerOf(P("orvo")), 0u);
  EXPECT_EQ(OwnerOf(P("orvo/logs")), kUnprivilegedId);

  // Root's own home.
  test_support::RemoveTree(P("orvo"));
  Give(dir_, 0);
  auto own = OpenToolHomeFolder(dir_, "logs", /*create=*/true);
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->give);
  EXPECT_EQ(OwnerOf(P("orvo/logs")), 0u);
}

// A link on the way from a home another user owns, and one at a state
// file's name, counts as that user's: it leads only to a directory of
// theirs that nobody else may write to. The tool home's logs follow no
// link at all.
TEST_F(StateDirTest, AnotherUsersLinkOnTheWayLeadsOnlyToADirectoryOfTheirs) {
  if (!test_support::IsRoot()) GTEST_SKIP() << "another user's home takes root";
  Give(dir_);
  ASSERT_EQ(MkdirAll(P("elsewhere"), 0755), nullptr);
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("orvo").c_str()), 0);
  Give(P("orvo"));

  auto refused = OpenStateDir(P("orvo"), /*create=*/true);
  ASSERT_FALSE(refused);
  EXPECT_THAT(errors::Text(refused.error()),
              HasSubstr(P("orvo") + " is a symbolic link to " + P("elsewhere") +
                        ", owned by uid 65534: it counts as " + OwnerText(kUnprivilegedId) +
                        "'s (it is theirs), and such a link is followed only to a directory of "
                        "theirs that nobody else may write to; it leads to a directory of root"));
  Give(P("elsewhere"));
  ASSERT_EQ(::chmod(P("elsewhere").c_str(), 0777), 0);
  EXPECT_FALSE(OpenStateDir(P("orvo"), /*create=*/true));
  ASSERT_EQ(::chmod(P("elsewhere").c_str(), 0755), 0);
  auto followed = OpenStateDir(P("orvo"), /*create=*/true);
  ASSERT_TRUE(followed) << errors::Text(followed.error());

  ASSERT_EQ(MkdirAll(P("root-dir"), 0755), nullptr);
  ASSERT_EQ(::symlink(P("root-dir").c_str(), P("elsewhere/logs").c_str()), 0);
  auto logs = OpenToolHomeFolder(dir_, "logs", /*create=*/true);
  ASSERT_FALSE(logs);
  EXPECT_THAT(errors::Text(logs.error()), HasSubstr("no link is followed there"));

  // A state file kept elsewhere through a link of theirs.
  ASSERT_EQ(MkdirAll(P("dot"), 0755), nullptr);
  ASSERT_EQ(::symlink(P("dot/config.json").c_str(), P("elsewhere/config.json").c_str()), 0);
  Give(P("elsewhere/config.json"));
  Err e = ReplaceStateFileAt(P("orvo/config.json"), "{}", 0600);
  EXPECT_THAT(errors::Text(e), HasSubstr("it leads to a directory of root"));
  EXPECT_FALSE(test_support::Exists(P("dot/config.json")));
  Give(P("dot"));
  ASSERT_EQ(ReplaceStateFileAt(P("orvo/config.json"), "{}", 0600), nullptr);
  EXPECT_EQ(test_support::ReadText(P("dot/config.json")), "{}");
  EXPECT_EQ(OwnerOf(P("dot/config.json")), kUnprivilegedId);
  struct stat st {};
  EXPECT_EQ(::lstat(P("orvo/config.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace orvo::fileops
