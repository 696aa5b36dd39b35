// Test helpers shared by the telemetry tests: a temporary home, a real
// stand-in for the telemetry service executable (a shell script) and a reader
// of the metrics files it is handed.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "telemetryclient/common/generated/record.h"
#include "telemetryclient/errorhandler/errorhandler.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"

namespace orvo::test_support {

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

// The bytes of one base64 text (the padding's zero bytes, which
// EVP_DecodeBlock keeps, cut off).
inline std::string DecodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  if (n < 0) return "";
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Every record of the metrics files in `metrics_dir`: one base64 line per
// record, file by file.
inline std::vector<::generated::TelemetryRecord> ReadRecords(const std::string& metrics_dir) {
  std::vector<::generated::TelemetryRecord> out;
  if (!Exists(metrics_dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(metrics_dir)) {
    for (const auto& line : Lines(ReadText(e.path()))) {
      ::generated::TelemetryRecord r;
      EXPECT_TRUE(r.ParseFromString(DecodeBase64(line)));
      out.push_back(r);
    }
  }
  return out;
}

// A temporary home (TMPDIR inside it) for one test; PATH is pointed at an
// empty bin folder inside it so that no real program answers the SDK-version
// probe. The background tasks a case starts (the service launch) are waited
// for before the home is removed and the fixture's seams are put back.
class TelemetryHomeTest : public TempHomeTest {
 protected:
  TelemetryHomeTest() : TempHomeTest("telemetry-test") {}
  void SetUp() override {
    TempHomeTest::SetUp();
    tasks_.emplace();
    bin_ = root_ + "/bin";
    std::filesystem::create_directories(bin_);
    env_.Set("PATH", bin_ + ":/usr/bin:/bin");
    env_.Set("TAVRIN_SDK_PATH", std::nullopt);
  }
  void TearDown() override {
    tasks_.reset();
    TempHomeTest::TearDown();
  }
  std::string TelemetryDir() const { return home_ + "/orvo/telemetry"; }

  std::string bin_;
  std::optional<telemetryclient::errorhandler::ScopedJoinedTasksForTesting> tasks_;
};

}  // namespace orvo::test_support
