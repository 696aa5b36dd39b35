// The seams every component handler gets: one bundle, built with the group
// and shared by all its subcommands, so handlers can be driven with
// substitutes. The version-2 client (and so the catalog's load) is made on
// first use: commands that never reach the server pay nothing for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/component/catalog.h"
#include "client/v2_client.h"
#include "config/config_manager.h"
#include "fileops/filesystem.h"
#include "models/v2.h"
#include "tools/tools.h"

namespace orvo::cli::component {

struct ComponentSeams {
  std::shared_ptr<config::ConfigManagerInterface> config_manager;
  // Makes the version-2 client for a repository ("" lets the client choose
  // its own default).
  std::function<std::shared_ptr<client::V2Client>(const std::string& repository)> make_client;
  fileops::FileSystem* fs = nullptr;  // null: fileops::DefaultFS()
  tools::PromptFunc prompt;           // empty: tools::PromptYesNo at each call
  // Where `requirements init` reads its overwrite answer.
  int stdin_fd = 0;
};

class ComponentDeps {
 public:
  explicit ComponentDeps(ComponentSeams seams);
  ComponentDeps(const ComponentDeps&) = delete;
  ComponentDeps& operator=(const ComponentDeps&) = delete;

  config::ConfigManagerInterface& ConfigManager() { return *seams_.config_manager; }
  // The version-2 client, fixed on first use to the repository of the
  // configured default channel (ChannelToRepo); when the configuration
  // cannot be read or names no default channel, the client's own default.
  // Safe to call from several threads.
  std::shared_ptr<client::V2Client> Client();
  ComponentCatalog& Catalog() { return catalog_; }
  fileops::FileSystem& FS();
  // The installation the configuration names, built once for the command
  // (an empty layout, which refuses every write, when the configuration
  // cannot be read). Safe to call from several threads.
  const fileops::InstallLayout& Layout();
  // The yes/no question.
  bool Prompt(std::string_view question, bool default_yes);
  int StdinFd() const { return seams_.stdin_fd; }

  // What the server's version lists announced in this run as the size a
  // version unpacks to ("decompressed_size_bytes"): a road that picks its
  // version from a list notes the list here, and the extraction of that
  // version is bounded by the figure. Safe to call from several threads.
  void NoteListedVersions(const std::string& name,
                          const std::vector<models::V2VersionSummary>& versions);
  // For a version about to be fetched from the server: when no list of this
  // run named it (an exact version, a dependency the server resolved), its
  // details are asked for the size it unpacks to and noted. A failed request
  // counts as none announced.
  void LearnUnpackedSize(const std::string& name, const std::string& version);
  // The announced unpacked size of `version` of `name` (a leading "v" on
  // either spelling is ignored); 0 when nothing of this run announced one.
  int64_t AnnouncedUnpackedSize(const std::string& name, const std::string& version);

 private:
  ComponentSeams seams_;
  std::once_flag client_once_;
  std::shared_ptr<client::V2Client> client_;
  std::once_flag layout_once_;
  fileops::InstallLayout layout_;
  ComponentCatalog catalog_;
  std::mutex listed_mu_;
  std::map<std::pair<std::string, std::string>, int64_t> unpacked_sizes_;
};

// The production seams: a manager from config::NewDefaultConfigManager (it
// touches no file until asked), the real version-2 client, the default file
// system and prompt, standard input.
ComponentSeams DefaultComponentSeams();

// The configuration and the installed-components registry as a handler
// reads them: a failure is printed as the command's error ("failed to load
// configuration: <cause>", "failed to load installed components: <cause>",
// exit code 1) and that printed error is returned.
Result<config::Config> LoadConfigOrReport(config::ConfigManagerInterface& cm);
Result<config::ComponentsConfig> LoadRegistryOrReport(config::ConfigManagerInterface& cm);

// Both, the configuration first, as most handlers start.
struct LoadedState {
  config::Config cfg;
  config::ComponentsConfig reg;
};
Result<LoadedState> LoadStateOrReport(config::ConfigManagerInterface& cm);

}  // namespace orvo::cli::component
