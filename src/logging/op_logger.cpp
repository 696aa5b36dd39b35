#include "logging/op_logger.h"

namespace orvo::logging {

OpLogger::OpLogger(const OperationType& operation) : logger_(WithOperation(operation)) {}

void OpLogger::Debug(std::string_view msg, Attrs attrs) const {
  if (logger_) logger_->Debug(msg, std::move(attrs));
}
void OpLogger::Info(std::string_view msg, Attrs attrs) const {
  if (logger_) logger_->Info(msg, std::move(attrs));
}
void OpLogger::Warn(std::string_view msg, Attrs attrs) const {
  if (logger_) logger_->Warn(msg, std::move(attrs));
}
void OpLogger::Error(std::string_view msg, Attrs attrs) const {
  if (logger_) logger_->Error(msg, std::move(attrs));
}

}  // namespace orvo::logging
