// Small operations several modules share: archive extraction, the yes/no
// question, the SDK program's location, clean-up of emptied directories and
// a tolerant float comparison.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace orvo::tools {

class ToolsOperations {
 public:
  virtual ~ToolsOperations() = default;
  // Unpacks a gzip- or bzip2-compressed tar archive into `target_dir` and
  // returns the regular files written, in archive order (AppleDouble "._*"
  // companions are written but not listed). Entries whose name is absolute
  // or leads outside the target stop the extraction with an error; links,
  // devices and pipes are skipped; only the permission bits 0777 are kept.
  virtual Result<std::vector<std::string>> ExtractTarball(const std::string& archive_path,
                                                          const std::string& target_dir) = 0;
};

class RealToolsOperations : public ToolsOperations {
 public:
  Result<std::vector<std::string>> ExtractTarball(const std::string& archive_path,
                                                  const std::string& target_dir) override;
};

// The yes/no question: prints "<question> [Y]: " (or "[N]") and reads one
// line; empty means the default, "y"/"yes" yes, anything else no; a failed
// read gives the default. Callers always go through this variable.
using PromptFunc = std::function<bool(std::string_view question, bool default_yes)>;
extern PromptFunc PromptYesNo;

// The standard implementation behind PromptYesNo.
bool StandardPromptYesNo(std::string_view question, bool default_yes);
// The same, reading the answer from `in_fd` and writing the question to
// `out_fd` (no terminal look-up).
bool PromptYesNoOn(int in_fd, int out_fd, std::string_view question, bool default_yes);

// Replaces PromptYesNo for the lifetime of this object (tests).
class ScopedPromptOverride {
 public:
  explicit ScopedPromptOverride(PromptFunc fn);
  ~ScopedPromptOverride();
  ScopedPromptOverride(const ScopedPromptOverride&) = delete;
  ScopedPromptOverride& operator=(const ScopedPromptOverride&) = delete;

 private:
  PromptFunc previous_;
};

// "<sdk_dir>/bin/orvo" when it exists, else "<sdk_dir>/bin/tavrin".
std::string GetTavrinBinary(std::string_view sdk_dir);

// Removes the directories above `path` while they are empty, up to the first
// non-empty one (or "/" or "."); `path` itself is not touched.
void RemoveEmptyParentDirs(std::string_view path);

// |a - b| <= 1e-5.
bool FloatEqual(double a, double b);

}  // namespace orvo::tools
