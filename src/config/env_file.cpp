/*
 * Works on the whole file in memory: splits it into lines, swaps those that carry the export
 * prefix, and joins them again. The file is replaced only when at least one line matched.
 */
#include "config/env_file.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "base/strfmt.h"
#include "config/home.h"
#include "config/requirements.h"
#include "config/state_files.h"
#include "fileops/file.h"

namespace orvo::config {
namespace {

constexpr const char* kEnvExportPrefix = "export TAVRIN_SDK_PATH=";
constexpr size_t kMaxEnvLine = 65535;

}  // namespace

Err UpdateOrvoEnvFile(const std::string& env_file, const std::string& sdk_path) {
  if (IsMissing(env_file)) return nullptr;
  if (Err e = CheckStateFilePath(env_file)) return e;
  auto data = fileops::ReadFile(env_file);
  if (!data) return errors::Wrap(data.error(), "failed to read env file");
  std::vector<std::string> lines;
  std::string_view text = *data;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxEnvLine) {
      return errors::Wrap(errors::New(fmt::format("line longer than {} bytes", kMaxEnvLine)),
                          "failed to scan env file");
    }
    // The length check above still counts this "\r". Dropping it here means a CRLF file that gets
    // rewritten comes out with plain "\n" endings.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // "a\nb\n" leaves the loop through its condition with two lines, "a" and "b"; the final
    // newline is put back after the join.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  bool replaced = false;
  std::string new_line = kEnvExportPrefix + base::ShellWord(sdk_path);
  for (auto& line : lines) {
    // Trimming lets an indented export match too; its replacement starts at column one.
    if (base::HasPrefix(base::TrimSpace(line), kEnvExportPrefix)) {
      line = new_line;
      replaced = true;
    }
  }
  if (!replaced) return nullptr;
  std::string out = base::Join(lines, "\n");
  if (!base::HasSuffix(out, "\n")) out += "\n";
  if (Err e = ReplaceFileKeepingMode(env_file, out, kStateFileMode)) {
    return errors::Wrap(e, "failed to write env file");
  }
  return nullptr;
}

}  // namespace orvo::config
