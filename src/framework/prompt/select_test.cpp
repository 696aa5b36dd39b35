/*
 * Checks key decoding, item layout and the selection loop without a terminal: keys come from a
 * string and the output is gathered in memory. Drive runs one whole selection and feeds everything
 * written to a VirtualScreen, so tests can compare what a user would see instead of raw escape
 * sequences. The writer also keeps each write apart, which lets one test replay them step by step.
 * Only the last test calls Select itself, with descriptor 0 pointed at /dev/null.
 */
#include "framework/prompt/select.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "virtual_screen.h"

namespace orvo::framework::prompt {
namespace {

using orvo::testing::VirtualScreen;

// Once the string is used up, each further read gives nothing. ReadKey turns that into end of
// input, so a key script without Enter still ends the loop.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  std::optional<unsigned char> ReadByte() override {
    if (pos_ >= data_.size()) return std::nullopt;
    return static_cast<unsigned char>(data_[pos_++]);
  }
  // Tells a sequence swallowed whole from one that leaves bytes behind for the next key.
  size_t Consumed() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringWriter : public TextWriter {
 public:
  void Write(std::string_view text) override {
    writes.emplace_back(text);
    all += text;
  }
  // One entry for each Write call, so a test can count draws; `all` is the same text joined.
  std::vector<std::string> writes;
  std::string all;
};

// Arrow keys as literals, so key sequences concatenate at compile time.
#define UP "\x1b[A"
#define DOWN "\x1b[B"

TEST(ReadKeyTest, MapsBytesToKeys) {
  struct Case {
    std::string bytes;
    Key want;
    size_t consumed;
  } cases[] = {
      {"\x1b[A", Key::kUp, 3},      {"\x1b[B", Key::kDown, 3},    {"\r", Key::kEnter, 1},
      {"\n", Key::kEnter, 1},       {"\x03", Key::kInterrupt, 1}, {"", Key::kEOF, 0},
      {"\x04", Key::kUnknown, 1},  // Ctrl-D is a key in raw mode, not end of input
      {"x", Key::kUnknown, 1},      {"\x1b[C", Key::kUnknown, 3},  // right arrow
      {"\x1b[D", Key::kUnknown, 3},                                // left arrow
      {"\x1bOA", Key::kUnknown, 3},  // the "O" form of up: both bytes swallowed
      {"\x1b[", Key::kUnknown, 2},   // input ends inside the sequence
      {"\x1b", Key::kUnknown, 1},
  };
  for (const auto& c : cases) {
    StringReader in(c.bytes);
    EXPECT_EQ(ReadKey(in), c.want) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(in.Consumed(), c.consumed) << ::testing::PrintToString(c.bytes);
  }
}

TEST(ReadKeyTest, LoneEscapeTakesTheNextTwoBytes) {
  // ESC followed by Enter and "A": the escape swallows both, so the Enter
  // is not seen as one and the next key read is the one after them.
  StringReader in("\x1b\rA\x1b[B");
  EXPECT_EQ(ReadKey(in), Key::kUnknown);
  EXPECT_EQ(ReadKey(in), Key::kDown);
}

TEST(FormatLineTest, MarksOnlyTheSelectedItem) {
  // The reset follows the item directly, so the highlight does not run on into the next line.
  EXPECT_EQ(FormatLine("Acme", 1, 1), "\u25b8 \033[36;1mAcme\033[0m");
  EXPECT_EQ(FormatLine("Acme", 0, 1), "  Acme");
}

struct Outcome {
  Result<int> result;
  StringWriter out;
  VirtualScreen screen;
};

// The 0 in the result is only a start value that RunSelect's outcome replaces. The screen is fed
// after the loop has returned, so it shows the final state; steps in between must be replayed from
// out.writes.
Outcome Drive(const std::vector<std::string>& items, const std::string& keys) {
  Outcome r{0, {}, VirtualScreen()};
  StringReader in(keys);
  r.result = RunSelect("Pick one:", items, in, r.out);
  r.screen.Feed(r.out.all);
  return r;
}

// With three items, Up from 0 gives (0 + 3 - 1) % 3 = 2 and Down from 2 gives (2 + 1) % 3 = 0. In
// the row of unknown keys, x, q, Ctrl-D and both foreign sequences each read as unknown, so only
// the last Down counts.
TEST(RunSelectTest, ArrowsMoveTheMarkAndWrap) {
  const std::vector<std::string> items{"alpha", "beta", "gamma"};
  struct Case {
    const char* name;
    std::string keys;
    int want;
  } cases[] = {
      {"enter at once", "\r", 0},
      {"line feed", "\n", 0},
      {"down", DOWN "\r", 1},
      {"down twice", DOWN DOWN "\r", 2},
      {"up from the first wraps to the last", UP "\r", 2},
      {"down from the last wraps to the first", DOWN DOWN DOWN "\r", 0},
      {"unknown keys change nothing", "xq\x04\x1b[C\x1bOB" DOWN "\r", 1},
      {"end of input chooses the marked item", DOWN, 1},
      {"keys after enter are not read", "\r" DOWN, 0},
  };
  for (const auto& c : cases) {
    Outcome r = Drive(items, c.keys);
    ASSERT_TRUE(r.result.has_value()) << c.name;
    EXPECT_EQ(*r.result, c.want) << c.name;
  }
}

TEST(RunSelectTest, SingleItemStaysMarked) {
  // With one item both moves come back to 0: (0 + 1 - 1) % 1 and (0 + 1) % 1.
  Outcome r = Drive({"only"}, UP DOWN DOWN "\r");
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(*r.result, 0);
  EXPECT_EQ(r.screen.Text(), "Pick one: only");
}

TEST(RunSelectTest, DrawsTheBlockAndRedrawsInPlace) {
  // Each draw is one write: replay the first two to see the screen between
  // the steps.
  std::vector<std::string> items{"alpha", "beta", "gamma"};
  VirtualScreen screen;
  Outcome r = Drive(items, DOWN "x" DOWN DOWN "\r");
  // Stops the test on a wrong count, since the writes are indexed below.
  ASSERT_EQ(r.out.writes.size(), 5u);  // draw, 3 redraws (none for "x"), finish
  screen.Feed(r.out.writes[0]);
  EXPECT_EQ(screen.Lines(),
            (std::vector<std::string>{"Pick one:", "\u25b8 alpha", "  beta", "  gamma"}));
  EXPECT_EQ(screen.StyledText(1), "alpha");
  EXPECT_EQ(r.out.writes[0].rfind("\r\n"), r.out.writes[0].size() - 2);  // raw mode: CR LF
  screen.Feed(r.out.writes[1]);
  EXPECT_EQ(screen.Lines(),
            (std::vector<std::string>{"Pick one:", "  alpha", "\u25b8 beta", "  gamma"}));
  EXPECT_EQ(screen.StyledText(1), "");
  EXPECT_EQ(screen.StyledText(2), "beta");
  // The label and three items each end in a line break, so the cursor rests on row 4, counted from
  // 0. The next draw relies on this when it moves up 4 lines.
  EXPECT_EQ(screen.CursorRow(), 4);
  EXPECT_FALSE(screen.AttributesActive());
  EXPECT_EQ(r.out.writes[1].substr(0, 4), "\033[4A");  // up n + 1 lines before redrawing
}

TEST(RunSelectTest, EnterReplacesTheBlockWithTheChoice) {
  Outcome r = Drive({"alpha", "beta", "gamma"}, DOWN "\r");
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.screen.Lines(), (std::vector<std::string>{"Pick one: beta"}));
  // Finish blanks the four lines, returns to the first and writes one line with its break, hence
  // row 1, column 0.
  EXPECT_EQ(r.screen.CursorRow(), 1);
  EXPECT_EQ(r.screen.CursorColumn(), 0);
  EXPECT_EQ(r.screen.StyledText(0), "");
}

