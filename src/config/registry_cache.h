// components.json as the manager reads it: its bytes and, once built, its
// parsed record are kept per file and used again while the file's stamp is
// unchanged, and so are the quick reads (registry_skim.h) done on them.
#pragma once

#include <optional>
#include <string>

#include "config/components.h"
#include "config/registry_skim.h"
#include "errors/errors.h"

namespace orvo::config {

// Reads and decodes components.json (which must exist).
Result<ComponentsConfig> ReadComponentsFile(const std::string& path);

// The quick read of the registry for one look-up (or for the names alone
// when `query` is null); nothing when only the full reader can answer (or
// report what is wrong). A pass for the names also looks for `likely`, the
// version the command will most probably ask for next, so that one pass
// serves both.
std::optional<SkimResult> SkimRegistryFile(const std::string& path, const SkimQuery* query,
                                           const std::optional<SkimQuery>& likely);

}  // namespace orvo::config
