// Text from outside (a server's reply, a package's entry names or its
// installer's output, a registry edited by hand, a requirements file) as the
// built binary shows it: in human mode with every control character escaped,
// so none of it can drive the terminal; in JSON mode unchanged, once.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "component_e2e.h"
#include "plugins_e2e_util.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Free text that would set the terminal's title and clear its screen.
const std::string kRaw = "\x1b]0;OWNED\x07\x1b[2J";
const std::string kShown = "\\x1b]0;OWNED\\x07\\x1b[2J";
// A name or version passes the checks that refuse C0 controls; the C1 CSI
// still drives many terminals.
const std::string kC1 = std::string("\xc2\x9b") + "5m";
const std::string kC1Shown = "\\u009b5m";

// The length of the valid UTF-8 sequence at s[i], 0 when none starts there
// (a lone continuation byte, a cut-off, overlong or surrogate sequence).
size_t SequenceAt(const std::string& s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80             ? 1
             : (c & 0xe0) == 0xc0 ? 2
             : (c & 0xf0) == 0xe0 ? 3
             : (c & 0xf8) == 0xf0 ? 4
                                  : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = n == 1 ? c : c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Where a stream holds a byte that can drive a terminal (any control
// character but line feed and tab, DEL, a C1 control in UTF-8, a byte of no
// valid UTF-8 sequence); npos if none. JSON text escapes the C0 controls
// alone: `json_text` looks for those and for invalid UTF-8.
size_t FirstControl(const std::string& s, bool json_text = false) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    const size_t n = SequenceAt(s, i);
    if (n == 0) return i;
    if (c < 0x20 && c != '\n' && (c != '\t' || json_text)) return i;
    if (!json_text && (c == 0x7f || (c == 0xc2 && static_cast<unsigned char>(s[i + 1]) <= 0x9f))) {
      return i;
    }
    i += n;
  }
  return std::string::npos;
}

// Every string of the JSON documents on `out` and of the JSON log records
// on `err` (lines that are no JSON are passed over).
std::vector<std::string> JsonStrings(const std::string& out, const std::string& err) {
  std::vector<std::string> strings;
  std::function<void(const json&)> walk = [&](const json& j) {
    if (j.is_string()) strings.push_back(j.get<std::string>());
    if (j.is_structured()) {
      for (const auto& v : j) walk(v);
    }
  };
  std::istringstream docs(out);
  while ((docs >> std::ws).peek() != EOF) {
    json j;
    try {
      docs >> j;
    } catch (const json::exception&) {
      break;
    }
    walk(j);
  }
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) walk(j);
  }
  return strings;
}

// A server on 127.0.0.1 that answers every request with the same bytes, as
// written: a status line and headers no HTTP library would send.
class CannedReplyServer {
 public:
  explicit CannedReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedReplyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      for (size_t done = 0; done < reply_.size();) {
        ssize_t n = ::write(c, reply_.data() + done, reply_.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class OutsideTextTest : public ComponentE2ETest {
 protected:
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::vector<std::string> args;
    std::string human;  // what the human run shows, escaped
    std::string raw;    // what a JSON string then carries ("": no record holds it)
    std::string cwd = "";
  };

  void SetUp() override {
    ComponentE2ETest::SetUp();
    fs::create_directories(home_.At("tmp"));
  }

  // A fresh state: no installed version, the default configuration.
  void Reset() {
    fs::remove_all(sdk_);
    fs::remove_all(home_.At("new"));
    fs::remove(home_.OrvoDir() / "config.json");
    WriteConfig(json::object());
    server_.ClearFaults();
  }

  RunResult Orvo(const Case& c, bool json_mode) {
    RunOptions o;
    o.args = c.args;
    if (json_mode) o.args.push_back("--json");
    o.env["TMPDIR"] = home_.At("tmp").string();
    o.cwd = c.cwd.empty() ? "" : home_.At(c.cwd).string();
    return ComponentE2ETest::Orvo(std::move(o));
  }

  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      for (bool json_mode : {false, true}) {
        Reset();
        c.setup();
        RunResult r = Orvo(c, json_mode);
        if (!json_mode) {
          EXPECT_EQ(FirstControl(r.out), std::string::npos) << r.out;
          EXPECT_EQ(FirstControl(r.err), std::string::npos) << r.err;
          EXPECT_THAT(r.out + r.err, HasSubstr(c.human)) << r.out << r.err;
          continue;
        }
        // Neither stream carries a raw control byte JSON escapes: the
        // documents and log records are JSON, the human-only lines escaped.
        EXPECT_EQ(FirstControl(r.out, true), std::string::npos) << r.out;
        EXPECT_EQ(FirstControl(r.err, true), std::string::npos) << r.err;
        std::vector<std::string> strings = JsonStrings(r.out, r.err);
        if (!c.raw.empty()) {
          EXPECT_THAT(strings, ::testing::Contains(HasSubstr(c.raw))) << r.out << r.err;
        }
        EXPECT_THAT(strings, ::testing::Not(::testing::Contains(HasSubstr(c.human))))
            << "escaped twice: " << r.out << r.err;
      }
    }
  }

