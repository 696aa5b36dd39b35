// The download bars on a terminal of the test's own, through the built
// binary against the fake repository server: the lines of `sdk install` and
// `component install` fit the terminal's width at every drawing, a terminal
// without cursor control (TERM=dumb) gets whole lines, and nothing is drawn
// in JSON mode or on a CI runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "component_e2e.h"
#include "pty_session.h"
#include "tests/support/telemetry_package.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Columns a text takes: one per character.
size_t Columns(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// The runs of text between carriage returns, line feeds and escape
// sequences, as the terminal received them: what each drawing wrote.
std::vector<std::string> Drawings(const std::string& output) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (c == '\x1b') {
      // CSI: parameters up to the final byte.
      if (i + 1 < output.size() && output[i + 1] == '[') {
        i += 2;
        while (i < output.size() && !(output[i] >= 0x40 && output[i] <= 0x7e)) ++i;
      }
      out.emplace_back();
    } else if (c == '\r' || c == '\n') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

// The drawings of a bar: those that show a percentage.
std::vector<std::string> BarDrawings(const std::string& output) {
  std::vector<std::string> out;
  for (auto& d : Drawings(output)) {
    if (d.find('%') != std::string::npos) out.push_back(std::move(d));
  }
  return out;
}

class DownloadProgressTest : public ComponentE2ETest {
 protected:
  void SetUp() override {
    ComponentE2ETest::SetUp();
    server_.AddRelease("Telemetry", "main", "0.5.0", {.bytes = test_support::kTelemetryScript});
    // Big enough to arrive in many blocks, so the bar is redrawn many times.
    fixtures::InstallerOptions big;
    big.extra_commands = "# " + std::string(2 << 20, 'x');
    server_.AddRelease("TavrinSDK", "main", "1.2.3",
                       {.bytes = fixtures::SdkInstallerScript("1.2.3", big)});
    server_.AddRelease("app", "main", "1.0.0", {.bytes = AppPackage()});
    server_.AddCatalogComponent({.package = "app", .description = "the app"});
    WriteConfig(json::object());
  }

  // A gzip tar archive with app-1.0.0/bin/app and 2 MiB that do not
  // compress.
  std::string AppPackage() {
    std::mt19937 random(47);
    std::string noise(2 << 20, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    const std::string out = home_.At("app.tar.gz").string();
    std::string error;
    EXPECT_TRUE(fixtures::MakeTarGz(
        out, {{"app-1.0.0/bin/app", "#!/bin/sh\necho app\n"}, {"app-1.0.0/share/data", noise}},
        &error))
        << error;
    std::string bytes = home_.ReadFile("app.tar.gz");
    fs::remove(out);
    return bytes;
  }

  std::map<std::string, std::string> Environment(const std::string& term = "xterm") {
    auto env = BaseEnvironment(home_);
    env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    env["ORVO_API_URL"] = server_.BaseURL();
    env["SKIP_OVD_INSTALL"] = "true";
    env["TERM"] = term;
    return env;
  }

  // Runs the binary on a terminal `columns` wide until it ends.
  std::unique_ptr<PtySession> RunOnTerminal(const std::vector<std::string>& args, int columns,
                                            const std::map<std::string, std::string>& env) {
    auto s = PtySession::StartProgram(binary_, args, env, home_.Path().string(), "", 24,
                                      static_cast<unsigned short>(columns));
    PtyExit exit = s->Wait();
    EXPECT_EQ(exit.exit_code, 0) << s->Output();
    return s;
  }
};

struct Road {
  std::vector<std::string> args;
  std::string label;  // the bar's label, in full
};

const Road kRoads[] = {
    {{"sdk", "install", "1.2.3"}, "Downloading Orvo SDK (main@1.2.3)"},
    {{"component", "install", "app", "1.0.0", "-y"}, "Downloading app (main@1.0.0)"},
};

// Every drawing of each bar stays one column short of the terminal's width,
// so no line wraps; the finished bar stands on a line of its own, and no
// piece of a wrapped one is left on the screen.
TEST_F(DownloadProgressTest, TheBarFitsTheTerminal) {
  for (const Road& road : kRoads) {
    for (int columns : {80, 60, 40}) {
      SCOPED_TRACE(road.label + " at " + std::to_string(columns) + " columns");
      fs::remove_all(sdk_);
      WriteConfig(json::object());
      auto s = RunOnTerminal(road.args, columns, Environment());
      const auto drawings = BarDrawings(s->Output());
      EXPECT_GT(drawings.size(), 2u) << s->Output();
      for (const auto& d : drawings) EXPECT_LT(Columns(d), static_cast<size_t>(columns)) << d;
      const auto lines = s->Screen().Lines();
      std::vector<std::string> bars;
      for (const auto& line : lines) {
        if (line.find('%') != std::string::npos || line.find("ETA") != std::string::npos)
          bars.push_back(line);
      }
      EXPECT_EQ(bars.size(), 1u) << s->Screen().Text();
      if (bars.size() != 1) continue;
      EXPECT_THAT(bars[0], HasSubstr("] 100.0%"));
      EXPECT_EQ(bars[0].rfind("Downloading ", 0), 0u) << bars[0];
      if (columns == 80) {
        EXPECT_EQ(bars[0].rfind(road.label + ": [", 0), 0u) << bars[0];
      }
    }
  }
}

// Without cursor control the bar is whole lines: no carriage return of its
// own and no escape sequence, one line for the start and one per tenth
// reached, the last at 100 %.
TEST_F(DownloadProgressTest, ADumbTerminalGetsOneLinePerTenth) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.label);
    fs::remove_all(sdk_);
    WriteConfig(json::object());
    auto s = RunOnTerminal(road.args, 80, Environment("dumb"));
    const std::string& out = s->Output();
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    for (size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) {
      // The terminal turns each line feed into "\r\n".
      EXPECT_EQ(out.substr(at, 2), "\r\n") << out;
    }
    std::vector<int> tenths;
    for (const auto& d : BarDrawings(out)) {
      EXPECT_EQ(d.rfind(road.label + ": [", 0), 0u) << d;
      const size_t close = d.find("] ");
      EXPECT_NE(close, std::string::npos) << d;
      if (close == std::string::npos) continue;
      tenths.push_back(static_cast<int>(std::stod(d.substr(close + 2)) / 10));
    }
    EXPECT_GE(tenths.size(), 2u) << out;
    if (tenths.empty()) continue;
    EXPECT_LE(tenths.size(), 11u) << out;
    EXPECT_TRUE(std::is_sorted(tenths.begin(), tenths.end()) &&
                std::adjacent_find(tenths.begin(), tenths.end()) == tenths.end())
        << out;
    EXPECT_EQ(tenths.back(), 10) << out;
  }
}

// A bar is for a person at a terminal: in JSON mode and on a CI runner
// nothing is drawn, at a terminal too.
TEST_F(DownloadProgressTest, NoBarInJsonModeOrOnCI) {
  for (const Road& road : kRoads) {
    for (const bool json_mode : {true, false}) {
      SCOPED_TRACE(road.label + (json_mode ? " --json" : " CI=true"));
      fs::remove_all(sdk_);
      WriteConfig(json::object());
      auto args = road.args;
      auto env = Environment();
      if (json_mode) {
        args.push_back("--json");
      } else {
        env["CI"] = "true";
      }
      auto s = RunOnTerminal(args, 80, env);
      EXPECT_THAT(s->Output(), Not(HasSubstr(road.label + ": ["))) << s->Output();
    }
  }
}

}  // namespace
}  // namespace orvo::testing
