// The selection list on a real pseudo-terminal: the child runs Select with
// the pty as its controlling terminal; the test types keys on the master side
// and reads the screen and the terminal settings back.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "framework/prompt/select.h"
#include "pty_session.h"

namespace orvo::framework::prompt {
namespace {

using orvo::testing::PtySession;
using orvo::testing::VirtualScreen;

const std::vector<std::string> kItems{"Acme", "Beta", "Gamma"};

// The settings a fresh terminal starts with, which the prompt must give back.
struct termios FreshSettings() {
  int m = -1, s = -1;
  struct termios t {};
  if (::openpty(&m, &s, nullptr, nullptr, nullptr) == 0) {
    ::tcgetattr(m, &t);
    ::close(m);
    ::close(s);
  }
  return t;
}

bool IsRaw(const struct termios& t) { return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0; }

void ExpectRestored(const struct termios& t) {
  struct termios fresh = FreshSettings();
  EXPECT_EQ(t.c_lflag, fresh.c_lflag);
  EXPECT_EQ(t.c_iflag, fresh.c_iflag);
  EXPECT_EQ(t.c_oflag, fresh.c_oflag);
  EXPECT_EQ(t.c_cflag, fresh.c_cflag);
}

// Runs Select in the child; prints the outcome on a line of its own after
// the terminal is back in its normal mode.
int SelectAndReport() {
  auto chosen = Select("Select a vendor:", kItems);
  std::string line = chosen ? "chosen " + std::to_string(*chosen) + "\n"
                            : "failed: " + chosen.error()->Message() + "\n";
  // The parent test reads this line; a missing one fails it there.
  (void)base::WriteAll(1, line);
  return chosen ? *chosen : 100;
}

std::unique_ptr<PtySession> StartDrawn(const std::function<int()>& body = SelectAndReport) {
  auto s = PtySession::StartFunction(body);
  EXPECT_TRUE(s->WaitFor([](const VirtualScreen& v) { return v.Lines().size() >= 4; }))
      << s->Output();
  return s;
}

TEST(SelectOnTerminalTest, ArrowsEnterAndTheScreenAfterwards) {
  auto s = StartDrawn();
  EXPECT_TRUE(IsRaw(s->Settings()));
  EXPECT_FALSE(s->Screen().CursorVisible());
  EXPECT_EQ(s->Screen().Lines(),
            (std::vector<std::string>{"Select a vendor:", "\u25b8 Acme", "  Beta", "  Gamma"}));
  EXPECT_EQ(s->Screen().StyledText(1), "Acme");

  s->Type("\x1b[B");
  ASSERT_TRUE(s->WaitFor([](const VirtualScreen& v) { return v.StyledText(2) == "Beta"; }));
  EXPECT_EQ(s->Screen().Lines(),
            (std::vector<std::string>{"Select a vendor:", "  Acme", "\u25b8 Beta", "  Gamma"}));

  // Up twice wraps from the first item to the last; Ctrl-D and the right
  // arrow are keys without meaning in raw mode, not the end of input.
  s->Type("\x1b[A\x1b[A\x04\x1b[C");
  ASSERT_TRUE(s->WaitFor([](const VirtualScreen& v) { return v.StyledText(3) == "Gamma"; }));
  s->Type("\r");
  auto exit = s->Wait();
  EXPECT_EQ(exit.exit_code, 2) << s->Output();
  EXPECT_EQ(s->Screen().Lines(), (std::vector<std::string>{"Select a vendor: Gamma", "chosen 2"}));
  EXPECT_TRUE(s->Screen().CursorVisible());
  EXPECT_FALSE(s->Screen().AttributesActive());
  ExpectRestored(s->Settings());
}

TEST(SelectOnTerminalTest, CtrlCErasesTheListAndRestores) {
  auto s = StartDrawn();
  s->Type("\x1b[B\x03");
  auto exit = s->Wait();
  EXPECT_EQ(exit.exit_code, 100);
  EXPECT_EQ(exit.term_signal, 0);  // a key in raw mode, not a signal
  EXPECT_EQ(s->Screen().Lines(), (std::vector<std::string>{"failed: selection aborted"}));
  EXPECT_TRUE(s->Screen().CursorVisible());
  ExpectRestored(s->Settings());
}

TEST(SelectOnTerminalTest, SignalsRestoreTheTerminalThenEndTheProcess) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    auto s = StartDrawn();
    ASSERT_TRUE(IsRaw(s->Settings()));
    s->Signal(sig);
    auto exit = s->Wait();
    EXPECT_EQ(exit.term_signal, sig);
    EXPECT_EQ(s->Screen().Text().find("chosen"), std::string::npos);
    EXPECT_TRUE(s->Screen().CursorVisible());
    ExpectRestored(s->Settings());
  }
}

// A continue after a stop the process could not catch (SIGSTOP) takes raw
// mode again and draws the list anew below what was there, the mark kept.
TEST(SelectOnTerminalTest, AContinueDrawsTheListAnew) {
  auto s = StartDrawn();
  s->Type("\x1b[B");
  ASSERT_TRUE(s->WaitFor([](const VirtualScreen& v) { return v.StyledText(2) == "Beta"; }));
  s->Signal(SIGSTOP);
  s->Signal(SIGCONT);
  ASSERT_TRUE(s->WaitFor([](const VirtualScreen& v) { return v.Lines().size() >= 8; }))
      << s->Output();
  EXPECT_EQ(s->Screen().Lines(),
            (std::vector<std::string>{"Select a vendor:", "  Acme", "\u25b8 Beta", "  Gamma",
                                      "Select a vendor:", "  Acme", "\u25b8 Beta", "  Gamma"}));
  EXPECT_TRUE(IsRaw(s->Settings()));
  EXPECT_FALSE(s->Screen().CursorVisible());
  s->Type("\r");
  auto exit = s->Wait();
  EXPECT_EQ(exit.exit_code, 1) << s->Output();
  EXPECT_TRUE(s->Screen().CursorVisible());
  ExpectRestored(s->Settings());
}

TEST(SelectOnTerminalTest, AnIgnoredSignalStaysIgnored) {
  auto s = StartDrawn([] {
    ::signal(SIGINT, SIG_IGN);
    return SelectAndReport();
  });
  s->Signal(SIGINT);
  s->Type("\x1b[B\r");
  auto exit = s->Wait();
  EXPECT_EQ(exit.term_signal, 0);
  EXPECT_EQ(exit.exit_code, 1);
  ExpectRestored(s->Settings());
}

}  // namespace
}  // namespace orvo::framework::prompt