  // A real package below one top directory, as the server hands it out.
  std::string Package(const std::string& top, const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> entries;
    for (const auto& [path, body] : files) entries[top + "/" + path] = body;
    std::string rel = "archives/" + std::to_string(archives_++) + ".tar.gz";
    fs::create_directories(home_.At("archives"));
    std::string why;
    EXPECT_TRUE(fixtures::MakeTarGz(home_.At(rel).string(), entries, &why)) << why;
    return home_.ReadFile(rel);
  }
  void Release(const std::string& name, const std::string& version,
               std::vector<std::pair<std::string, std::string>> deps = {},
               fixtures::PackageSpec spec = {}) {
    if (spec.bytes.empty()) spec.bytes = Package("top", {{"bin/tool", "#!/bin/sh\n"}});
    spec.dependencies = std::move(deps);
    server_.AddRelease(name, "main", version, std::move(spec));
    server_.AddCatalogComponent({.package = name, .description = "the " + name});
  }

  int archives_ = 0;
};

TEST_F(OutsideTextTest, ComponentInstallShowsTheServersWordsEscaped) {
  const std::string tool = "tool" + kC1;
  const std::string dep = "dep" + kC1;
  Check({
      {"a name from the requirements file, through the download and the result",
       [&] {
         Release(tool, "1.0.0");
         home_.WriteFile(
             "proj/orvo-sdk-requirements.json",
             json{{"orvoSdkVersion", "1.0.0"}, {"components", {{tool, "1.0.0"}}}}.dump());
       },
       {"component", "install"},
       "Fetching download info for tool" + kC1Shown,
       tool,
       "proj"},
      {"the server's reason for a conflict between two parents",
       [&] {
         Release("a", "1.0.0");
         Release("b", "1.0.0", {{"a", "^1.0.0"}});
         Release("top", "1.0.0", {{"a", "^1.0.0"}, {"b", "^1.0.0"}});
         server_.SetV2Reply("/compatibility/check", 200,
                            json{{"compatible", false}, {"reason", "no " + kRaw}}.dump());
       },
       {"component", "install", "top", "1.0.0", "-y"},
       "dependency conflict for a: no " + kShown,
       "dependency conflict for a: no " + kRaw},
      {"the digest the server announced",
       [&] { Release("sum", "1.0.0", {}, {.sha256 = "ab" + kRaw}); },
       {"component", "install", "sum", "1.0.0", "-y"},
       "ab" + kShown,
       "ab" + kRaw},
      {"an archive entry that cannot be placed",
       [&] {
         // What an earlier run left where the version goes holds a
         // directory where the package has a file.
         fs::create_directories(sdk_ / "arc" / "main" / "1.0.0" / ("x" + kRaw));
         Release("arc", "1.0.0", {}, {.bytes = Package("top", {{"x" + kRaw, "x"}})});
       },
       {"component", "install", "arc", "1.0.0", "-y"},
       "x" + kShown,
       "x" + kRaw},
      {"the body of a version-2 error reply",
       [&] {
         server_.AddCatalogComponent({.package = "gone"});
         server_.SetV2Reply(kPackagesPath + "gone/versions", 404, "no " + kRaw);
       },
       {"component", "install", "gone"},
       "HTTP 404: no " + kShown,
       "HTTP 404: no " + kRaw},
      // Last: the server's reply stays scripted.
      {"a dependency's name the server declares, and its reply about it",
       [&] {
         Release("app", "1.0.0", {{dep, "^1.0.0"}});
         server_.SetV2Reply("/compatibility/resolve", 404, "no " + kRaw);
       },
       {"component", "install", "app", "1.0.0", "-y"},
       "dependency dep" + kC1Shown + " (required by app@1.0.0)",
       "dependency " + dep + " (required by app@1.0.0)"},
  });
}

