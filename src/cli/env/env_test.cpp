/*
 * Checks which program `env` and `exec` start, with what arguments and environment, and what
 * status and text come back. Where a real child runs to the end, it is usually a shell script that
 * dumps its arguments and environment into the work directory, and the fixture reads those files
 * back. The tool's own results go to a separate file, so an empty one shows that nothing was
 * reported. Each recorder run overwrites the last dump, so checks on it must come before the next
 * run. Where no shell should open, the command_runner seam is replaced by a lambda.
 */
#include "cli/env/env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/strfmt.h"
#include "cli/root/flags.h"
#include "components/registry.h"
#include "logging/logger.h"
#include "logging/output.h"
#include "tests/support/capture.h"
#include "tests/support/components_test.h"

namespace orvo::cli::env {
namespace {

using test_support::ReadText;
using test_support::WriteScript;
using test_support::WriteText;

// Gives -1000 when no command error is found, which cannot be mistaken for a status the tests
// expect, such as -1 for a signal.
int64_t CodeOf(const Err& err) {
  const auto* ce = errors::FindCommandError(err);
  return ce ? ce->ErrorCode() : -1000;
}

class EnvExecTest : public test_support::ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    logging::Initialize(false, false);
    results_ = root_ + "/results";
    // O_APPEND matters to the test that empties this file between runs: the next write then lands
    // at the new end, offset 0, and not at the old position behind a gap. O_CLOEXEC keeps the
    // descriptor out of the children.
    results_fd_ =
        ::open(results_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_EQ(logging::InitializeOutputFD(results_fd_), nullptr);
    tools_ = root_ + "/tools";
    std::filesystem::create_directories(tools_);
    // tools_ comes first so that its scripts are found by bare name; the system directories stay
    // because the recorder calls `env`.
    env_.Set("PATH", tools_ + ":/usr/bin:/bin");
    // Without SHELL, RunEnv falls back to /bin/sh, whatever shell the person running the tests
    // has.
    env_.Set("SHELL", std::nullopt);
    // Records its name, arguments and environment, then exits with $EXIT_WITH.
    recorder_ = "printf '%s\\n' \"$0\" \"$@\" > " + work_ + "/args\nenv > " + work_ +
                "/env\nexit ${EXIT_WITH:-0}\n";
  }
  void TearDown() override {
    // Results are detached from the descriptor before it is closed, so that none can go to a
    // closed or reused number.
    logging::ResetOutputFD();
    ::close(results_fd_);
    // Leaves JSON mode again after the test that turns it on.
    logging::Initialize(false, false);
    ComponentsTest::TearDown();
  }

  std::string Results() { return ReadText(results_); }
  std::vector<std::string> RecordedArgs() {
    auto lines = base::Split(ReadText(work_ + "/args"), "\n");
    // The file ends in a newline, so the split leaves an empty last piece that is no argument. The
    // first entry is the script's own path, from $0.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  std::string RecordedVar(const std::string& name) {
    for (const auto& line : base::Split(ReadText(work_ + "/env"), "\n")) {
      // The "=" keeps a name from matching a longer one that begins with it. A variable set to
      // nothing gives "", not "<unset>".
      if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
    }
    return "<unset>";
  }
  // An installed SDK whose program records how it was called.
  std::string InstallSDK() {
    std::string dir = Install("orvo-sdk", "1.2.3");
    WriteScript(dir + "/bin/orvo", recorder_);
    EXPECT_EQ(cm_->SetDefaultVersion("main@1.2.3"), nullptr);
    return dir;
  }

