// The completion scripts in real shells: bash, zsh and fish run interactively
// on a pseudo-terminal of their own, load the script the way its help says,
// and a TAB is typed; what the shell then shows is what a user sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "e2e_harness.h"
#include "plugins_e2e_util.h"
#include "pty_session.h"

namespace orvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Words = std::vector<std::string>;

// Each shell's prompt is "READY> "; a screen line drops its trailing blank.
constexpr char kPrompt[] = "READY>";

struct Shell {
  std::string name;
  std::string program;
};

void PrintTo(const Shell& shell, std::ostream* os) { *os << shell.name; }

class CompletionShellsTest : public E2ETest, public ::testing::WithParamInterface<Shell> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (::access(GetParam().program.c_str(), X_OK) != 0) {
      GTEST_SKIP() << GetParam().program << " is not installed (scripts/test installs it)";
    }
    std::filesystem::create_directories(home_.At("bin"));
    std::filesystem::create_symlink(binary_, home_.At("bin/orvo"));
    home_.WriteScript("bin/orvo-probe-cmd", "exit 0\n");
    // A component installed before the script is generated brings the
    // plugin command "deploy" (alias "dp").
    const auto tool = plugins::InstallComponent(home_, "my-tool", "1.0.0");
    home_.WriteScript((tool / "bin/tool").lexically_relative(home_.Path()).string(), "exit 0\n");
    plugins::WriteManifest(tool, R"({"name": "my-tool", "version": "1.0.0", "commands": [
        {"name": "deploy", "description": "Deploy the app", "binary": "bin/tool",
         "aliases": ["dp"]}]})");
    // The directory the shell starts in holds one file: where a script
    // offers nothing of its own the shell completes file names, so this one
    // is inserted.
    home_.WriteFile("work/probe-file", "");
    home_.WriteFile("bashrc",
                    "PS1='READY> '\n"
                    "bind 'set show-all-if-ambiguous on'\n"
                    "bind 'set completion-query-items -1'\n"
                    "bind 'set page-completions off'\n"
                    "bind 'set completion-display-width 0'\n"
                    "bind 'set bell-style none'\n"
                    "source <(orvo completion bash)\n");
    home_.WriteFile("zdot/.zshrc",
                    "PS1='READY> '\n"
                    "unsetopt LIST_AMBIGUOUS BEEP\n"
                    "LISTMAX=10000\n"
                    "autoload -U compinit && compinit -u -d \"$ZDOTDIR/.zcompdump\"\n"
                    "source <(orvo completion zsh)\n");
  }

  std::map<std::string, std::string> Environment() {
    auto env = BaseEnvironment(home_);
    env["PATH"] = home_.At("bin").string() + ":/usr/bin:/bin";
    env["TERM"] = "xterm";
    env["ZDOTDIR"] = home_.At("zdot").string();
    env["XDG_CONFIG_HOME"] = home_.At("config").string();
    env["XDG_DATA_HOME"] = home_.At("data").string();
    return env;
  }

  std::unique_ptr<PtySession> StartShell() {
    const Shell& shell = GetParam();
    std::vector<std::string> args;
    if (shell.name == "bash") {
      args = {"--noprofile", "--rcfile", home_.At("bashrc").string(), "-i"};
    } else if (shell.name == "zsh") {
      args = {"-d", "-i"};
    } else {
      args = {"--no-config", "-i", "-C",
              "function fish_prompt; printf 'READY> '; end; set -g fish_greeting; "
              "orvo completion fish | source"};
    }
    return PtySession::StartProgram(shell.program, args, Environment(), home_.At("work").string(),
                                    "", 100);
  }
};

// `word` shown on its own among the lines of the screen that are not the
// command line (which holds the typed words).
bool Shows(const VirtualScreen& screen, const std::string& word) {
  const std::regex whole("(^|[\\s(])" + std::regex_replace(word, std::regex("[-.]"), "\\$&") +
                         "($|[\\s)])");
  for (const std::string& line : screen.Lines()) {
    if (line.find(kPrompt) != std::string::npos) continue;
    if (std::regex_search(line, whole)) return true;
  }
  return false;
}

// The command line as last drawn.
std::string CommandLine(const VirtualScreen& screen) {
  std::string last;
  for (const std::string& line : screen.Lines()) {
    size_t at = line.find(kPrompt);
    if (at == std::string::npos) continue;
    last = line.substr(std::min(line.size(), at + std::string(kPrompt).size() + 1));
  }
  return last;
}

// What one TAB after `typed` offers: every word of `shown` (a list shown
// below the command line), none of `hidden`.
struct ListCase {
  std::string typed;
  Words shown;
  Words hidden;
};

