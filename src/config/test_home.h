// Test fixture pieces: a temporary HOME with the tool's variables cleared,
// and small file helpers. Never touches the real home directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvo::config::testing {

// Sets (or, with nullopt, unsets) environment variables and restores the
// previous values on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    // Undone last first, so a name set twice ends at its first value: with HOME at /a, then set to
    // /b and /c, the saved values are /a and /b, and restoring /b before /a leaves /a.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = ::getenv(name.c_str());
    // The old value is copied before setenv or unsetenv runs, since either may invalidate the
    // pointer getenv gave. A variable that was not set is saved as nullopt and unset again later.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvo-state-test-XXXXXX").string();
  char* dir = ::mkdtemp(tmpl.data());
  EXPECT_NE(dir, nullptr);
  // mkdtemp writes the final name over the X's in place, so the template is now the directory's
  // path.
  return tmpl;
}

inline std::string ReadText(const std::string& path) {
  // A file that cannot be opened reads as an empty text, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits and keeps the permissions: 0100600 gives 0600. A link is followed,
  // and 0 also stands for a failed look-up.
  return st.st_mode & 07777;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link exists here.
  return ::lstat(path.c_str(), &st) == 0;
}

// A fresh HOME for every test, with the tool's own variables unset.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir();
    home_ = root_ + "/home";
    std::filesystem::create_directories(home_);
    env_.Set("HOME", home_);
    for (const char* name : {"ORVO_CONFIG_FILE", "ORVO_PROFILES_DIR", "ORVO_CREDENTIALS_DIR",
                             "ORVO_BACKEND_CONFIG_OVERRIDE_PATH", "DEBUG"}) {
      env_.Set(name, std::nullopt);
    }
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing; the environment comes back
    // later, when env_ is destroyed with the fixture.
    std::filesystem::remove_all(root_, ec);
  }
  std::string OvmDir() const { return home_ + "/orvo"; }
  std::string ConfigPath() const { return OvmDir() + "/config.json"; }
  std::string SDKDir() const { return OvmDir() + "/sdk"; }
  std::string ComponentsPath() const { return SDKDir() + "/components.json"; }

  std::string root_;
  std::string home_;
  ScopedEnv env_;
};

}  // namespace orvo::config::testing