  std::string results_;
  int results_fd_ = -1;
  std::string tools_;
  std::string recorder_;
};

TEST_F(EnvExecTest, ExecWithoutArgumentsIsAnError) {
  ExecDeps deps = DefaultExecDeps();
  Err err = RunExec(deps, {});
  EXPECT_EQ(CodeOf(err), 1);
  EXPECT_EQ(Results(), "Error: no command specified. Usage: orvo exec <command> [args...]\n");
}

TEST_F(EnvExecTest, ExecWithoutSDKRunsTheCommandInTheComponentEnvironment) {
  std::string tool = Install("my-tool", "0.5.0");
  std::filesystem::create_directories(tool + "/lib");
  WriteScript(tool + "/bin/only-in-component", "exit 0\n");
  WriteScript(tools_ + "/rec", recorder_);

  ExecDeps deps = DefaultExecDeps();
  ASSERT_EQ(RunExec(deps, {"rec", "a", "--json"}), nullptr);
  // The bare name "rec" was resolved to its full path before the start, and "--json" reached the
  // child as a plain argument.
  EXPECT_EQ(RecordedArgs(), (std::vector<std::string>{tools_ + "/rec", "a", "--json"}));
  EXPECT_EQ(RecordedVar("PATH"), tool + "/bin:" + tools_ + ":/usr/bin:/bin");
  EXPECT_TRUE(RecordedVar("LD_LIBRARY_PATH").starts_with(tool + "/lib"));
  EXPECT_EQ(RecordedVar("ORVO_COMPONENT_MY_TOOL_PATH"), tool);
  // Installed as "0.5.0", but exported with its channel in front.
  EXPECT_EQ(RecordedVar("ORVO_COMPONENT_MY_TOOL_VERSION"), "main@0.5.0");
  EXPECT_EQ(Results(), "");

  // The program itself is looked up on the tool's own PATH only; "--" is
  // taken as a program name.
  for (const std::string name : {"only-in-component", "--"}) {
    ASSERT_EQ(::ftruncate(results_fd_, 0), 0);
    // Neither name can be started, so RunCommand reports the failure itself and returns 1, unlike
    // a child's own non-zero exit, which prints nothing.
    Err err = RunExec(deps, {name});
    EXPECT_EQ(CodeOf(err), 1);
    EXPECT_TRUE(Results().starts_with("Error: command " + base::Quote(name) + " failed: "))
        << Results();
  }
}

TEST_F(EnvExecTest, ChildStatusBecomesTheToolsStatus) {
  WriteScript(tools_ + "/rec", recorder_);
  // The shell kills itself, so there is no exit status to pass on and the code is -1.
  WriteScript(tools_ + "/die", "kill -KILL $$\n");
  env_.Set("EXIT_WITH", "7");
  ExecDeps deps = DefaultExecDeps();
  EXPECT_EQ(CodeOf(RunExec(deps, {"rec"})), 7);
  EXPECT_EQ(CodeOf(RunExec(deps, {"die"})), -1);  // the process then exits with 255
  EXPECT_EQ(Results(), "");
}

TEST_F(EnvExecTest, ExecWithAnSDKForwardsToItsExec) {
  std::string sdk = InstallSDK();
  ExecDeps deps = DefaultExecDeps();
  EXPECT_EQ(ResolveSDKPath(*deps.config_manager), sdk);
  // With an SDK, "--" is not taken as a program name: it is passed on unchanged after the added
  // "exec".
  ASSERT_EQ(RunExec(deps, {"--", "make", "build"}), nullptr);
  EXPECT_EQ(RecordedArgs(),
            (std::vector<std::string>{sdk + "/bin/orvo", "exec", "--", "make", "build"}));
  EXPECT_EQ(RecordedVar("ORVO_COMPONENT_ORVO_SDK_PATH"), sdk);

  env_.Set("EXIT_WITH", "3");
  EXPECT_EQ(CodeOf(RunExec(deps, {"make"})), 3);
  EXPECT_EQ(Results(), "");
}

TEST_F(EnvExecTest, SDKProgramThatCannotStart) {
  std::string sdk = Install("orvo-sdk", "1.2.3");  // no bin/orvo, no bin/tavrin
  ASSERT_EQ(cm_->SetDefaultVersion("main@1.2.3"), nullptr);
  ExecDeps deps = DefaultExecDeps();
  // The SDK directory resolves although it holds no program, so RunExec still chooses the
  // forwarder. The failed start is final: `make` is not then tried directly.
  EXPECT_EQ(CodeOf(RunExec(deps, {"make"})), 1);
  EXPECT_TRUE(Results().starts_with("Error: SDK exec failed: ")) << Results();
}

TEST_F(EnvExecTest, SDKPathNeedsAResolvableInstalledVersion) {
  ExecDeps deps = DefaultExecDeps();
  EXPECT_EQ(ResolveSDKPath(*deps.config_manager), "");
  Install("orvo-sdk", "1.2.3");
  // A pin that is not installed, and a requirements file without its SDK
  // version: no SDK either way, and exec runs the command directly.
  for (const char* requirements :
       {R"({"orvoSdkVersion": "9.9.9"})", R"({"components": {"x": "1"}})"}) {
    WriteText(work_ + "/orvo-sdk-requirements.json", requirements);
    ExecDeps fresh = DefaultExecDeps();
    EXPECT_EQ(ResolveSDKPath(*fresh.config_manager), "") << requirements;
  }
  std::filesystem::remove(work_ + "/orvo-sdk-requirements.json");
  ExecDeps fresh = DefaultExecDeps();
  // The same installation resolves once the file is gone, which shows that the requirements file
  // alone held it back above.
  EXPECT_EQ(ResolveSDKPath(*fresh.config_manager), root_ + "/installs/orvo-sdk/1.2.3");
}

TEST_F(EnvExecTest, ComponentEnvironmentFailure) {
  // An unclosed JSON array makes the environment step fail. RunExec stops there, before it looks
  // for an SDK or starts `true`, which would have succeeded.
  WriteText(ComponentsPath(), "[");
  ExecDeps deps = DefaultExecDeps();
  EXPECT_EQ(CodeOf(RunExec(deps, {"true"})), 1);
  EXPECT_TRUE(Results().starts_with("Error: failed to build component environment: ")) << Results();
}

TEST_F(EnvExecTest, EnvOpensTheShellAndGreetsOnStandardError) {
  ExecDeps deps = DefaultExecDeps();
  std::vector<std::string> ran;
  // No SDK is installed yet, so RunExec reaches this stub. It only notes the name, so the shell
  // path set below need not exist.
  deps.command_runner = [&](const plugin::ExecutionEnvironment&, const std::string& name,
                            const std::vector<std::string>& args) {
    ran.push_back(name);
    EXPECT_TRUE(args.empty());
    return Err();
  };
  std::string err_text;
  {
    test_support::CaptureFD err(2);
    ASSERT_EQ(RunEnv(deps), nullptr);
    env_.Set("SHELL", tools_ + "/myshell");
    ASSERT_EQ(RunEnv(deps), nullptr);
    err_text = err.Finish();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"/bin/sh", tools_ + "/myshell"}));
  EXPECT_EQ(err_text,
            "Entering orvo component environment. Type 'exit' to leave.\n"
            "Entering orvo component environment. Type 'exit' to leave.\n");
  EXPECT_EQ(Results(), "");

  // A real shell, with the SDK's exec in between.
  std::string sdk = InstallSDK();
  // Fresh seams without the stub. The SDK goes in only now, because with one present RunExec would
  // call sdk_forwarder and the stub would record nothing.
  ExecDeps real = DefaultExecDeps();
  {
    test_support::CaptureFD err(2);
    ASSERT_EQ(RunEnv(real), nullptr);
  }
  EXPECT_EQ(RecordedArgs(),
            (std::vector<std::string>{sdk + "/bin/orvo", "exec", tools_ + "/myshell"}));
}

