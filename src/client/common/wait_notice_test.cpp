#include "client/common/wait_notice.h"

#include <gtest/gtest.h>

#include "client/common/progress_bar.h"
#include "logging/logger.h"
#include "tests/support/capture.h"
#include "tests/support/env_guard.h"

namespace orvo::client::common {
namespace {

// The line goes where a progress bar would be drawn, and nowhere else: each
// case with a text of its own, since a text is shown once per run.
TEST(WaitNoticeLineTest, ShownOnlyWhereAProgressBarWouldBe) {
  struct Case {
    const char* name;
    bool terminal;
    bool json;
    const char* env;  // set to "true"; null for none
    bool shown;
  } cases[] = {
      {"a terminal", true, false, nullptr, true},
      {"standard output no terminal", false, false, nullptr, false},
      {"--json", true, true, nullptr, false},
      {"CI", true, false, "CI", false},
      {"GITHUB_ACTIONS", true, false, "GITHUB_ACTIONS", false},
      {"NONINTERACTIVE", true, false, "NONINTERACTIVE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::EnvGuard env;
    for (const char* v : {"CI", "GITHUB_ACTIONS", "NONINTERACTIVE"}) env.Set(v, std::nullopt);
    if (c.env) env.Set(c.env, "true");
    logging::Initialize(c.json, false);
    Terminal terminal = RealTerminal();
    terminal.is_terminal = [&] { return c.terminal; };
    ScopedTerminalForTesting fake(terminal);
    const std::string text = std::string("Waiting for ") + c.name + "...";

    test_support::CaptureFD out(1);
    ShowWaitNotice(text, false);
    const std::string written = out.Finish();
    EXPECT_EQ(written, c.shown ? text + "\n" : "");
  }
  logging::InitializeDefaults();
}

TEST(WaitNoticeLineTest, EachTextOnceAndADownloadsBarLineEndedFirst) {
  logging::InitializeDefaults();
  test_support::EnvGuard env;
  for (const char* v : {"CI", "GITHUB_ACTIONS", "NONINTERACTIVE"}) env.Set(v, std::nullopt);
  Terminal terminal = RealTerminal();
  terminal.is_terminal = [] { return true; };
  ScopedTerminalForTesting fake(terminal);

  env.Set("TERM", "xterm");
  test_support::CaptureFD out(1);
  ShowWaitNotice("Waiting for a.example:1 to answer...", false);
  ShowWaitNotice("Waiting for a.example:1 to answer...", false);
  ShowWaitNotice("Waiting for more data from a.example:1...", true);
  ShowWaitNotice("Waiting for more data from a.example:1...", true);
  // A dumb terminal's bar writes whole lines: no line to end.
  env.Set("TERM", "dumb");
  ShowWaitNotice("Waiting for more data from b.example:1...", true);
  EXPECT_EQ(out.Finish(),
            "Waiting for a.example:1 to answer...\n"
            "\nWaiting for more data from a.example:1...\n"
            "Waiting for more data from b.example:1...\n");
}

}  // namespace
}  // namespace orvo::client::common
