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
#include "models/component.h"
#include "tests/support/temp_home.h"

namespace orvo::test_support {

class ComponentsTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    work_ = root_ + "/work";
    std::filesystem::create_directories(work_);
    ChangeDir(work_);
    cm_ = std::shared_ptr<config::ConfigManager>(config::NewDefaultConfigManager());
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

  std::string work_;
  std::shared_ptr<config::ConfigManager> cm_;
};

}  // namespace orvo::test_support
