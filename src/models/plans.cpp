#include "models/plans.h"

namespace orvo::models {

base::OJson UninstallPlanItem::ToJson() const {
  base::OJson j = base::OJson::object();
  j["name"] = name;
  j["version"] = version;
  return j;
}

namespace {
template <class T>
base::OJson List(const std::vector<T>& items) {
  base::OJson a = base::OJson::array();
  for (const auto& i : items) a.push_back(i.ToJson());
  return a;
}
}  // namespace

base::OJson UninstallPlan::ToJson() const {
  base::OJson j = base::OJson::object();
  j["action"] = action;
  j["items"] = List(items);
  return j;
}

base::OJson UninstallOrphanPlan::ToJson() const {
  base::OJson j = base::OJson::object();
  j["action"] = action;
  j["target"] = target.ToJson();
  j["orphaned"] = List(orphaned);
  return j;
}

base::OJson PrunePlanItem::ToJson() const {
  base::OJson j = base::OJson::object();
  j["name"] = name;
  j["version"] = version;
  j["file_size_bytes"] = file_size_bytes;
  j["last_used"] = last_used;
  return j;
}

base::OJson PrunePlan::ToJson() const {
  base::OJson j = base::OJson::object();
  j["action"] = action;
  j["items"] = List(items);
  j["total_size_bytes"] = total_size_bytes;
  return j;
}

}  // namespace orvo::models
