// The component catalog: the components the version-2 server offers,
// fetched on the first question and at most once per catalog (so once per
// run), also when several tasks ask at the same time. A catalog that could
// not be fetched knows every name: its failure alone never refuses a name,
// and the command's own requests meet the trouble later.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/v2_client.h"
#include "errors/errors.h"
#include "fileops/context.h"
#include "models/v2.h"

namespace orvo::cli::component {

class ComponentCatalog {
 public:
  // Hands out the version-2 client; called once, by the load.
  using ClientSource = std::function<std::shared_ptr<client::V2Client>()>;

  explicit ComponentCatalog(ClientSource client);
  ComponentCatalog(const ComponentCatalog&) = delete;
  ComponentCatalog& operator=(const ComponentCatalog&) = delete;

  // Loads the catalog the first time (ListComponents with an empty filter:
  // the client's repository and platform, no package) and
  // returns the load's error, the same one every time.
  Err Ensure(const fileops::Context& ctx);
  // True for a catalog package, and for every name when the load failed.
  bool IsKnown(const fileops::Context& ctx, const std::string& name);
  // The name's record; nothing when it is unknown or the load failed.
  std::optional<models::V2CatalogComponent> Get(const fileops::Context& ctx,
                                                const std::string& name);
  // The package names in ascending byte order; empty when the load failed.
  std::vector<std::string> Names(const fileops::Context& ctx);
  // Null when IsKnown; otherwise prints the refusal (the available
  // components, then a pointer to list-remote) as the command's error result
  // and returns the exit-code carrier with code 13.
  Err Validate(const fileops::Context& ctx, const std::string& name);
  // The entries whose package the catalog holds, in the order given; all of
  // them when the load failed.
  std::vector<models::V2InstallableComponent> FilterInstallable(
      const fileops::Context& ctx, const std::vector<models::V2InstallableComponent>& items);

  // The refusal text for `name`, its outside text shown by the output mode.
  std::string RefusalText(const std::string& name) const;

 private:
  void Load(const fileops::Context& ctx);

  ClientSource client_;
  std::once_flag once_;
  std::map<std::string, models::V2CatalogComponent> components_;
  std::vector<std::string> names_;
  Err load_err_;
};

}  // namespace orvo::cli::component
