#include "cli/developer/handlers.h"

namespace orvo::cli::developer {

framework::HandlerTable DeveloperHandlers() {
  using framework::NotAvailableHandler;
  return {
      {"", {.run = framework::ShowHelp}},
      {"login", NotAvailableHandler()},
      {"logout", NotAvailableHandler()},
      {"enable-device", NotAvailableHandler()},
      {"list-vendors", NotAvailableHandler()},
  };
}

}  // namespace orvo::cli::developer
