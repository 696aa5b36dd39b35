/*
 * Writes the uninstall and prune plans as JSON, one constexpr field table per record, with each
 * ToJson passing its object to its table. The plans are only written, never read back here. No key
 * is optional, so an empty list or a zero size still appears in the output.
 */
#include "models/plans.h"

#include "base/json_record.h"

namespace orvo::models {
namespace {

constexpr auto kUninstallPlanItemJson = base::JsonRecord<UninstallPlanItem>("UninstallPlanItem")
                                            .Field("name", &UninstallPlanItem::name)
                                            .Field("version", &UninstallPlanItem::version);

constexpr auto kUninstallPlanJson = base::JsonRecord<UninstallPlan>("UninstallPlan")
                                        .Field("action", &UninstallPlan::action)
                                        .Field("items", &UninstallPlan::items);

// Shares the action "uninstall" with UninstallPlan; the target and orphaned keys in place of items
// tell the two apart.
constexpr auto kUninstallOrphanPlanJson =
    base::JsonRecord<UninstallOrphanPlan>("UninstallOrphanPlan")
        .Field("action", &UninstallOrphanPlan::action)
        .Field("target", &UninstallOrphanPlan::target)
        .Field("orphaned", &UninstallOrphanPlan::orphaned);

// last_used goes out as text and not as a time, which leaves room for "never".
constexpr auto kPrunePlanItemJson = base::JsonRecord<PrunePlanItem>("PrunePlanItem")
                                        .Field("name", &PrunePlanItem::name)
                                        .Field("version", &PrunePlanItem::version)
                                        .Field("file_size_bytes", &PrunePlanItem::file_size_bytes)
                                        .Field("last_used", &PrunePlanItem::last_used);

// The total is written as stored and not summed from the items, so the code filling the plan must
// keep them in step: items of 100 and 250 bytes need 350.
constexpr auto kPrunePlanJson = base::JsonRecord<PrunePlan>("PrunePlan")
                                    .Field("action", &PrunePlan::action)
                                    .Field("items", &PrunePlan::items)
                                    .Field("total_size_bytes", &PrunePlan::total_size_bytes);

}  // namespace

base::OJson UninstallPlanItem::ToJson() const { return kUninstallPlanItemJson.Write(*this); }

base::OJson UninstallPlan::ToJson() const { return kUninstallPlanJson.Write(*this); }

base::OJson UninstallOrphanPlan::ToJson() const { return kUninstallOrphanPlanJson.Write(*this); }

base::OJson PrunePlanItem::ToJson() const { return kPrunePlanItemJson.Write(*this); }

base::OJson PrunePlan::ToJson() const { return kPrunePlanJson.Write(*this); }

}  // namespace orvo::models
