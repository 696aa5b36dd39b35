// The journal of a move of the installation directory, for the files of
// the move (callers use migration.h): its file format, and what it proves
// when it is read back.
#pragma once

#include <string>
#include <string_view>

#include "config/migration.h"
#include "errors/errors.h"

namespace orvo::config {

Result<std::string> EncodeJournal(const MoveJournal& j);

Result<MoveJournal> DecodeJournal(const std::string& bytes);

// Why `j` cannot be acted on from `configured_dir`, or nullptr.
Err CheckJournal(const MoveJournal& j, const std::string& configured_dir, bool* committed);

// The refusal of a journal that cannot be acted on.
Err UnusableJournal(const std::string& journal_path, const Err& why);

// `to` is the copy the journal recorded for this entry.
bool IsRecordedCopy(const VersionMove& m);

Result<std::string> Digest(std::string_view bytes);

// Whether `bytes` are a registry this move wrote: the journal recorded their
// digest before writing them.
bool WrittenByThisMove(const MoveJournal& journal, const std::string& bytes);

}  // namespace orvo::config
