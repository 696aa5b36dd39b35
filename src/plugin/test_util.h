// Test fixture for code over installed components: a temporary HOME with a
// fresh configuration manager, a working directory of its own (the
// requirements file is searched from there upward), and helpers that record
// components, write manifests and write executable scripts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/config_manager.h"
#include "config/test_home.h"
#include "models/component.h"

namespace orvo::plugin::testing {

using config::testing::ReadText;
using config::testing::WriteText;

class ComponentsTest : public config::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    char buf[4096];
    old_cwd_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    work_ = root_ + "/work";
    std::filesystem::create_directories(work_);
    ASSERT_EQ(::chdir(work_.c_str()), 0);
    cm_ = std::shared_ptr<config::ConfigManager>(config::NewDefaultConfigManager());
  }
  void TearDown() override {
    (void)::chdir(old_cwd_.c_str());
    TempHomeTest::TearDown();
  }

  static models::Component Key(const std::string& name) {
    models::Component c;
    c.name = name;
    c.public_directory_name = name;
    c.public_display_name = name;
    return c;
  }

  // Records `name` at main@`version` in an install directory of its own and
  // makes that the active version. Returns the directory.
  std::string Install(const std::string& name, const std::string& version = "1.0.0",
                      bool make_active = true) {
    std::string dir = root_ + "/installs/" + name + "/" + version;
    std::filesystem::create_directories(dir);
    EXPECT_EQ(cm_->MarkComponentVersionInstalled(Key(name), "main@" + version, dir), nullptr);
    if (make_active) {
      EXPECT_EQ(cm_->SetComponentVersion(name, "main", version), nullptr);
    }
    return dir;
  }

  static void WriteManifest(const std::string& dir, const std::string& json) {
    WriteText(dir + "/orvo-component-manifest.json", json);
  }

  static void WriteScript(const std::string& path, const std::string& body) {
    WriteText(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }

  std::string old_cwd_;
  std::string work_;
  std::shared_ptr<config::ConfigManager> cm_;
};

}  // namespace orvo::plugin::testing
