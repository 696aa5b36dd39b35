// A declared dependency: a component and the versions of it that will do.
// The registry (components.json) and the component manifest both hold
// these, under different keys; each keeps its field list beside the file
// it reads and writes.
#pragma once

#include <string>

namespace orvo::models {

struct Dependency {
  std::string name;          // the component depended on
  std::string version_spec;  // a version-range expression (versioning)

  bool operator==(const Dependency&) const = default;
};

}  // namespace orvo::models