// A package of the SDK's installer whose program, once installed, answers
// the pre-warm run with `perf_stderr` on its standard error and a failure.
std::string SdkInstaller(const std::string& version, fixtures::InstallerOptions options = {},
                         const std::string& perf_stderr = "") {
  if (!perf_stderr.empty()) {
    options.extra_commands = fmt::format(R"(cat > "$dest/bin/orvo" <<'EOF'
#!/bin/bash
case "$1" in
  --version) echo '{}' ;;
  exec) printf '%s' '{}' >&2; exit 3 ;;
  *) echo "fake-sdk $*" ;;
esac
EOF
)",
                                         version, perf_stderr);
  }
  return fixtures::SdkInstallerScript(version, options);
}

TEST_F(OutsideTextTest, SdkCommandsShowTheServersAndTheRegistrysWordsEscaped) {
  auto sdk_release = [&](fixtures::PackageSpec spec) {
    server_.AddRelease("Telemetry", "main", "0.5.0", {.bytes = "#!/bin/sh\nexit 0\n"});
    server_.AddRelease("Simulator", "main", "1.0.0", {.bytes = "device package"});
    server_.AddRelease("TavrinSDK", "main", "1.0.0", std::move(spec));
  };
  Check({
      {"the error record of a package-interface reply",
       [&] {
         server_.AddFault(fixtures::Fault::Status(
             "/metadata/", 404, -1, json{{"message", "no " + kRaw}, {"details", "d"}}.dump()));
       },
       {"sdk", "list-remote"},
       "no " + kShown,
       "no " + kRaw},
      {"the digest the server announced for the SDK",
       [&] { sdk_release({.bytes = SdkInstaller("1.0.0"), .sha256 = "ab" + kRaw}); },
       {"sdk", "install", "1.0.0"},
       "ab" + kShown,
       "ab" + kRaw},
      {"the installer's own words when it fails",
       [&] {
         sdk_release(
             {.bytes = SdkInstaller("1.0.0", {.exit_code = 1, .stderr_text = "bad " + kRaw})});
       },
       {"sdk", "install", "1.0.0"},
       "bad " + kShown,
       "bad " + kRaw},
      {"the SDK program's words after install, on several lines",
       [&] { sdk_release({.bytes = SdkInstaller("1.0.0", {}, "perf failed\n" + kRaw + "\tend")}); },
       {"sdk", "install", "1.0.0"},
       "perf failed\n" + kShown + "\tend",
       "perf failed\n" + kRaw + "\tend"},
      {"the version that becomes the default after an uninstall",
       [&] {
         InstallFakeSdk(home_, "1.0.0" + kRaw, "exit 0\n");
         InstallFakeSdk(home_, "2.0.0", "exit 0\n");
         WriteConfig(json::object(), "main@2.0.0");
       },
       {"sdk", "uninstall", "2.0.0"},
       "main@1.0.0" + kShown,
       ""},
      {"a broken version the doctor finds",
       [&] { fs::remove(InstallFakeSdk(home_, "1.0.0" + kRaw, "exit 0\n") / "bin" / "orvo"); },
       {"sdk", "config", "doctor"},
       "(1.0.0" + kShown + ")",
       "(1.0.0" + kRaw + ")"},
      {"the versions a setup moves",
       [&] {
         WriteRegistry(
             {{"tool", Channels({{"1.0.0" + kRaw, Rec("tool", "main", "1.0.0" + kRaw)}})}});
       },
       {"sdk", "config", "setup", "--component-path", home_.At("new").string(),
        "--non-interactive"},
       "tool (main): 1.0.0" + kShown,
       "1.0.0" + kRaw},
  });
}

