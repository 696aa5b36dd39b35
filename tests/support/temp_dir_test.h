// A fixture for tests of file operations: a temporary folder of its own
// that is also HOME (TempHome::kRootIsHome, so what lands in it can be
// counted), under umask 022 so that created modes come out as the tests
// expect; both put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "tests/support/temp_home.h"

namespace orvo::test_support {

class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(std::string label) : label_(std::move(label)) {}
  void SetUp() override {
    temp_ = std::make_unique<TempHome>(label_, TempHome::kRootIsHome);
    dir_ = temp_->Root();
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    temp_.reset();
  }
  // A path below the folder.
  std::string P(std::string_view rel) const { return base::JoinPath(dir_, rel); }

  std::string label_;
  std::unique_ptr<TempHome> temp_;
  std::string dir_;
  mode_t old_umask_ = 022;
};

}  // namespace orvo::test_support
