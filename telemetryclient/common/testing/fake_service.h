// Test helpers shared by the telemetry tests: a temporary HOME and a real
// stand-in for the telemetry service executable (a shell script).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace telemetryclient::testing {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Waits (bounded, generously) for a condition that another process makes
// true; returns whether it became true.
template <class F>
bool WaitFor(F&& condition, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

struct FakeServiceOptions {
  std::string version = "1.0.0";  // printed on standard error for -version
  // -getOptIn: "true", "false", or a literal answer; "@old" = an old service
  // that rejects the flag; "@fail" = nothing printed, exit 1; "@hang".
  std::string opt_in = "true";
  int shutdown_status = 0;
};

// The service executable: records each command line in calls.log beside
// itself, answers -version on standard error and -getOptIn on standard
// output, and for the start line writes its process id into lockfile.
inline std::string FakeServiceScript(const FakeServiceOptions& o) {
  std::string answer;
  if (o.opt_in == "@old") {
    answer =
        "echo 'flag provided but not defined: -getOptIn' >&2; echo 'Usage of telemetry:' >&2; exit "
        "2";
  } else if (o.opt_in == "@fail") {
    answer = "exit 1";
  } else if (o.opt_in == "@hang") {
    answer = "exec sleep 30";
  } else {
    answer = "printf '%s\\n' '" + o.opt_in + "'; exit 0";
  }
  return "#!/bin/sh\n"
         "dir=$(dirname \"$0\")\n"
         "printf '%s\\n' \"$*\" >> \"$dir/calls.log\"\n"
         "case \" $* \" in\n"
         "  *' -version '*) echo 'some banner'; printf '%s\\n' '" +
         o.version +
         "' >&2; exit 0 ;;\n"
         "  *' -getOptIn '*) " +
         answer +
         " ;;\n"
         "  *' -shutdown '*) exit " +
         std::to_string(o.shutdown_status) +
         " ;;\n"
         "  *' -optIn='*) exit 0 ;;\n"
         "  *' -sendLogsToFile '*) printf '%s' $$ > \"$dir/lockfile\"; "
         "printf '%s\\n' \"$*\" > \"$dir/started.args\"; exit 0 ;;\n"
         "esac\n"
         "exit 3\n";
}

inline void WriteFakeService(const std::string& path, const FakeServiceOptions& o = {}) {
  WriteText(path, FakeServiceScript(o), 0755);
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A temporary directory used as HOME (and TMPDIR) for one test; PATH is
// pointed at an empty bin folder inside it so that no real program answers
// the SDK-version probe.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/telemetry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    bin_ = root_ + "/bin";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(root_ + "/tmp");
    Save("HOME");
    Save("TMPDIR");
    Save("PATH");
    Save("TAVRIN_SDK_PATH");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    std::string path = bin_ + ":/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("TAVRIN_SDK_PATH");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value.second) {
        ::setenv(name.c_str(), value.first.c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string TelemetryDir() const { return home_ + "/orvo/telemetry"; }

  std::string root_, home_, bin_;

 private:
  void Save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.push_back({name, {v ? v : "", v != nullptr}});
  }
  std::vector<std::pair<std::string, std::pair<std::string, bool>>> saved_;
};

}  // namespace telemetryclient::testing
