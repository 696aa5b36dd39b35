/*
 * Decides whether a version text can be read and offered, giving the reason when it cannot, and
 * writes the log line for entries left out.
 */
#include "client/listed_version.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strfmt.h"
#include "errors/errors.h"
#include "logging/logger.h"
#include "logging/outside.h"
#include "version/version.h"

namespace orvo::client {

std::optional<std::string> NoVersionReason(std::string_view text) {
  auto parsed = version::ParseVersion(text, "main");
  if (parsed) return std::nullopt;
  // A ValidationError yields its bare reason; other errors give their full text.
  auto invalid = errors::As<errors::ValidationError>(parsed.error());
  return invalid ? invalid->reason : errors::Text(parsed.error());
}

std::optional<std::string> UnlistableReason(std::string_view text) {
  // The first refusal wins, so a text that breaks several rules is reported with the grammar's
  // reason.
  if (auto reason = NoVersionReason(text)) return reason;
  if (std::string reason = base::PathElementReason(text); !reason.empty()) return reason;
  if (text.find(':') != std::string_view::npos) return "must not contain \":\"";
  return std::nullopt;
}

void LogUnlistable(std::string_view prefix, std::string_view server, std::string_view package,
                   std::string_view version, std::string_view reason) {
  // Server, package and version are foreign text, hence Outside and Quote.
  logging::Debug(fmt::format("{}{} listed version {} for {}: {}; the entry is left out", prefix,
                             logging::Outside{server}, base::Quote(version),
                             logging::Outside{package}, reason));
}

}  // namespace orvo::client