TEST(RunSelectTest, CtrlCErasesTheBlockAndAborts) {
  // The Enter after Ctrl-C would choose "beta" if the loop did not end at the interrupt.
  Outcome r = Drive({"alpha", "beta"}, DOWN "\x03\r");
  ASSERT_FALSE(r.result.has_value());
  EXPECT_TRUE(errors::Is(r.result.error(), ErrAborted));
  EXPECT_EQ(r.result.error()->Message(), "selection aborted");
  EXPECT_EQ(r.screen.Text(), "");
  EXPECT_EQ(r.screen.CursorRow(), 0);  // the cursor stands at the block's first line
}

TEST(RunSelectTest, EmptyListFailsBeforeDrawing) {
  // RunSelect must refuse an empty list before it reads a key: Enter would index an item that does
  // not exist, and an arrow would divide by zero.
  Outcome r = Drive({}, "\r");
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error()->Message(), "no items to select");
  EXPECT_TRUE(r.out.all.empty());
}

TEST(SelectTest, FailsWithoutATerminalOnStandardInput) {
  int saved = ::dup(0);
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  ::dup2(null_fd, 0);
  ::close(null_fd);
  // Both calls run while standard input is redirected, but their results are checked only after it
  // is put back. A failed ASSERT leaves the function at once and would otherwise keep /dev/null on
  // descriptor 0 for later tests.
  auto r = Select("Pick one:", {"a"});
  // The list is checked before the terminal, so this reports the empty list although standard
  // input is no terminal either.
  auto empty = Select("Pick one:", {});
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrNotInteractive));
  EXPECT_EQ(r.error()->Message(), "not an interactive terminal");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error()->Message(), "no items to select");
}

}  // namespace
}  // namespace orvo::framework::prompt
