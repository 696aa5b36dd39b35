/*
 * Answers questions about component names from a map and a sorted name list, both filled by a
 * single load. Each question that takes a context goes through Ensure first, which runs Load
 * behind a once flag and returns the stored error. When that error is set the answer is the
 * permissive one: the name is known, the list is unfiltered, or there is no record to show.
 * RefusalText reads the map without loading it, so Validate calls it only after IsKnown has.
 * Nothing writes these members after the load, which lets several threads read them without a
 * lock.
 */
#include "cli/component/catalog.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strfmt.h"
#include "cli/component/output.h"
#include "fileops/context.h"
#include "logging/outside.h"

namespace orvo::cli::component {

ComponentCatalog::ComponentCatalog(ClientSource client) : client_(std::move(client)) {}

void ComponentCatalog::Load(const fileops::Context& ctx) {
  std::shared_ptr<client::V2Client> client = client_ ? client_() : nullptr;
  if (!client) {
    load_err_ = errors::New("no version-2 client");
    return;
  }
  // An empty filter, not none: the client then sends its own repository
  // and platform, and the server answers for them. Without the catalog
  // every name is accepted.
  fileops::OptionalLookupScope optional;
  auto resp = client->ListComponents(ctx, models::V2ComponentFilter{});
  if (!resp) {
    load_err_ = resp.error();
    return;
  }
  for (auto& c : resp->components) {
    // Must come before the assignment below, which creates the key. A package sent twice is thus
    // listed once, with its last record kept.
    if (!components_.contains(c.package)) names_.push_back(c.package);
    components_[c.package] = std::move(c);
  }
  std::sort(names_.begin(), names_.end());
}

Err ComponentCatalog::Ensure(const fileops::Context& ctx) {
  // Callers that arrive during the load wait here. A failed load also returns normally, which uses
  // up the flag and makes the error permanent.
  std::call_once(once_, [&] { Load(ctx); });
  return load_err_;
}

bool ComponentCatalog::IsKnown(const fileops::Context& ctx, const std::string& name) {
  if (Ensure(ctx)) return true;
  return components_.contains(name);
}

std::optional<models::V2CatalogComponent> ComponentCatalog::Get(const fileops::Context& ctx,
                                                                const std::string& name) {
  if (Ensure(ctx)) return std::nullopt;
  auto it = components_.find(name);
  if (it == components_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ComponentCatalog::Names(const fileops::Context& ctx) {
  if (Ensure(ctx)) return {};
  return names_;
}

std::string ComponentCatalog::RefusalText(const std::string& name) const {
  using logging::Outside;
  std::string text = fmt::format("{} is not a recognized Orvo component.", base::Quote(name));
  if (!names_.empty()) {
    text += "\n\nAvailable components:\n";
    for (const std::string& n : names_) {
      // at() finds every listed name, because Load adds the name and its record together.
      const std::string& desc = components_.at(n).description;
      if (desc.empty()) {
        text += fmt::format("  {}\n", Outside{n});
      } else {
        text += fmt::format("  {:<16} {}\n", Outside{n}, Outside{desc});
      }
    }
  }
  text += "\nUse \"orvo component list-remote\" to see available components and versions.";
  return text;
}

Err ComponentCatalog::Validate(const fileops::Context& ctx, const std::string& name) {
  if (IsKnown(ctx, name)) return nullptr;
  return FailCommand(kExitUnknownComponent, RefusalText(name));
}

std::vector<models::V2InstallableComponent> ComponentCatalog::FilterInstallable(
    const fileops::Context& ctx, const std::vector<models::V2InstallableComponent>& items) {
  if (Ensure(ctx)) return items;
  std::vector<models::V2InstallableComponent> out;
  for (const auto& item : items) {
    if (components_.contains(item.package)) out.push_back(item);
  }
  return out;
}

}  // namespace orvo::cli::component
