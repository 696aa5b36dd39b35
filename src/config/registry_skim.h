// A quick read of components.json for the forwarding road: one pass over the
// text that answers which components are recorded and where one version is
// installed, without building the registry. A large registry (thousands of
// versions) is read at every forwarded command, and building every record to
// look at one costs far more than the command it forwards. A command that
// asks for many versions (a listing, plugin discovery) indexes the value of
// each component it asks about once (IndexComponent), so that its look-ups
// cost no pass each.
//
// The pass answers only for documents that the full reader (ComponentsConfig
// ::FromJson over the JSON parser) would read to the same records: strict
// JSON, exact key names, the expected type for every known field of every
// record, valid times, no repeated names where they matter. Anything else
// (another spelling of a key, a wrong type, a number, an escape in a key, a
// repeated entry) gives no answer, and the caller uses the full reader,
// whose records and error messages are then the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvo::config {

// One recorded version to find: component directory name, channel, version.
struct SkimQuery {
  std::string dir_name;
  std::string channel;
  std::string version;
};

// How far a look-up got: the component, its channel, and the version are
// each recorded (and not null).
enum class SkimFound { kNoComponent, kNoChannel, kNoVersion, kVersion };

// The answer to one look-up.
struct SkimAnswer {
  SkimFound found = SkimFound::kNoComponent;
  std::string path;  // the version's "path" when found
};

struct SkimResult {
  using Found = SkimFound;

  // Where a recorded component's value lies in the text (byte offsets).
  struct Span {
    size_t begin = 0;
    size_t end = 0;
    bool null = false;
  };

  // The recorded component names (directory names), sorted, null entries
  // included.
  std::vector<std::string> names;
  // The value of each name, in the order of `names`.
  std::vector<Span> spans;
  Found found = Found::kNoComponent;
  std::string path;  // the version's "path" when found
};

// Reads `text` as components.json; nothing when the document is not one the
// pass answers for (see above). Without a query only the names are filled.
std::optional<SkimResult> SkimComponents(std::string_view text, const SkimQuery* query);

// Every channel and version of one recorded component, from one pass over
// its value, so that any number of look-ups costs no further pass.
struct ComponentIndex {
  struct Version {
    bool null = false;
    bool repeated = false;  // the key occurs more than once
    std::string path;
  };
  // The channels that are not null, with their versions.
  std::unordered_map<std::string, std::unordered_map<std::string, Version>> channels;

  // The answer for a version of this component; nothing when only the full
  // reader can answer (the version's key is repeated, and the full reader
  // keeps the last one).
  std::optional<SkimAnswer> Find(const std::string& channel, const std::string& version) const;
};

// Indexes the value of one component that is not null: `value` is the text
// of a Span taken from SkimComponents over a document it answered for.
std::optional<ComponentIndex> IndexComponent(std::string_view value);

}  // namespace orvo::config
