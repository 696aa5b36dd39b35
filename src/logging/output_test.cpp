/*
 * Checks where results and human-only lines land and how their text is encoded in each mode.
 * Initialize picks the mode and InitializeOutputFD the result descriptor; tests that print then
 * capture descriptors 1 and 2, or read a temporary file, and compare the bytes. Outside text is
 * formatted through fmt and depends on the mode too, so Initialize comes before the text is built.
 * Mode and result descriptor belong to the process and are reset around each test.
 */
#include "logging/output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "base/strfmt.h"
#include "logging/logger.h"
#include "logging/outside.h"
#include "logging/result_value.h"
#include "models/response.h"
#include "tests/support/capture.h"

namespace orvo::logging {
namespace {

using test_support::CaptureFD;
using test_support::TempFile;

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DEBUG");
    SetGlobalLogger(nullptr);
    ResetOutputFD();
  }
  void TearDown() override { SetUp(); }

  // Runs OutputResult in the given mode; returns (error, stdout).
  static std::pair<Err, std::string> Print(bool json, const ResultValue& v) {
    // Installs a new global logger for every call, so one test can print in both modes. The error
    // and the text are returned together so that a failed call can also be checked for having
    // printed nothing.
    Initialize(json, false);
    CaptureFD out(1);
    Err e = OutputResult(v);
    return {e, out.Finish()};
  }
};

// A result type that supplies its own JSON. Its name key is written before n, which byte order
// would reverse, so the expected texts also show that member order is kept.
struct Rec {
  std::string name;
  int64_t n = 0;
  base::OJson ToJson() const { return base::OJson{{"name", name}, {"n", n}}; }
};

TEST_F(OutputTest, JsonResults) {
  auto [e1, text] = Print(true, "a <b> & \"c\"");
  EXPECT_EQ(e1, nullptr);
  EXPECT_EQ(text, "\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\"\n");

  auto [e2, rec] = Print(true, Rec{"x", 100});
  EXPECT_EQ(rec, "{\n  \"name\": \"x\",\n  \"n\": 100\n}\n");

  models::BaseResponse br;
  br.status = "error";
  // Zero is set on purpose: a code that is present is written even when it is 0.
  br.error_code = 0;
  auto [e3, base_resp] = Print(true, br);
  EXPECT_EQ(base_resp, "{\n  \"status\": \"error\",\n  \"errorCode\": 0\n}\n");

  // Tables sort their keys by bytes.
  auto [e4, table] = Print(true, base::Json{{"b", 1}, {"a", 2}});
  EXPECT_EQ(table, "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
}

TEST_F(OutputTest, UnencodableResultPrintsNothing) {
  // The value is encoded in full before anything is written, so the NaN leaves standard output
  // empty and not with half an object.
  auto [err, out] = Print(true, base::OJson{{"v", std::nan("")}});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::Text(err), "failed to marshal result: json: unsupported value: NaN");
  EXPECT_EQ(out, "");
}

TEST_F(OutputTest, HumanResults) {
  // A line feed is added whatever the text ends with, so "two\nlines\n" is printed with two at its
  // end. An OJson shows its values alone in insertion order; a Json shows as a map with sorted
  // keys.
  struct Case {
    ResultValue value;
    const char* want;
  } cases[] = {
      {ResultValue("Done."), "Done.\n"},
      {ResultValue(std::string("two\nlines\n")), "two\nlines\n\n"},
      {ResultValue(Rec{"x", 3}), "{x 3}\n"},
      {ResultValue(base::OJson{{"list", {1, 2}}, {"ok", true}, {"none", nullptr}}),
       "{[1 2] true <nil>}\n"},
      {ResultValue(base::Json{{"b", "y"}, {"a", 1.5}}), "map[a:1.5 b:y]\n"},
  };
  for (const auto& c : cases) {
    auto [err, out] = Print(false, c.value);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(OutputTest, OutputFdReceivesResultsWhileLogsStayOnStderr) {
  TempFile result_file;
  // Set before Initialize, which replaces the logger but leaves the result descriptor alone.
  ASSERT_EQ(InitializeOutputFD(result_file.fd()), nullptr);
  EXPECT_EQ(ResultFD(), result_file.fd());
  // The caller's descriptor stays inheritable.
  EXPECT_EQ(::fcntl(result_file.fd(), F_GETFD) & FD_CLOEXEC, 0);

  Initialize(true, false);
  CaptureFD out(1);
  CaptureFD err(2);
  Err e = OutputResult("result");
  Warn("a log record");
  HumanLine("a human-only line");
  std::string o = out.Finish();
  std::string r = err.Finish();

  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(result_file.Contents(), "\"result\"\n");
  EXPECT_EQ(o, "");
  // Both texts share standard error here: the record is JSON, so its message is quoted, while the
  // human-only line stays plain text.
  EXPECT_NE(r.find("\"a log record\""), std::string::npos);
  EXPECT_NE(r.find("a human-only line\n"), std::string::npos);
}

TEST_F(OutputTest, OutputFdErrors) {
  // Zero and negative numbers count as no descriptor given: the call succeeds and results stay on
  // standard output.
  EXPECT_EQ(InitializeOutputFD(0), nullptr);
  EXPECT_EQ(InitializeOutputFD(-3), nullptr);
  EXPECT_EQ(ResultFD(), 1);

  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);  // a number known to be free now
  // Nothing opens a file between the close and this call, so fstat is bound to fail with EBADF.
  Err e = InitializeOutputFD(fd);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errors::Text(e),
            fmt::format("output file descriptor {} is not open: fstat output-fd-{}: "
                        "bad file descriptor",
                        fd, fd));
  // The errno is still found beneath the two wrapping messages.
  EXPECT_TRUE(errors::IsErrno(e, EBADF));
  // A refused descriptor is never stored, so the routing is unchanged.
  EXPECT_EQ(ResultFD(), 1);
}

