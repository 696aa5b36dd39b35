#include "config/requirement_entry.h"

#include <fmt/format.h>

#include <vector>

#include "base/strfmt.h"
#include "logging/logger.h"
#include "logging/outside.h"
#include "version/version.h"
#include "versioning/versioning.h"

namespace orvo::config {
namespace {

// The component's channel as config.json gives it: its own, else the
// default channel; "" without a configuration.
std::string ConfiguredChannel(const Config* cfg, const std::string& name) {
  if (!cfg) return "";
  if (auto it = cfg->component_channels.find(name); it != cfg->component_channels.end()) {
    return it->second;
  }
  return cfg->default_channel;
}

// The active version config.json names for the component in `channel`: the
// version of its stored track; "" when there is none.
std::string ActiveVersionIn(const Config* cfg, const std::string& channel,
                            const std::string& name) {
  if (!cfg) return "";
  auto ch = cfg->channels.find(channel);
  if (ch == cfg->channels.end()) return "";
  auto comp = ch->second.components.find(name);
  if (comp == ch->second.components.end()) return "";
  auto v = comp->second.versions.find(comp->second.track);
  return v == comp->second.versions.end() ? "" : v->second;
}

// The channels in which the registry records a version of the component.
std::vector<std::string> ChannelsHolding(const ComponentsConfig& registry,
                                         const std::string& name) {
  std::vector<std::string> out;
  registry.ForEachVersion(name, [&](const std::string&, const std::string& channel,
                                    const std::string&, const InstalledVersion* record) {
    if (record && (out.empty() || out.back() != channel)) out.push_back(channel);
  });
  return out;
}

// A version text meets the entry when the entry reads as a range holding
// it, or names it exactly as it is spelled.
bool Satisfies(const std::string& version, const std::string& entry) {
  return version == entry || versioning::VersionSatisfiesSpec(version, entry);
}

// Whether `a` ranks above `b`: by semantic-version precedence; a text that
// is no version ranks below every version, and among such texts by bytes.
bool RanksAbove(const std::string& a, const std::string& b) {
  auto va = version::ParseSemver(a), vb = version::ParseSemver(b);
  if (va && vb) return version::CompareSemverValues(*va, *vb) > 0;
  if (va || vb) return va.has_value();
  return a > b;
}

}  // namespace

std::string ResolveRequirementEntry(const std::string& name, const std::string& entry,
                                    const Config* cfg, const ComponentsConfig* registry) {
  if (!registry || entry.empty()) return "";
  const logging::Outside shown_name{name}, shown_entry{entry};
  if (entry.find('@') != std::string::npos) {
    auto parsed = version::ParseVersion(entry, "");
    if (parsed && registry->Find(name, parsed->channel, parsed->version)) return entry;
    logging::Debug(fmt::format("requirements: {} {} is not installed; it is left out", shown_name,
                               shown_entry));
    return "";
  }
  std::string channel = ConfiguredChannel(cfg, name);
  const std::string active = channel.empty() ? "" : ActiveVersionIn(cfg, channel, name);
  if (active.empty()) {
    // Without an active version the channel that holds the component is
    // the only sign of which one is meant; with several, none is.
    const std::vector<std::string> held = ChannelsHolding(*registry, name);
    if (held.empty()) return "";
    if (held.size() > 1) {
      std::vector<logging::Outside> shown(held.begin(), held.end());
      logging::Debug(fmt::format(
          "requirements: {} is installed on the channels {} and none has an active version; {} "
          "is left out",
          shown_name, fmt::join(shown, ", "), shown_entry));
      return "";
    }
    channel = held.front();
  }
  if (!active.empty() && registry->Find(name, channel, active) && Satisfies(active, entry)) {
    return version::FormatVersion(channel, active);
  }
  std::string best;
  if (const Channel* ch = registry->FindChannel(name, channel)) {
    for (const auto& [v, record] : ch->versions) {
      if (record && Satisfies(v, entry) && (best.empty() || RanksAbove(v, best))) best = v;
    }
  }
  if (best.empty()) {
    logging::Debug(fmt::format(
        "requirements: no installed version of {} on the channel {} satisfies {}; it is left out",
        shown_name, logging::Outside{channel}, shown_entry));
    return "";
  }
  return version::FormatVersion(channel, best);
}

}  // namespace orvo::config