TEST_P(CompletionShellsTest, EachLevelOffersItsOwnCommandsAndOptions) {
  const Words sdk = {"install", "list-installed", "list-remote", "uninstall", "use"};
  const ListCase cases[] = {
      // the root: its visible commands and the installed plugin's; the
      // hidden group and its alias, and the plugin's alias, never
      {"orvo ",
       {"completion", "deploy", "devmode", "env", "exec", "sdk", "update"},
       {"component", "comp", "dp", "no-help", "--json"}},
      // the internal stand-in for "help" is no command: typed, the root's
      // options follow (never its own, which name it)
      {"orvo no-help --", {"--help", "--json", "--version"}, {"no-help"}},
      {"orvo --", {"--help", "--json", "--verbose", "--version"}, {"sdk", "--channel"}},
      // a group: its commands, not the root's, no options
      {"orvo sdk ", sdk, {"devmode", "exec", "--json", "--help"}},
      // a leaf: its own options
      {"orvo sdk list-remote --",
       {"--channel", "--help", "--json"},
       {"--version", "list-installed"}},
      // an option's value is skipped when finding the command
      {"orvo sdk list-remote --channel beta --", {"--channel", "--help"}, {"--version"}},
      {"orvo --json sdk --verbose list-remote --channel=beta --", {"--channel"}, {"--version"}},
      // the hidden group once typed, by name or alias, and a group inside it
      {"orvo comp ", {"prune", "use-track", "requirements", "tree"}, {"list-installed", "devmode"}},
      {"orvo component requirements ", {"add", "init", "list", "remove"}, {"prune", "use-track"}},
      {"orvo comp prune --", {"--older-than", "--dry-run", "--yes"}, {"--channel"}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(GetParam().name + ": " + c.typed);
    auto s = StartShell();
    ASSERT_TRUE(s->WaitForText(kPrompt)) << s->Screen().Text();
    s->Type(c.typed + "\t");
    const bool shown = s->WaitFor([&](const VirtualScreen& screen) {
      for (const auto& w : c.shown) {
        if (!Shows(screen, w)) return false;
      }
      return true;
    });
    EXPECT_TRUE(shown) << s->Screen().Text();
    for (const auto& w : c.hidden)
      EXPECT_FALSE(Shows(s->Screen(), w)) << w << "\n" << s->Screen().Text();
  }
}

// Where the script offers nothing (a leaf's arguments, an option's value),
// the shell completes file names: the one file is inserted, never "--".
// "exec" completes program names, then the program's own arguments.
TEST_P(CompletionShellsTest, WordsCompleteToFilesAndProgramNames) {
  struct Case {
    std::string typed;
    std::string line;  // the command line after the TAB
  } cases[] = {
      {"orvo sdk use ", "orvo sdk use probe-file"},
      {"orvo sdk install ", "orvo sdk install probe-file"},
      {"orvo sdk list-remote --channel ", "orvo sdk list-remote --channel probe-file"},
      {"orvo exec orvo-probe-c", "orvo exec orvo-probe-cmd"},
      {"orvo exec -- orvo-probe-c", "orvo exec -- orvo-probe-cmd"},
      {"orvo exec orvo-probe-cmd pro", "orvo exec orvo-probe-cmd probe-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(GetParam().name + ": " + c.typed);
    auto s = StartShell();
    ASSERT_TRUE(s->WaitForText(kPrompt)) << s->Screen().Text();
    s->Type(c.typed + "\t");
    const bool done = s->WaitFor(
        [&](const VirtualScreen& screen) { return CommandLine(screen).find(c.line) == 0; });
    EXPECT_TRUE(done) << s->Screen().Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, CompletionShellsTest,
                         ::testing::Values(Shell{"bash", "/bin/bash"}, Shell{"zsh", "/usr/bin/zsh"},
                                           Shell{"fish", "/usr/bin/fish"}),
                         [](const auto& info) { return info.param.name; });

using CompletionHelpTest = E2ETest;

// bash lists a program name once per place it is found (a builtin, each
// directory of PATH that holds it); the script offers each name once.
TEST_F(CompletionHelpTest, BashOffersEachProgramNameOnce) {
  for (const char* dir : {"one", "two"}) home_.WriteScript(std::string(dir) + "/echo", "exit 0\n");
  const std::string script = home_.WriteFile("orvo.bash", Run({"completion", "bash"}).out).string();
  RunOptions o;
  o.args = {"-c",
            "source \"$1\"; COMP_WORDS=(orvo exec \"$2\"); COMP_CWORD=2; __orvo_complete; "
            "printf '%s\\n' \"${COMPREPLY[@]}\"",
            "bash", script, "ech"};
  auto env = BaseEnvironment(home_);
  env["PATH"] = home_.At("one").string() + ":" + home_.At("two").string() + ":/usr/bin:/bin";
  RunResult r = RunProgram("/bin/bash", o, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "echo\n") << r.err;
}

// Loaded before the zsh completion system runs, the script says what to do
// instead of failing on a missing function.
TEST_F(CompletionHelpTest, ZshScriptWithoutCompinitSaysWhatToRun) {
  if (::access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "zsh is not installed";
  const std::string script = home_.WriteFile("orvo.zsh", Run({"completion", "zsh"}).out).string();
  RunOptions o;
  o.args = {"-f", "-c", "source \"$1\"", "zsh", script};
  RunResult r = RunProgram("/usr/bin/zsh", o, BaseEnvironment(home_));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("autoload -U compinit && compinit"));
  EXPECT_THAT(r.err, Not(HasSubstr("command not found")));
}

}  // namespace
}  // namespace orvo::testing
