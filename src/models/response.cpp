#include "models/response.h"

#include "models/json_fields.h"

namespace orvo::models {

base::OJson BaseResponse::ToJson() const {
  base::OJson j = base::OJson::object();
  j["status"] = status;
  if (error_code) j["errorCode"] = *error_code;
  if (!error_message.empty()) j["errorMessage"] = error_message;
  return j;
}

void BaseResponse::ReadBaseFields(base::JsonReader& r) {
  r.Read("status", status);
  if (r.Find("errorCode")) {
    int64_t code = 0;
    r.Read("errorCode", code);
    error_code = code;
  }
  r.Read("errorMessage", error_message);
}

Result<BaseResponse> BaseResponse::FromJson(const base::Json& j) {
  if (Err e = base::ExpectObject(j, "BaseResponse")) return errors::Fail(e);
  BaseResponse out;
  base::JsonReader r(j, "BaseResponse");
  out.ReadBaseFields(r);
  if (r.Error()) return errors::Fail(r.Error());
  return out;
}

base::OJson LoginResponse::ToJson() const {
  base::OJson j = BaseResponse::ToJson();
  if (!verification_uri.empty()) j["verificationUri"] = verification_uri;
  if (!user_code.empty()) j["userCode"] = user_code;
  if (!message.empty()) j["message"] = message;
  return j;
}

base::OJson LogoutResponse::ToJson() const {
  base::OJson j = BaseResponse::ToJson();
  if (!message.empty()) j["message"] = message;
  return j;
}

base::OJson ConfirmationAction::ToJson() const {
  base::OJson j = base::OJson::object();
  j["description"] = description;
  j["command"] = command;
  return j;
}

Result<ConfirmationAction> ConfirmationAction::FromJson(const base::Json& j) {
  if (Err e = base::ExpectObject(j, "ConfirmationAction")) return errors::Fail(e);
  ConfirmationAction out;
  base::JsonReader r(j, "ConfirmationAction");
  r.Read("description", out.description);
  r.Read("command", out.command);
  if (r.Error()) return errors::Fail(r.Error());
  return out;
}

base::OJson ConfirmationRequired::ToJson() const {
  base::OJson j = BaseResponse::ToJson();
  j["prompt"] = prompt;
  j["default"] = default_answer;
  j["accept_flag"] = accept_flag;
  j["plan"] = plan;
  if (!alternatives.empty()) j["alternatives"] = ListToJson(alternatives);
  return j;
}

ConfirmationRequired NewConfirmationRequired(std::string prompt, bool default_answer,
                                             base::OJson plan) {
  ConfirmationRequired c;
  c.status = "confirmation_required";
  c.prompt = std::move(prompt);
  c.default_answer = default_answer;
  c.accept_flag = "-y";
  c.plan = std::move(plan);
  return c;
}

base::OJson InstallPlanItem::ToJson() const {
  base::OJson j = base::OJson::object();
  j["name"] = name;
  j["version"] = version;
  if (file_size_bytes != 0) j["file_size_bytes"] = file_size_bytes;
  if (already_installed) j["already_installed"] = true;
  return j;
}

base::OJson InstallPlan::ToJson() const {
  base::OJson j = base::OJson::object();
  j["action"] = action;
  j["items"] = ListToJson(items);
  j["total_size_bytes"] = total_size_bytes;
  return j;
}

base::OJson UpdatePlanItem::ToJson() const {
  base::OJson j = base::OJson::object();
  j["name"] = name;
  j["from_version"] = from_version;
  j["to_version"] = to_version;
  if (file_size_bytes != 0) j["file_size_bytes"] = file_size_bytes;
  if (!reason.empty()) j["reason"] = reason;
  return j;
}

base::OJson UpdatePlan::ToJson() const {
  base::OJson j = base::OJson::object();
  j["action"] = action;
  j["items"] = ListToJson(items);
  return j;
}

}  // namespace orvo::models
