// The catalog's refusal of unknown names and its once-only load, driven
// through a fake version-2 client.
#include "cli/component/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "cli/component/deps.h"
#include "errors/errors.h"
#include "fake_v2_client.h"
#include "logging/logger.h"
#include "tests/support/capture.h"

namespace orvo::cli::component {
namespace {

models::V2CatalogComponent Comp(std::string package, std::string description = "") {
  models::V2CatalogComponent c;
  c.package = std::move(package);
  c.description = std::move(description);
  return c;
}

models::V2InstallableComponent Item(std::string package) {
  models::V2InstallableComponent c;
  c.package = std::move(package);
  return c;
}

// Each test gets its own catalog, since a catalog loads only once. Tests can add components after
// SetUp because nothing is fetched before the first question. The counter is atomic because the
// load may run on a thread other than the test's.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<fixtures::FakeV2Client>();
    catalog_ = std::make_unique<ComponentCatalog>([this] {
      ++sources_;
      return client_;
    });
  }
  // The logger is global, so the output mode picked in Refuse would otherwise carry over into the
  // next test.
  void TearDown() override { logging::SetGlobalLogger(nullptr); }

  int ListCalls() const {
    int n = 0;
    // The comparison adds 1 for a listing call and 0 for any other.
    for (const auto& c : client_->Calls()) n += c.op == "ListComponents";
    return n;
  }

  // Runs Validate and returns (exit code of the carrier, printed result).
  std::pair<int64_t, std::string> Refuse(const std::string& name, bool json) {
    logging::Initialize(json, false);
    test_support::CaptureFD out(1);
    Err e = catalog_->Validate(ctx_, name);
    std::string printed = out.Finish();
    auto* carrier = errors::As<errors::CommandErrorData>(e);
    // An error of another kind gives -1, so a test expecting 13 fails on the comparison instead of
    // dereferencing null.
    return {carrier ? carrier->ErrorCode() : -1, printed};
  }

  fileops::Context ctx_ = fileops::Context::Background();
  std::shared_ptr<fixtures::FakeV2Client> client_;
  std::unique_ptr<ComponentCatalog> catalog_;
  std::atomic<int> sources_ = 0;
};

TEST_F(CatalogTest, UnknownNameListsTheCatalogInByteOrder) {
  client_->AddComponent(Comp("ovd", "Virtual device"));
  client_->AddComponent(Comp("Tools"));  // upper case sorts first; no description
  // The raw escape byte has to come out as the visible characters \x1b, so that a description
  // cannot colour or move the terminal's text.
  client_->AddComponent(Comp("sdk", "SDK\x1b[31m"));

  EXPECT_EQ(catalog_->Validate(ctx_, "ovd"), nullptr);
  auto [code, text] = Refuse("nope", false);
  EXPECT_EQ(code, 13);
  EXPECT_EQ(text,
            "Error: \"nope\" is not a recognized Orvo component.\n\nAvailable components:\n"
            "  Tools\n"
            "  ovd              Virtual device\n"
            "  sdk              SDK\\x1b[31m\n"
            "\nUse \"orvo component list-remote\" to see available components and versions.\n");
  EXPECT_EQ(catalog_->Names(ctx_), (std::vector<std::string>{"Tools", "ovd", "sdk"}));
  ASSERT_TRUE(catalog_->Get(ctx_, "ovd").has_value());
  EXPECT_EQ(catalog_->Get(ctx_, "ovd")->description, "Virtual device");
  EXPECT_FALSE(catalog_->Get(ctx_, "nope").has_value());
  // One listing has served two Validate calls, one Names call and three Get calls.
  EXPECT_EQ(ListCalls(), 1);
}

