/*
 * Gives the component handlers their shared services and remembers the unpacked sizes the server
 * announced. The client and the layout are each built once, on first use, from the configuration
 * the manager returns; the catalog reaches the client through a callback. Sizes flow in from
 * version lists or a single details request and are read back by name and version under one mutex.
 * The Load functions at the end turn a failed read into the command's printed error.
 */
#include "cli/component/deps.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/component/output.h"
#include "client/tpx/tpx_client.h"
#include "fileops/context.h"
#include "fileops/interrupt.h"
#include "logging/logger.h"
#include "logging/outside.h"

namespace orvo::cli::component {

// The catalog's callback holds `this`, so the object must stay at one address; the deleted copy
// operations ensure that.
ComponentDeps::ComponentDeps(ComponentSeams seams)
    : seams_(std::move(seams)), catalog_([this] { return Client(); }) {}

std::shared_ptr<client::V2Client> ComponentDeps::Client() {
  std::call_once(client_once_, [this] {
    std::string repository;
    if (seams_.config_manager) {
      auto cfg = seams_.config_manager->GetConfig();
      if (cfg && !cfg->default_channel.empty()) {
        repository = client::tpx::ChannelToRepo(cfg->default_channel);
      }
    }
    // Reached with an empty repository too, when the configuration fails or names no channel.
    // Later configuration changes don't alter the client, as call_once won't run this again.
    if (seams_.make_client) client_ = seams_.make_client(repository);
  });
  return client_;
}

fileops::FileSystem& ComponentDeps::FS() { return seams_.fs ? *seams_.fs : fileops::DefaultFS(); }

const fileops::InstallLayout& ComponentDeps::Layout() {
  std::call_once(layout_once_, [this] {
    if (!seams_.config_manager) return;
    if (auto cfg = seams_.config_manager->GetConfig()) layout_ = cfg->GetInstallLayout();
  });
  return layout_;
}

bool ComponentDeps::Prompt(std::string_view question, bool default_yes) {
  if (seams_.prompt) return seams_.prompt(question, default_yes);
  return tools::PromptYesNo(question, default_yes);
}

namespace {
// "v1.2.3" and "1.2.3" name the same listed version.
std::string WithoutV(const std::string& version) {
  return version.size() > 1 && (version[0] == 'v' || version[0] == 'V') ? version.substr(1)
                                                                        : version;
}
}  // namespace

void ComponentDeps::NoteListedVersions(const std::string& name,
                                       const std::vector<models::V2VersionSummary>& versions) {
  std::lock_guard lock(listed_mu_);
  // A listed version without a size is noted too: the list has spoken for
  // it. A figure another list gave stays.
  for (const auto& v : versions) {
    // try_emplace leaves an existing figure alone, and only a positive size overwrites it: 500
    // followed by a list giving 0 stays 500, followed by 700 becomes 700.
    auto it = unpacked_sizes_.try_emplace({name, WithoutV(v.version)}, 0).first;
    if (v.decompressed_size_bytes > 0) it->second = v.decompressed_size_bytes;
  }
}

void ComponentDeps::LearnUnpackedSize(const std::string& name, const std::string& version) {
  {
    // The lock ends with this block, so that other threads aren't held up during the request
    // below. An entry of 0 also counts as known and prevents the request.
    std::lock_guard lock(listed_mu_);
    if (unpacked_sizes_.contains({name, WithoutV(version)})) return;
  }
  fileops::OptionalLookupScope optional;
  auto details = Client()->GetVersionDetails(fileops::WorkContext(), "", "", name, version);
  if (!details) {
    logging::Debug(fmt::format("no unpacked size announced for {} {}: {}", logging::Outside{name},
                               logging::Outside{version}, errors::Text(details.error())));
    // Nothing is stored on failure, so a later call for the same version asks again.
    return;
  }
  std::lock_guard lock(listed_mu_);
  // A negative figure is stored as 0, the value that stands for no announced size.
  unpacked_sizes_[{name, WithoutV(version)}] =
      std::max<int64_t>(details->decompressed_size_bytes, 0);
}

int64_t ComponentDeps::AnnouncedUnpackedSize(const std::string& name, const std::string& version) {
  std::lock_guard lock(listed_mu_);
  auto it = unpacked_sizes_.find({name, WithoutV(version)});
  return it == unpacked_sizes_.end() ? 0 : it->second;
}

ComponentSeams DefaultComponentSeams() {
  ComponentSeams s;
  s.config_manager = config::NewDefaultConfigManager();
  s.make_client = [](const std::string& repository) -> std::shared_ptr<client::V2Client> {
    client::tpx::ClientConfig c;
    c.repository = repository;
    return client::tpx::NewClient(std::move(c));
  };
  return s;
}

Result<config::Config> LoadConfigOrReport(config::ConfigManagerInterface& cm) {
  auto cfg = cm.GetConfig();
  if (!cfg) {
    return errors::Fail(
        FailCommand(kExitFailure, errors::Wrap(cfg.error(), "failed to load configuration")));
  }
  return cfg;
}

Result<config::ComponentsConfig> LoadRegistryOrReport(config::ConfigManagerInterface& cm) {
  auto reg = cm.LoadComponentsConfig();
  if (!reg) {
    return errors::Fail(FailCommand(
        kExitFailure, errors::Wrap(reg.error(), "failed to load installed components")));
  }
  return reg;
}

Result<LoadedState> LoadStateOrReport(config::ConfigManagerInterface& cm) {
  auto cfg = LoadConfigOrReport(cm);
  // The error was already printed by the loader, so it's handed on as it is; the registry isn't
  // read after a failed configuration.
  if (!cfg) return errors::Fail(cfg.error());
  auto reg = LoadRegistryOrReport(cm);
  if (!reg) return errors::Fail(reg.error());
  return LoadedState{std::move(*cfg), std::move(*reg)};
}

}  // namespace orvo::cli::component
