// The component manifest ("orvo-component-manifest.json"): what a component
// package declares (name, version, plugin commands, dependencies, files).
// The tool only reads it: from a file, an installed directory or a package
// archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "errors/errors.h"
#include "models/dependency.h"

namespace orvo::plugin {

inline constexpr std::string_view kManifestFileName = "orvo-component-manifest.json";

struct ManifestCommand {
  std::string name;                  // "name": the command word
  std::string description;           // "description": one-line help
  std::string binary;                // "binary": relative to the component directory
  std::vector<std::string> aliases;  // "aliases"

  base::OJson ToJson() const;
  static Result<ManifestCommand> FromJson(const base::Json& value);
};

struct ManifestFiles {
  int64_t count = 0;             // "count"
  int64_t total_size_bytes = 0;  // "total_size_bytes"

  base::OJson ToJson() const;
  static Result<ManifestFiles> FromJson(const base::Json& value);
};

struct Manifest {
  std::string name;
  std::string version;
  std::string display_name;
  std::string description;
  std::string platform;
  std::vector<models::Dependency> dependencies;  // {"package", "version_spec"}
  std::vector<std::string> binaries;
  std::vector<ManifestCommand> commands;
  std::optional<ManifestFiles> files;  // absent (or null) means no summary

  base::OJson ToJson() const;
  // Lenient decode of one manifest object; a wrong JSON type fails it whole.
  static Result<Manifest> FromJson(const base::Json& value);
};

// Decodes manifest text (no validation).
Result<Manifest> DecodeManifest(std::string_view text);

// Refuses a missing manifest and an empty "name" or "version"; nothing else.
Err ValidateManifest(const Manifest* manifest);

// Reads and validates the manifest file at `path`.
Result<Manifest> ParseManifest(std::string_view path);
// Reads "orvo-component-manifest.json" directly inside `dir`.
Result<Manifest> ReadManifestFromDirectory(std::string_view dir);
// Finds the first manifest entry (at any depth) of a gzip-compressed tar
// archive and decodes it without extracting anything to disk.
Result<Manifest> ExtractManifestFromArchive(std::string_view archive_path);

}  // namespace orvo::plugin
