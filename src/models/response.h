// The results of logging in and out, the record printed in JSON mode in place
// of a question, and the plans such a question asks consent for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"  // ConfirmationRequired holds a JSON value
#include "errors/errors.h"
#include "models/base_response.h"

namespace orvo::models {

// Results of `devmode login` and `devmode logout`.
struct LoginResponse : BaseResponse {
  std::string verification_uri;  // "verificationUri", omitted when empty
  std::string user_code;         // "userCode", omitted when empty
  std::string message;           // omitted when empty

  base::OJson ToJson() const;
};

struct LogoutResponse : BaseResponse {
  std::string message;  // omitted when empty

  base::OJson ToJson() const;
};

struct ConfirmationAction {
  std::string description;
  std::string command;

  base::OJson ToJson() const;
  static Result<ConfirmationAction> FromJson(const base::Json& j);
};

struct ConfirmationRequired : BaseResponse {
  std::string prompt;
  bool default_answer = false;  // key "default"
  std::string accept_flag;
  base::OJson plan;                              // any record; null when there is none
  std::vector<ConfirmationAction> alternatives;  // omitted when empty

  base::OJson ToJson() const;
};

// status "confirmation_required", accept flag "-y", no alternatives.
ConfirmationRequired NewConfirmationRequired(std::string prompt, bool default_answer,
                                             base::OJson plan);

// The plan a component install asks consent for.
struct InstallPlanItem {
  std::string name;
  std::string version;
  int64_t file_size_bytes = 0;     // omitted when 0
  bool already_installed = false;  // omitted when false

  base::OJson ToJson() const;
};

struct InstallPlan {
  std::string action;  // "install"
  std::vector<InstallPlanItem> items;
  int64_t total_size_bytes = 0;

  base::OJson ToJson() const;
};

// One move of a component update, as planned and as reported.
struct UpdatePlanItem {
  std::string name;
  std::string from_version;  // the active version before; empty for a new dependency
  std::string to_version;
  int64_t file_size_bytes = 0;  // omitted when 0
  std::string reason;           // omitted when empty ("new dependency")

  base::OJson ToJson() const;
};

// The plan a component update asks consent for.
struct UpdatePlan {
  std::string action;  // "update"
  std::vector<UpdatePlanItem> items;

  base::OJson ToJson() const;
};

}  // namespace orvo::models