TEST_F(OutsideTextTest, PluginCommandsShowTheManifestsWordsEscaped) {
  Check({
      {"a dependency the manifest declares and nobody installed",
       [&] {
         fs::path dir = plugins::InstallComponent(home_, "my-tool", "1.0.0");
         home_.WriteScript(fs::relative(dir / "bin" / "tool", home_.Path()).string(), "exit 0\n");
         plugins::WriteManifest(
             dir, json{{"name", "my-tool"},
                       {"version", "1.0.0"},
                       {"dependencies", {{{"package", "ghost" + kRaw}, {"version_spec", "^1"}}}},
                       {"commands", {{{"name", "deploy"}, {"binary", "bin/tool"}}}}}
                      .dump());
       },
       {"deploy"},
       "requires ghost" + kShown + " ^1, but ghost" + kShown + " is not installed",
       ""},
      {"a command name the manifest gives, on the help page",
       [&] {
         fs::path dir = plugins::InstallComponent(home_, "my-tool", "1.0.0");
         home_.WriteScript(fs::relative(dir / "bin" / "tool", home_.Path()).string(), "exit 0\n");
         plugins::WriteManifest(dir, json{{"name", "my-tool"},
                                          {"version", "1.0.0"},
                                          {"commands",
                                           {{{"name", "dep" + kC1 + "\x07"},
                                             {"binary", "bin/tool"},
                                             {"description", "Deploys"}}}}}
                                         .dump());
       },
       {"--help"},
       "orvo dep" + kC1Shown + "\\x07",
       ""},
  });
}

// Bytes that are no printable UTF-8: C0 controls, DEL, a C1 control, a lone
// 0x9b (CSI on an 8-bit terminal) and an overlong "/".
const std::string kBytes = std::string("\x1b]0;T\x07\x7f\xc2\x9b") + "\x9b" + "5m\xc0\xaf";
const std::string kBytesShown = "\\x1b]0;T\\x07\\x7f\\u009b\\x9b5m\\xc0\\xaf";
// The same bytes in a JSON string: C0 and C1 controls unchanged, invalid
// bytes each replaced by U+FFFD.
const std::string kBytesJson =
    std::string("\x1b]0;T\x07\x7f\xc2\x9b") + "\xef\xbf\xbd" + "5m\xef\xbf\xbd\xef\xbf\xbd";

// Every road by which such bytes reached the terminal raw.
TEST_F(OutsideTextTest, BytesThatAreNoPrintableUtf8AreEscapedOnEveryRoad) {
  Check({
      {"the body of a server's error reply",
       [&] {
         server_.AddCatalogComponent({.package = "gone"});
         server_.SetV2Reply(kPackagesPath + "gone/versions", 404, "no " + kBytes);
       },
       {"component", "install", "gone"},
       "HTTP 404: no " + kBytesShown,
       "HTTP 404: no " + kBytesJson},
      {"a version the user typed for sdk use",
       [] {},
       {"sdk", "use", "1.0.0" + kBytes},
       // The input's ESC alone is dropped before the version is read.
       "1.0.0]0;T\\x07\\x7f\\u009b\\x9b5m\\xc0\\xaf",
       ""},
      {"a path the user gave sdk link",
       [&] { fs::create_directories(home_.At("x" + kBytes)); },
       {"sdk", "link", "--path", "x" + kBytes},
       "x" + kBytesShown,
       ""},
      {"the channel of a version sdk uninstall refuses to remove",
       [&] {
         // A registry edited by hand: its channel holds controls (as JSON
         // escapes), its record a path elsewhere.
         const std::string channel = "b\x07" + kC1;
         InstallFakeSdk(home_, "1.0.0", "exit 0\n", channel);
         json j = json::parse(home_.ReadFile("orvo/sdk/components.json"));
         j["installedComponents"]["orvo-sdk"]["channels"][channel]["versions"]["1.0.0"]["path"] =
             home_.At("elsewhere/1.0.0").string();
         home_.WriteFile("orvo/sdk/components.json", j.dump(2), 0600);
       },
       {"sdk", "uninstall", "b\x07" + kC1 + "@1.0.0"},
       "the recorded path of b\\x07" + kC1Shown + "@1.0.0",
       "the recorded path of b\x07" + kC1 + "@1.0.0"},
      {"a program orvo exec cannot start",
       [&] { home_.WriteFile("bin/run" + kBytes, "#!/nonexistent/interpreter\n", 0755); },
       {"exec", home_.At("bin/run" + kBytes).string()},
       "run" + kBytesShown,
       ""},
      {"a working directory that is no UTF-8, in the requirements listing",
       [&] {
         home_.WriteFile("proj" + kBytes + "/orvo-sdk-requirements.json",
                         json{{"orvoSdkVersion", "1.0.0"}}.dump());
       },
       {"component", "requirements", "list"},
       "proj" + kBytesShown,
       "",
       "proj" + kBytes},
  });
}

