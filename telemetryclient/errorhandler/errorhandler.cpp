#include "telemetryclient/errorhandler/errorhandler.h"

#include <typeinfo>

namespace telemetryclient::errorhandler {

std::string CurrentPanicText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (const orvo::Err& e) {
    return orvo::errors::Text(e);
  } catch (...) {
    return "unknown panic";
  }
}

Err RecoveredError(const LoggerPtr& logger, const std::string& panic_text) {
  Err err = orvo::errors::New("Recovered from panic: " + panic_text);
  if (logger) logger->Error(err->Message());
  return err;
}

Err SafeExecute(const LoggerPtr& logger, const std::function<Err()>& operation) {
  try {
    return operation();
  } catch (...) {
    return RecoveredError(logger, CurrentPanicText());
  }
}

void RecoverPanic(const LoggerPtr& logger) {
  std::string text = CurrentPanicText();
  if (logger) logger->Error("Recovered from panic: " + text);
}

void SafeGo(LoggerPtr logger, std::function<void()> task) {
  std::thread([logger = std::move(logger), task = std::move(task)]() {
    try {
      task();
    } catch (...) {
      RecoverPanic(logger);
    }
  }).detach();
}

}  // namespace telemetryclient::errorhandler
