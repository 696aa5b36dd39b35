#include "cli/component/handlers.h"

namespace orvo::cli::component {

framework::HandlerTable ComponentHandlers() {
  using framework::NotAvailableHandler;
  return {
      {"", {.run = framework::ShowHelp}},
      {"list", NotAvailableHandler()},
      {"list-remote", NotAvailableHandler()},
      {"compatible", NotAvailableHandler()},
      {"install", NotAvailableHandler()},
      {"uninstall", NotAvailableHandler()},
      {"use", NotAvailableHandler()},
      {"use-track", NotAvailableHandler()},
      {"view", NotAvailableHandler()},
      {"info", NotAvailableHandler()},
      {"update", NotAvailableHandler()},
      {"tree", NotAvailableHandler()},
      {"requirements", {.run = framework::ShowHelp}},
      {"prune", NotAvailableHandler()},
      {"doctor", NotAvailableHandler()},
  };
}

}  // namespace orvo::cli::component
