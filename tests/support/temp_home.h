// A temporary home for tests that read or write the tool's files: never the
// real home directory, and nothing left behind for the next test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/env_guard.h"
#include "tests/support/files.h"

namespace orvo::test_support {

// Makes a temporary folder `root` with `home` and `tmp` inside; HOME points
// at `home`, TMPDIR at `tmp`, and every ORVO_* variable, the XDG base folders
// and the switches that change how the tool talks (DEBUG, CI,
// GITHUB_ACTIONS, NONINTERACTIVE) are unset. On destruction the environment
// and the working folder are put back and the folder is removed.
// With kRootIsHome, HOME is the folder itself, left empty, and TMPDIR stays
// (for tests that count what lands in the folder).
class TempHome {
 public:
  enum Layout { kHomeInside, kRootIsHome };
  explicit TempHome(const std::string& label = "orvo-test", Layout layout = kHomeInside);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Root() const { return root_; }
  const std::string& Home() const { return home_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  EnvGuard& Env() { return env_; }
  // Makes `dir` the working folder until destruction.
  void ChangeDir(const std::string& dir);

 private:
  EnvGuard env_;
  std::string root_, home_, old_cwd_;
};

// A fresh TempHome for every test, with the tool's paths at hand.
class TempHomeTest : public ::testing::Test {
 protected:
  explicit TempHomeTest(std::string label = "orvo-test") : label_(std::move(label)) {}
  void SetUp() override;
  void TearDown() override;

  std::string OvmDir() const { return home_ + "/orvo"; }
  std::string ConfigPath() const { return OvmDir() + "/config.json"; }
  std::string SDKDir() const { return OvmDir() + "/sdk"; }
  std::string ComponentsPath() const { return SDKDir() + "/components.json"; }
  void ChangeDir(const std::string& dir) { temp_->ChangeDir(dir); }

  std::string label_;
  EnvGuard env_;
  std::unique_ptr<TempHome> temp_;
  std::string root_;
  std::string home_;
};

}  // namespace orvo::test_support
