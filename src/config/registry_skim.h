// A quick read of components.json for the forwarding road: one pass over the
// text that answers which components are recorded and where one version is
// installed, without building the registry. A large registry (thousands of
// versions) is read at every forwarded command, and building every record to
// look at one costs far more than the command it forwards.
//
// The pass answers only for documents that the full reader (ComponentsConfig
// ::FromJson over the JSON parser) would read to the same records: strict
// JSON, exact key names, the expected type for every known field of every
// record, valid times, no repeated names where they matter. Anything else
// (another spelling of a key, a wrong type, a number, an escape in a key, a
// repeated entry) gives no answer, and the caller uses the full reader,
// which reports what is wrong exactly as before.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::config {

// One recorded version to find: component directory name, channel, version.
struct SkimQuery {
  std::string dir_name;
  std::string channel;
  std::string version;
};

struct SkimResult {
  // How far the query got: the component, its channel, and the version are
  // each recorded (and not null).
  enum class Found { kNoComponent, kNoChannel, kNoVersion, kVersion };

  // The recorded component names (directory names), sorted, null entries
  // included.
  std::vector<std::string> names;
  Found found = Found::kNoComponent;
  std::string path;  // the version's "path" when found
};

// Reads `text` as components.json; nothing when the document is not one the
// pass answers for (see above). Without a query only the names are filled.
std::optional<SkimResult> SkimComponents(std::string_view text, const SkimQuery* query);

}  // namespace orvo::config
