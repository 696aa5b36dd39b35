// components.json as the manager reads it: its bytes and, once built, its
// parsed record are kept per file and used again while the file's stamp is
// unchanged, and so are the quick reads (registry_skim.h) done on them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/components.h"
#include "config/registry_skim.h"
#include "errors/errors.h"

namespace orvo::config {

// Reads and decodes components.json (which must exist).
Result<ComponentsConfig> ReadComponentsFile(const std::string& path);
// The same record, shared with later reads of the unchanged file: for
// look-ups, which need no copy of their own.
Result<std::shared_ptr<const ComponentsConfig>> ReadComponentsRecord(const std::string& path);

// The quick reads of the registry: the recorded names, and one version's
// look-up (nothing when only the full reader can answer, or report what is
// wrong). The first quick read of a file's content passes over the whole
// text once, looking for the asked version, or with the names for `likely`,
// the version the command will most probably ask for next; look-ups of
// other versions index the asked component once and answer from that index.
std::optional<std::vector<std::string>> SkimRegistryNames(const std::string& path,
                                                          const std::optional<SkimQuery>& likely);
std::optional<SkimAnswer> SkimRegistryLookup(const std::string& path, const SkimQuery& query);

}  // namespace orvo::config
