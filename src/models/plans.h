// The plan records printed inside a `confirmation_required` result by the
// component group's removing commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_fwd.h"

namespace orvo::models {

struct UninstallPlanItem {
  std::string name;
  std::string version;

  base::OJson ToJson() const;
};

// The removal of a version together with its dependants.
struct UninstallPlan {
  std::string action;  // "uninstall"
  std::vector<UninstallPlanItem> items;

  base::OJson ToJson() const;
};

// The removal of one version that leaves dependants behind.
struct UninstallOrphanPlan {
  std::string action;  // "uninstall"
  UninstallPlanItem target;
  std::vector<UninstallPlanItem> orphaned;

  base::OJson ToJson() const;
};

struct PrunePlanItem {
  std::string name;
  std::string version;
  int64_t file_size_bytes = 0;
  std::string last_used;  // RFC 3339 in UTC with whole seconds, or "never"

  base::OJson ToJson() const;
};

struct PrunePlan {
  std::string action;  // "prune"
  std::vector<PrunePlanItem> items;
  int64_t total_size_bytes = 0;

  base::OJson ToJson() const;
};

}  // namespace orvo::models
