/*
 * Redirects the tool to a throwaway folder through the environment and working folder, which
 * belong to the whole process, so tests in one process must not use separate homes at once.
 */
#include "tests/support/temp_home.h"

#include <unistd.h>

#include <filesystem>

namespace orvo::test_support {

TempHome::TempHome(const std::string& label, Layout layout) {
  root_ = MakeTempDir(label);
  home_ = layout == kRootIsHome ? root_ : root_ + "/home";
  env_.UnsetPrefix("ORVO_");
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "DEBUG", "CI", "GITHUB_ACTIONS", "NONINTERACTIVE"}) {
    env_.Set(name, std::nullopt);
  }
  env_.Set("HOME", home_);
  if (layout == kHomeInside) {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(root_ + "/tmp");
    env_.Set("TMPDIR", root_ + "/tmp");
  }
}

TempHome::~TempHome() {
  // Leaves the folder before removing it; env_ restores the variables afterwards, when members are
  // destroyed.
  if (!old_cwd_.empty()) (void)::chdir(old_cwd_.c_str());
  RemoveTree(root_);
}

void TempHome::ChangeDir(const std::string& dir) {
  // Only the first call saves the folder to return to, so later changes do not overwrite it.
  if (old_cwd_.empty()) {
    char buf[4096];
    old_cwd_ = ::getcwd(buf, sizeof buf) ? buf : "/";
  }
  ASSERT_EQ(::chdir(dir.c_str()), 0) << dir;
}

void TempHomeTest::SetUp() {
  temp_ = std::make_unique<TempHome>(label_);
  root_ = temp_->Root();
  home_ = temp_->Home();
}

void TempHomeTest::TearDown() { temp_.reset(); }

}  // namespace orvo::test_support
