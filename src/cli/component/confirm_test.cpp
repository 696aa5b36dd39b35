// The consent protocol of changing commands: -y, the JSON record, the
// question and its "no".
#include "cli/component/confirm.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logging/logger.h"
#include "tests/support/capture.h"

namespace orvo::cli::component {
namespace {

// What one run of Confirm left behind, flattened into plain values so that each test can compare
// them after the logger and the captured descriptor are gone.
struct Outcome {
  bool proceed;
  int64_t code;  // the carrier's code, -1 for none
  std::string out;
  std::vector<std::string> asked;
};

// Runs Confirm once with a scripted answer. The logger is set up before standard output is
// captured and dropped only after Finish, so `out` holds just what Confirm itself wrote.
Outcome Ask(bool json_mode, bool assume_yes, bool answer) {
  Outcome o{};
  ComponentSeams seams;
  // Stands in for the terminal: it notes the question with its default and returns the fixed
  // answer, so an empty `asked` proves that nobody was asked.
  seams.prompt = [&](std::string_view q, bool default_yes) {
    o.asked.push_back(std::string(q) + (default_yes ? " [Y]" : " [N]"));
    return answer;
  };
  ComponentDeps deps(std::move(seams));
  logging::Initialize(json_mode, false);
  ConfirmRequest req{
      .prompt = "Proceed with install?",
      .plan = base::OJson{{"action", "install"}},
      .alternatives = {{"Also remove them", "orvo component uninstall a 1 -r -y --json"}},
      .cancel_message = "Installation cancelled"};
  test_support::CaptureFD out(1);
  ConfirmOutcome c = Confirm(deps, req, assume_yes);
  o.out = out.Finish();
  logging::SetGlobalLogger(nullptr);
  o.proceed = c.proceed;
  // A result without CommandErrorData becomes -1, which keeps it apart from a carrier whose code
  // is 0.
  auto* carrier = errors::As<errors::CommandErrorData>(c.result);
  o.code = carrier ? carrier->ErrorCode() : -1;
  return o;
}

TEST(ConfirmTest, AcceptFlagSkipsEverythingInBothModes) {
  for (bool json_mode : {false, true}) {
    Outcome o = Ask(json_mode, /*assume_yes=*/true, false);
    EXPECT_TRUE(o.proceed);
    EXPECT_TRUE(o.asked.empty());
    EXPECT_EQ(o.out, "");
  }
}

// The scripted answer is yes, yet `proceed` must be false: in JSON mode the answer is never
// consulted.
TEST(ConfirmTest, JsonModePrintsTheRecordInsteadOfAsking) {
  Outcome o = Ask(true, false, true);
  EXPECT_FALSE(o.proceed);
  EXPECT_EQ(o.code, -1);  // success: exit status 0, nothing changed
  EXPECT_TRUE(o.asked.empty());
  EXPECT_EQ(nlohmann::json::parse(o.out), nlohmann::json::parse(R"({
    "status": "confirmation_required", "prompt": "Proceed with install?", "default": true,
    "accept_flag": "-y", "plan": {"action": "install"},
    "alternatives": [{"description": "Also remove them",
                      "command": "orvo component uninstall a 1 -r -y --json"}]})"));
}

TEST(ConfirmTest, HumanModeAsksWithDefaultYes) {
  Outcome yes = Ask(false, false, true);
  EXPECT_TRUE(yes.proceed);
  EXPECT_EQ(yes.asked, std::vector<std::string>{"Proceed with install? [Y]"});
  EXPECT_EQ(yes.out, "");

  Outcome no = Ask(false, false, false);
  EXPECT_FALSE(no.proceed);
  // A declined question does return a carrier, with code 0, unlike the JSON record's -1.
  EXPECT_EQ(no.code, 0);
  EXPECT_EQ(no.out, "Error: Installation cancelled\n");
}

}  // namespace
}  // namespace orvo::cli::component
