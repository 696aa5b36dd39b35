/*
 * Binds the members of the login, logout, confirmation and plan records to JSON keys in constexpr
 * field lists, and implements each record's ToJson by handing the record to its list's Write.
 * Records that extend BaseResponse start their list with kBaseResponseJson, so the status and
 * error keys come first. ConfirmationAction is the one record here that is also read back, through
 * the same list it is written with. A plan is already JSON by the time NewConfirmationRequired
 * stores it, so the confirmation record does not depend on which kind of plan it carries.
 */
#include "models/response.h"

#include "models/response_json.h"

namespace orvo::models {
namespace {

// These keys are camelCase while the confirmation and plan records use snake_case; the spelling is
// part of the printed output, so keep each as it is.
constexpr auto kLoginResponseJson =
    base::JsonRecord<LoginResponse>("LoginResponse", kBaseResponseJson)
        .OmitEmpty("verificationUri", &LoginResponse::verification_uri)
        .OmitEmpty("userCode", &LoginResponse::user_code)
        .OmitEmpty("message", &LoginResponse::message);

constexpr auto kLogoutResponseJson =
    base::JsonRecord<LogoutResponse>("LogoutResponse", kBaseResponseJson)
        .OmitEmpty("message", &LogoutResponse::message);

constexpr auto kConfirmationActionJson = base::JsonRecord<ConfirmationAction>("ConfirmationAction")
                                             .Field("description", &ConfirmationAction::description)
                                             .Field("command", &ConfirmationAction::command);

// The key "default" is a C++ keyword, which is why the member behind it is called default_answer.
constexpr auto kConfirmationRequiredJson =
    base::JsonRecord<ConfirmationRequired>("ConfirmationRequired", kBaseResponseJson)
        .Field("prompt", &ConfirmationRequired::prompt)
        .Field("default", &ConfirmationRequired::default_answer)
        .Field("accept_flag", &ConfirmationRequired::accept_flag)
        .Field("plan", &ConfirmationRequired::plan)  // null when there is none
        .OmitEmpty("alternatives", &ConfirmationRequired::alternatives);

// A missing size or flag stands for 0 or false: an item with neither set is written with just its
// name and version.
constexpr auto kInstallPlanItemJson =
    base::JsonRecord<InstallPlanItem>("InstallPlanItem")
        .Field("name", &InstallPlanItem::name)
        .Field("version", &InstallPlanItem::version)
        .OmitEmpty("file_size_bytes", &InstallPlanItem::file_size_bytes)
        .OmitEmpty("already_installed", &InstallPlanItem::already_installed);

// The total is written even when it is 0, and as stored: nothing here adds up the items, so
// whoever fills the plan must set it.
constexpr auto kInstallPlanJson = base::JsonRecord<InstallPlan>("InstallPlan")
                                      .Field("action", &InstallPlan::action)
                                      .Field("items", &InstallPlan::items)
                                      .Field("total_size_bytes", &InstallPlan::total_size_bytes);

// An empty from_version is still written, so a new dependency shows as "from_version": "" and not
// as a missing key.
constexpr auto kUpdatePlanItemJson =
    base::JsonRecord<UpdatePlanItem>("UpdatePlanItem")
        .Field("name", &UpdatePlanItem::name)
        .Field("from_version", &UpdatePlanItem::from_version)
        .Field("to_version", &UpdatePlanItem::to_version)
        .OmitEmpty("file_size_bytes", &UpdatePlanItem::file_size_bytes)
        .OmitEmpty("reason", &UpdatePlanItem::reason);

constexpr auto kUpdatePlanJson = base::JsonRecord<UpdatePlan>("UpdatePlan")
                                     .Field("action", &UpdatePlan::action)
                                     .Field("items", &UpdatePlan::items);

}  // namespace

base::OJson LoginResponse::ToJson() const { return kLoginResponseJson.Write(*this); }

base::OJson LogoutResponse::ToJson() const { return kLogoutResponseJson.Write(*this); }

base::OJson ConfirmationAction::ToJson() const { return kConfirmationActionJson.Write(*this); }

Result<ConfirmationAction> ConfirmationAction::FromJson(const base::Json& j) {
  return kConfirmationActionJson.Read(j);
}

base::OJson ConfirmationRequired::ToJson() const { return kConfirmationRequiredJson.Write(*this); }

ConfirmationRequired NewConfirmationRequired(std::string prompt, bool default_answer,
                                             base::OJson plan) {
  ConfirmationRequired c;
  // The error fields stay untouched, so a confirmation record has a status but no error keys.
  c.status = "confirmation_required";
  c.prompt = std::move(prompt);
  c.default_answer = default_answer;
  c.accept_flag = "-y";
  // A default-constructed JSON value is null, so passing one here prints "plan": null.
  c.plan = std::move(plan);
  return c;
}

base::OJson InstallPlanItem::ToJson() const { return kInstallPlanItemJson.Write(*this); }

base::OJson InstallPlan::ToJson() const { return kInstallPlanJson.Write(*this); }

base::OJson UpdatePlanItem::ToJson() const { return kUpdatePlanItemJson.Write(*this); }

base::OJson UpdatePlan::ToJson() const { return kUpdatePlanJson.Write(*this); }

}  // namespace orvo::models
