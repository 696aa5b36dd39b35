// What a caller reading the tool's output meets when an installer leaves a
// process running that keeps the installer's streams open (`sleep 600 &`,
// as a daemon would): a pipe to `cat`, a shell's `$(...)` and a Python
// capture each end with the tool, on the server's road and the local-file
// road, while that process still runs; and what the installer prints
// reaches the caller as it prints it, a prompt without its line end too.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e_harness.h"
#include "fake_repo_server.h"
#include "tests/support/processes.h"
#include "tests/support/telemetry_package.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Where the package comes from: the repository server, or a local folder.
enum class PackageRoad { kServer, kLocalFile };

// How the caller reads the tool's output.
struct OutputCapture {
  const char* name;
  std::string program;
  // The binary's path follows these; then the tool's own arguments.
  std::vector<std::string> args;
  bool json = false;     // run with --json
  bool answers = false;  // answers the installer's prompt once it shows
};

class InstallerOutputTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    fifo_ = home_.At("answer.fifo");
    sleeper_ = home_.At("sleeper");
    // The prompt waits for an answer only where the test gives one.
    fixtures::InstallerOptions o;
    o.extra_commands = "printf 'Proceed? '\nif [ -p '" + fifo_.string() +
                       "' ]; then read -r reply < '" + fifo_.string() +
                       "'; echo \"reply: $reply\"; fi\necho 'installer complaint' >&2\nsleep 600 "
                       "&\necho $! > '" +
                       sleeper_.string() + "'";
    script_ = fixtures::SdkInstallerScript("1.2.3", o);
  }
  // An installer that leaves nothing behind, whose SDK program does so when
  // it installs the virtual device.
  void LeaveItToTheDeviceInstall() {
    fixtures::InstallerOptions o;
    o.extra_commands =
        "sed -i '2i if [ \"$1\" = install ]; then printf \"Device ready? \"; sleep 600 "
        "& echo $! > " +
        sleeper_.string() + "; exit 0; fi' \"$dest/bin/orvo\"";
    script_ = fixtures::SdkInstallerScript("1.2.3", o);
    device_ = true;
  }
  void TearDown() override {
    StopSleeper();
    E2ETest::TearDown();
  }

  void UseRoad(PackageRoad road) {
    if (road == PackageRoad::kServer) {
      override_path_ = home_.At("backend.json").string();
      ASSERT_TRUE(server_.WriteBackendOverride(override_path_));
      server_.AddRelease("Telemetry", "main", "0.5.0", {.bytes = test_support::kTelemetryScript});
      server_.AddRelease("TavrinSDK", "main", "1.2.3", {.bytes = script_});
      return;
    }
    override_path_ =
        home_.WriteFile("local-backend.json", R"({"backend":{"type":"localfile","config":{}}})")
            .string();
    home_.WriteFile("pkgs/sdk-1.2.3.sh", script_, 0755);
    home_.WriteFile("orvo/telemetry/telemetry", test_support::kTelemetryScript, 0755);
  }

  std::vector<OutputCapture> Captures() const {
    const std::string python =
        "import subprocess, sys\n"
        "r = subprocess.run(sys.argv[1:], capture_output=True)\n"
        "sys.stdout.buffer.write(r.stdout)\n"
        "sys.stderr.buffer.write(r.stderr)\n"
        "sys.exit(r.returncode)\n";
    return {
        {"| cat", "/bin/sh", {"-c", "\"$0\" \"$@\" | cat"}, false, true},
        {"$(... 2>&1)",
         "/bin/sh",
         {"-c", "out=$(\"$0\" \"$@\" 2>&1); status=$?; printf '%s\\n' \"$out\"; exit $status"}},
        {"Python capture_output", "/usr/bin/python3", {"-c", python}, true},
    };
  }

  RunResult Run(const OutputCapture& c) {
    fs::remove_all(home_.At("orvo/sdk"));
    fs::remove(home_.At("orvo/config.json"));
    fs::remove(sleeper_);
    fs::remove(fifo_);
    const bool answers = c.answers && !device_;
    if (answers) {
      EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    }
    RunOptions o;
    o.args = c.args;
    o.args.push_back(binary_);
    for (const char* a : {"sdk", "install", "1.2.3"}) o.args.push_back(a);
    if (c.json) o.args.push_back("--json");
    o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    o.env["LOCALFILE_PATH"] = home_.At("pkgs").string();
    if (device_) {
      server_.AddRelease("Simulator", "main", "1.2.3", {.bytes = "device package"});
    } else {
      o.env["SKIP_OVD_INSTALL"] = "true";
    }
    // Generous beside the two seconds the tool reads after the installer
    // ends, far short of the background process's life.
    o.timeout = std::chrono::seconds(30);
    std::string seen;
    bool answered = false;
    if (answers) {
      o.on_stdout = [&](std::string_view piece) {
        seen.append(piece);
        if (answered || seen.find("Proceed? ") == std::string::npos) return;
        answered = true;
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "yes\n", 4), 4);
        ::close(fd);
      };
    }
    RunResult r = RunProgram(c.program, o, BaseEnvironment(home_));
    if (answers) {
      r.out = seen;
      EXPECT_TRUE(answered) << "the prompt never reached the caller: " << seen;
      if (!answered) ReleaseReader();
    }
    return r;
  }

  // An installer still waiting for its answer gets end of input instead.
  void ReleaseReader() {
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  pid_t Sleeper() const {
    pid_t pid = 0;
    std::ifstream(sleeper_) >> pid;
    return pid;
  }
  void StopSleeper() {
    if (const pid_t pid = Sleeper(); pid > 0) ::kill(pid, SIGKILL);
  }

  void CheckEveryCapture(PackageRoad road) {
    UseRoad(road);
    for (const OutputCapture& c : Captures()) {
      SCOPED_TRACE(c.name);
      RunResult r = Run(c);
      EXPECT_FALSE(r.timed_out) << "the installer's background process held the caller's capture";
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      const pid_t sleeper = Sleeper();
      EXPECT_GT(sleeper, 0);
      EXPECT_FALSE(watch::ProcessGone(sleeper)) << "the background process was stopped";
      if (device_) {
        // The program's standard output is passed on in human mode only.
        if (!c.json) {
          EXPECT_THAT(r.out, HasSubstr("Device ready? "));
        }
      } else if (c.json) {
        // Standard output stays the one result; the installer's words go
        // to standard error.
        EXPECT_EQ(nlohmann::json::parse(r.out)["status"], "success") << r.out;
        EXPECT_THAT(r.err, HasSubstr("Proceed? "));
        EXPECT_THAT(r.err, HasSubstr("installed 1.2.3"));
      } else {
        EXPECT_THAT(r.out, HasSubstr("installed 1.2.3"));
        EXPECT_THAT(r.out, HasSubstr("Installation complete. Version 1.2.3 has been installed."));
      }
      if (c.answers && !device_) {
        EXPECT_THAT(r.out, HasSubstr("Proceed? reply: yes\n"));
      }
      // The local-file installer's standard error reaches the caller; the
      // server road's is kept for its error message.
      const std::string& all = c.json ? r.err : r.out + r.err;
      if (road == PackageRoad::kLocalFile && !device_) {
        EXPECT_THAT(all, HasSubstr("installer complaint"));
      }
      StopSleeper();
    }
  }

  fixtures::FakeRepoServer server_;
  std::string override_path_;
  std::string script_;
  bool device_ = false;
  fs::path fifo_;
  fs::path sleeper_;
};

TEST_F(InstallerOutputTest, CapturesOfAServerInstallEndWithTheTool) {
  CheckEveryCapture(PackageRoad::kServer);
}

TEST_F(InstallerOutputTest, CapturesOfALocalFileInstallEndWithTheTool) {
  CheckEveryCapture(PackageRoad::kLocalFile);
}

// The virtual device's install runs the SDK's own program, whose output is
// passed on the same way.
TEST_F(InstallerOutputTest, CapturesOfTheVirtualDevicesInstallEndWithTheTool) {
  LeaveItToTheDeviceInstall();
  CheckEveryCapture(PackageRoad::kServer);
}

}  // namespace
}  // namespace orvo::testing
