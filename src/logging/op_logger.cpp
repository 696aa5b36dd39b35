/*
 * Forwards each call to a logger tagged with one operation; when that logger is null the call
 * writes nothing.
 */
#include "logging/op_logger.h"

namespace orvo::logging {

// Looked up once: an OpLogger made before Initialize stays silent, and one made earlier keeps its
// logger when the global one is replaced.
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
bool OpLogger::Enabled(Level level) const { return logger_ && logger_->Enabled(level); }
Err OpLogger::LogAndReturn(Err err) const { return logger_ ? logger_->LogAndReturn(err) : err; }

}  // namespace orvo::logging