TEST_F(EnvExecTest, EnvIsRefusedInJSONMode) {
  logging::Initialize(true, false);
  ExecDeps deps = DefaultExecDeps();
  bool ran = false;
  // Would note a shell being started; the mode check in RunEnv has to return before that.
  deps.command_runner = [&](const auto&, const auto&, const auto&) {
    ran = true;
    return Err();
  };
  EXPECT_EQ(CodeOf(RunEnv(deps)), 1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(Results(),
            "{\n  \"status\": \"error\",\n  \"errorCode\": 1,\n  \"errorMessage\": \"--json is not "
            "supported with `orvo env` (it opens an interactive subshell)\"\n}\n");
}

TEST_F(EnvExecTest, CommandShapes) {
  auto env_cmd = framework::BuildGroup(kEnvCommand);
  auto exec_cmd = framework::BuildGroup(kExecCommand);
  EXPECT_EQ(env_cmd->Name(), "env");
  EXPECT_FALSE(env_cmd->disable_flag_parsing);
  EXPECT_EQ(exec_cmd->Name(), "exec");
  // exec must leave flags unparsed, or options meant for the child, such as "--json", would be
  // taken by the tool.
  EXPECT_TRUE(exec_cmd->disable_flag_parsing);
  EXPECT_EQ(exec_cmd->short_desc, "Run a command in the component-aware environment");
  // The shared pre-run's error (an unusable --output-fd) is ignored.
  const root::Flags saved = root::RootFlags();
  root::RootFlags().output_fd = 987654;
  // Makes sure that the shared pre-run really fails with this descriptor; otherwise the two null
  // results below would prove nothing.
  ASSERT_NE(root::HandleRootPreRun(*exec_cmd), nullptr);
  EXPECT_EQ(exec_cmd->pre_run(*exec_cmd, {}), nullptr);
  EXPECT_EQ(env_cmd->pre_run(*env_cmd, {}), nullptr);
  // The flags are one object for the whole process, so later tests would see the bad descriptor.
  root::RootFlags() = saved;
}

}  // namespace
}  // namespace orvo::cli::env
