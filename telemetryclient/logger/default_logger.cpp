/*
 * Puts a level tag in front of each message and hands the result to common::StdLog as one string;
 * the four methods share Write, and no level is filtered out here.
 */
#include "telemetryclient/logger/default_logger.h"

#include <string>

#include "telemetryclient/common/std_log.h"

namespace telemetryclient::logger {
namespace {

void Write(const char* prefix, std::string_view message) {
  std::string line = prefix;
  line.append(message);
  common::StdLog(line);
}

}  // namespace

void DefaultLogger::Debug(std::string_view message) { Write("[DEBUG] ", message); }
void DefaultLogger::Error(std::string_view message) { Write("[ERROR] ", message); }
void DefaultLogger::Info(std::string_view message) { Write("[INFO] ", message); }
void DefaultLogger::Warn(std::string_view message) { Write("[WARN] ", message); }

}  // namespace telemetryclient::logger