// An empty answer is still a successful load, so the permissive rule for failures does not apply
// and every name is refused. With no names to list, the "Available components" block is skipped,
// which leaves a single newline before the hint.
TEST_F(CatalogTest, EmptyCatalogRefusesEveryNameAsOneJsonDocument) {
  client_->on_list_components = [](const auto&) {
    return Result<models::V2ComponentCatalogResponse>(models::V2ComponentCatalogResponse{});
  };
  auto [code, text] = Refuse("sdk", true);
  EXPECT_EQ(code, 13);
  // parse rejects trailing text, so this also checks that nothing else was printed after the
  // document.
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["errorCode"], 13);
  EXPECT_EQ(doc["errorMessage"],
            "\"sdk\" is not a recognized Orvo component.\nUse \"orvo component list-remote\" "
            "to see available components and versions.");
}

TEST_F(CatalogTest, FailedLoadKnowsEveryNameAndIsNotRetried) {
  client_->on_list_components = [](const auto&) -> Result<models::V2ComponentCatalogResponse> {
    return errors::Fail(errors::New("tpx: connection refused"));
  };
  EXPECT_EQ(errors::Text(catalog_->Ensure(ctx_)), "tpx: connection refused");
  EXPECT_TRUE(catalog_->IsKnown(ctx_, "anything"));
  EXPECT_EQ(catalog_->Validate(ctx_, "anything"), nullptr);
  EXPECT_TRUE(catalog_->Names(ctx_).empty());
  EXPECT_FALSE(catalog_->Get(ctx_, "anything").has_value());
  std::vector<models::V2InstallableComponent> items{Item("a"), Item("b")};
  EXPECT_EQ(catalog_->FilterInstallable(ctx_, items).size(), 2u);
  // All the questions above share the one failed call; the stored error answers the later ones.
  EXPECT_EQ(ListCalls(), 1);
}

TEST_F(CatalogTest, FilterKeepsKnownPackagesInGivenOrder) {
  client_->AddComponent(Comp("a"));
  client_->AddComponent(Comp("c"));
  // The order c, a in the result comes from the argument; the catalog's own order would give a, c.
  auto kept = catalog_->FilterInstallable(ctx_, {Item("c"), Item("b"), Item("a")});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].package, "c");
  EXPECT_EQ(kept[1].package, "a");
}

TEST_F(CatalogTest, ConcurrentQuestionsLoadOnce) {
  client_->AddComponent(Comp("sdk"));
  std::vector<std::thread> threads;
  std::atomic<int> known = 0;
  std::latch start(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Holds each thread until all eight have started, so that their first questions overlap.
      // Without the latch the first thread could finish the load before the others exist, and the
      // test would prove little.
      start.arrive_and_wait();
      known += catalog_->IsKnown(ctx_, "sdk");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(known, 8);
  EXPECT_EQ(ListCalls(), 1);
  EXPECT_EQ(sources_, 1);
}

TEST(ComponentDepsTest, ClientIsMadeOnFirstUseForTheDefaultChannel) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir_template[] = "/tmp/orvo-deps-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string config_path = std::string(dir_template) + "/config.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // config manager is made.
  std::ofstream(config_path) << R"({"defaultChannel": "zandor", "sdkPath": ")" << dir_template
                             << R"("})";
  std::vector<std::string> made_for;
  auto fake = std::make_shared<fixtures::FakeV2Client>();
  ComponentSeams seams;
  seams.config_manager = config::NewConfigManager(config_path);
  // Records each repository a client is made for. The lambda refers to locals declared before
  // deps, so they outlive it.
  seams.make_client = [&](const std::string& repo) -> std::shared_ptr<client::V2Client> {
    made_for.push_back(repo);
    return fake;
  };
  ComponentDeps deps(std::move(seams));
  EXPECT_TRUE(made_for.empty());
  fake->AddComponent(Comp("sdk"));
  EXPECT_FALSE(deps.Catalog().IsKnown(fileops::Context::Background(), "other"));
  EXPECT_EQ(deps.Client(), fake);
  // The single entry shows two things: the channel "zandor" was turned into its repository name,
  // and the catalog and Client() shared one client.
  EXPECT_EQ(made_for, std::vector<std::string>{"tpx-zandor-prod-local"});
  std::filesystem::remove_all(dir_template);
}

}  // namespace
}  // namespace orvo::cli::component