// A reply's status line and its Location header come as the server wrote
// them, whatever bytes they hold.
TEST_F(OutsideTextTest, ReasonPhraseAndLocationAreEscaped) {
  CannedReplyServer reason("HTTP/1.1 404 Gone " + kBytes +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  CannedReplyServer moved("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/moved" + kBytes +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  struct Road {
    std::string what, url, human;
  } roads[] = {
      {"the reason phrase", reason.URL(), "HTTP 404 Gone " + kBytesShown},
      // A URL is quoted: BEL shows as \a.
      {"the Location header", moved.URL(), "moved\\x1b]0;T\\a\\x7f\\u009b\\x9b5m\\xc0\\xaf"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    for (bool json_mode : {false, true}) {
      // Both interfaces at the canned server.
      std::string settings = server_.BackendOverrideJson();
      for (size_t at; (at = settings.find(server_.BaseURL())) != std::string::npos;) {
        settings.replace(at, server_.BaseURL().size(), road.url);
      }
      home_.WriteFile("canned.json", settings);
      RunOptions o;
      o.args = {"sdk", "list-remote"};
      if (json_mode) o.args.push_back("--json");
      o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = home_.At("canned.json").string();
      o.env["ORVO_API_URL"] = road.url;
      RunResult r = Run(std::move(o));
      EXPECT_NE(r.exit_code, 0);
      EXPECT_EQ(FirstControl(r.out, json_mode), std::string::npos) << r.out;
      EXPECT_EQ(FirstControl(r.err, json_mode), std::string::npos) << r.err;
      if (!json_mode) {
        EXPECT_THAT(r.out + r.err, HasSubstr(road.human)) << r.out << r.err;
      }
    }
  }
}

// With a home whose path is no UTF-8, the refusal is the first and only
// line, its path escaped; nothing was read or written before it.
TEST_F(OutsideTextTest, HomeThatIsNoUtf8IsRefusedFirstAndAlone) {
  const fs::path home = home_.At("h" + kBytes);
  fs::create_directories(home / "orvo");
  for (bool json_mode : {false, true}) {
    RunOptions o;
    o.args = {"sdk", "list-installed"};
    if (json_mode) o.args.push_back("--json");
    o.env["HOME"] = home.string();
    RunResult r = Run(std::move(o));
    SCOPED_TRACE(json_mode ? "json" : "human");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(FirstControl(r.out, json_mode), std::string::npos) << r.out;
    EXPECT_EQ(FirstControl(r.err, json_mode), std::string::npos) << r.err;
    const std::string all = r.out + r.err;
    EXPECT_THAT(all, HasSubstr("is not valid UTF-8")) << all;
    EXPECT_THAT(all, ::testing::Not(HasSubstr("metadata"))) << all;
    EXPECT_EQ(fs::directory_iterator(home / "orvo"), fs::directory_iterator()) << all;
  }
}

}  // namespace
}  // namespace orvo::testing
