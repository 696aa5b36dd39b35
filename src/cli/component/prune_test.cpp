/*
 * Checks how ages are parsed and worded and how folders are measured. The two duration tests
 * compare plain inputs with results, while the size test builds a real tree on disk and deletes it
 * at the end. They share no state, so they can run in any order.
 */
#include "cli/component/prune.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fileops/filesystem.h"

namespace orvo::cli::component {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

TEST(PruneDuration, AcceptsDaysWeeksAndStandardDurations) {
  struct Case {
    const char* text;
    // Fractions count exactly: 1.5w is 10.5 days, so 24 * 10 + 12 = 252 hours.
    nanoseconds want;
  } cases[] = {
      {"30d", hours(24 * 30)}, {"2w", hours(24 * 14)}, {"1.5w", hours(24 * 10 + 12)},
      {" 7d ", hours(24 * 7)}, {"30m", minutes(30)},   {"1h30m", minutes(90)},
      {"0s", nanoseconds(0)},  {"-3h", hours(-3)},     {"0", nanoseconds(0)},
      {"0.5d", hours(12)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << errors::Text(got.error());
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // "0d" fails although "0s" and "0" pass, since the d and w forms need a positive number; 1e400
  // is beyond a double's range.
  for (const char* bad : {"", "d", "0d", "1e400d", "3x", "h", "1..2h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

TEST(PruneDuration, HumanDurations) {
  EXPECT_EQ(HumanDuration(hours(24 * 400)), "1y");
  EXPECT_EQ(HumanDuration(hours(24 * 90)), "3mo");
  EXPECT_EQ(HumanDuration(hours(24 * 29)), "29d");
  EXPECT_EQ(HumanDuration(hours(5)), "5h");
  EXPECT_EQ(HumanDuration(minutes(20)), "< 1h");
  EXPECT_EQ(HumanDuration(hours(-5)), "< 1h");
}

TEST(PruneDirSize, CountsFilesAndLinksWithoutFollowingThem) {
  namespace fs = std::filesystem;
  // A folder of this run's own: test programs of other build trees run at
  // the same time on one machine.
  std::string made = (fs::path(::testing::TempDir()) / "prune_dir_size.XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside `made` itself, so `root` may be taken from it only
  // afterwards.
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const fs::path root = made;
  fs::create_directories(root / "tree" / "sub");
  fs::create_directories(root / "big");
  auto write = [](const fs::path& p, size_t n) {
    ASSERT_FALSE(fileops::WriteFile(p.string(), std::string(n, 'x'), 0644));
  };
  write(root / "tree" / "a", 10);
  write(root / "tree" / "sub" / "b", 5);
  write(root / "big" / "c", 1000);
  fs::create_directory_symlink(root / "big", root / "tree" / "link");
  // A link's own size is the length of its target path, so the 1000 bytes behind it must not show
  // up: the tree counts 10 + 5 + link.
  const int64_t link = static_cast<int64_t>((root / "big").string().size());
  EXPECT_EQ(DirSize((root / "tree").string()), 15 + link);
  EXPECT_EQ(DirSize((root / "tree" / "link").string()), link);
  EXPECT_EQ(DirSize((root / "missing").string()), 0);
  EXPECT_EQ(DirSize(""), 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace orvo::cli::component