TEST_F(OutputTest, HumanLinesFollowTheMode) {
  for (bool json : {false, true}) {
    Initialize(json, false);
    CaptureFD out(1);
    CaptureFD err(2);
    HumanLine("Installing component... done");
    HumanWrite("partial ");
    std::string o = out.Finish();
    std::string r = err.Finish();
    // HumanLine ends its text with a newline and HumanWrite adds none, so the expected text stops
    // after the space.
    const std::string want = "Installing component... done\npartial ";
    EXPECT_EQ(json ? r : o, want) << "json=" << json;
    EXPECT_EQ(json ? o : r, "") << "json=" << json;
  }
}

// Outside text is escaped once, by where it lands: a human line escapes it,
// a JSON record takes it unchanged for its encoder, and a human-only line that
// JSON mode sends to standard error escapes it there. OutputRecord renders
// only in human mode.
TEST_F(OutputTest, OutsideTextIsEscapedOnceWhereItLands) {
  const std::string name = "evil\x1b[2J\x07";
  const std::string notes = "line one\n\ttab\x1b]0;t\x07";
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "human");
    Initialize(json, false);
    // In JSON mode this string still holds the raw control bytes; the functions that print it
    // below must escape them.
    const std::string line = fmt::format("Removed {} ({})", Outside{name}, OutsideLines{notes});
    EXPECT_EQ(line, json ? "Removed " + name + " (" + notes + ")"
                         : "Removed evil\\x1b[2J\\x07 (line one\n\ttab\\x1b]0;t\\x07)");
    CaptureFD out(1);
    CaptureFD err(2);
    HumanLine(line);
    // ErrorLine uses standard error in both modes, so in human mode it lands in r while the
    // HumanLine text lands in o.
    ErrorLine(line);
    HumanWrite(fmt::format("Found {}\n", Outside{name}));
    std::string o = out.Finish(), r = err.Finish();
    EXPECT_EQ(o.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.find('\x1b'), std::string::npos);
    EXPECT_NE((json ? r : o).find("evil\\x1b[2J\\x07"), std::string::npos);
    EXPECT_NE((json ? r : o).find("Found evil\\x1b[2J\\x07\n"), std::string::npos);

    int rendered = 0;
    CaptureFD rec(1);
    EXPECT_EQ(OutputRecord(Rec{name, 2},
                           [&](const Rec& r) {
                             ++rendered;
                             return fmt::format("{} {}", Outside{r.name}, r.n);
                           }),
              nullptr);
    EXPECT_EQ(rec.Finish(), json ? "{\n  \"name\": \"evil\\u001b[2J\\u0007\",\n  \"n\": 2\n}\n"
                                 : "evil\\x1b[2J\\x07 2\n");
    EXPECT_EQ(rendered, json ? 0 : 1);
  }
}

// A width pads the shown text (escapes counted as the characters they are
// shown as, a multi-byte character as one) as PadRight pads; outside text
// made from a temporary keeps its own copy.
TEST_F(OutputTest, OutsideTextPadsByShownCharactersAndOwnsItsText) {
  // Returns by value, so the Outside below is built from a string that is gone after that
  // statement. At 65 bytes it is too long for the usual in-object string buffer, so a kept
  // reference would point at freed memory.
  auto make = [](std::string s) { return s; };
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "human");
    Initialize(json, false);
    const Outside from_temporary{make(std::string(64, 'x') + "\x07")};
    const std::string long_text(64, 'y');  // overwrites the freed copy, if any
    EXPECT_EQ(fmt::format("{}", from_temporary), std::string(64, 'x') + (json ? "\x07" : "\\x07"));
    // Five bytes but three characters, so width 8 adds five spaces.
    EXPECT_EQ(fmt::format("[{:<8}]", Outside{"\xc3\xa9t\xc3\xa9"}), "[\xc3\xa9t\xc3\xa9     ]");
    // JSON mode counts the raw escape byte as one character: 2 shown, 4 spaces. Human mode shows
    // \x1b as four: 5 shown, 1 space.
    EXPECT_EQ(fmt::format("[{:6}]", Outside{"a\x1b"}), json ? "[a\x1b    ]" : "[a\\x1b ]");
    // A width is a minimum; longer text is not cut.
    EXPECT_EQ(fmt::format("[{:3}]", Outside{"toolong"}), "[toolong]");
    // The kept line feed counts as one character: 3 shown, 2 spaces.
    EXPECT_EQ(fmt::format("[{:<5}]", OutsideLines{"a\nb"}), "[a\nb  ]");
    EXPECT_EQ(fmt::format("{:<12}|", Outside{"n\x1b"}),
              base::PadRight(json ? "n\x1b" : "n\\x1b", 12) + "|");
    (void)long_text;
  }
}

}  // namespace
}  // namespace orvo::logging
