/*
 * Decides from the arguments who answers a help request, and turns command lists into rows with
 * the name padded to 30 columns. The SDK text is parsed line by line with one pending entry: a
 * description may run over several lines, so its row is written only once the next command line,
 * an options heading or the end of the text closes it. Rows from that text pass through
 * logging::Outside, while those from the command tree go through FormatRow.
 */
#include "framework/help/combined_help.h"

#include <fmt/format.h>

#include "base/strfmt.h"
#include "logging/outside.h"

namespace orvo::framework::help {

namespace {

// The white space the SDK's continuation lines may start with.
bool IsSpaceByte(unsigned char c) {
  // The byte is unsigned because 0x85 and 0xA0 would be negative in a signed char and never match.
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n' || c == 0x85 ||
         c == 0xA0;
}

struct PendingEntry {
  std::string command;
  std::vector<std::string> aliases;
  std::string description;
};

// Aliases are collected but the page shows only the first name.
void WriteCommandWithAliases(std::string& out, const std::string& command,
                             const std::vector<std::string>& /*aliases*/,
                             const std::string& description) {
  // The rows come from the SDK program's own output.
  out += fmt::format("  {:<30} {}\n", logging::Outside{command}, logging::Outside{description});
}

// An empty entry writes nothing, so callers may flush before the first command; the entry is not
// cleared here.
void Flush(std::string& out, const PendingEntry& entry) {
  if (!entry.command.empty() && !entry.description.empty()) {
    WriteCommandWithAliases(out, entry.command, entry.aliases, entry.description);
  }
}

}  // namespace

bool IsHelpFlag(std::string_view arg) {
  return arg == "-h" || arg == "--help" || arg == "-?" || arg == "help";
}

bool ContainsHelpFlag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (IsHelpFlag(a)) return true;
  }
  return false;
}

bool ShouldHandleHelpInManager(framework::Command& cmd, const std::vector<std::string>& args) {
  if (!ContainsHelpFlag(args)) return false;
  if (args.size() == 1) return true;
  const std::string* first = nullptr;
  for (const auto& a : args) {
    if (!IsHelpFlag(a)) {
      first = &a;
      break;
    }
  }
  if (first == nullptr || first->empty()) return true;
  // Only the first word that is no help word is looked up; getting `cmd` itself back means the
  // word named no subcommand.
  framework::FindResult found = cmd.Find({*first});
  return !found.err && found.command != nullptr && found.command != &cmd;
}

std::string FormatRow(std::string_view left, std::string_view right) {
  if (right.empty()) return fmt::format("  {}\n", left);
  return fmt::format("  {} {}\n", base::PadRight(left, 30), right);
}

std::string ExtractSDKCommands(std::string_view help_text) {
  std::string out;
  PendingEntry pending;
  bool in_section = false;
  bool ended = false;
  for (const std::string& line : base::Split(help_text, "\n")) {
    std::string trimmed = base::TrimSpace(line);
    // Blank lines do not close an entry: an indented line after one still joins the description.
    if (trimmed.empty()) continue;
    if (line.find("Commands:") != std::string::npos) {
      in_section = true;
      continue;
    }
    if (line.find("Options:") != std::string::npos) {
      Flush(out, pending);
      ended = true;
      break;
    }
    if (!in_section) continue;

    std::string_view rest;
    bool command_line = false;
    for (std::string_view prefix : {"tavrin", "orvo"}) {
      if (base::HasPrefix(trimmed, prefix)) {
        rest = std::string_view(trimmed).substr(prefix.size());
        command_line = true;
        break;
      }
    }
    if (command_line) {
      Flush(out, pending);
      // A command line without a two-space gap starts no entry; the one
      // written just now must not be written a second time later.
      pending = PendingEntry{};
      std::string body = base::TrimSpace(rest);
      // For "orvo build, b    Build the project" the body is "build, b    Build the project" and
      // the gap is at 8: the command becomes "orvo build", the alias "b", and the rest is trimmed
      // to the description.
      size_t gap = body.find("  ");
      if (gap == std::string::npos) continue;
      std::string names = body.substr(0, gap);
      std::string description = base::TrimSpace(std::string_view(body).substr(gap + 2));
      std::vector<std::string> parts = base::Split(names, ",");
      pending.command = "orvo " + base::TrimSpace(parts.front());
      for (size_t i = 1; i < parts.size(); ++i) {
        std::string alias = base::TrimSpace(parts[i]);
        if (!alias.empty()) pending.aliases.push_back(alias);
      }
      pending.description = description;
      continue;
    }
    // Tests the untrimmed line, as `trimmed` has lost its indent; front() is valid because blank
    // lines were skipped above.
    if (!pending.command.empty() && IsSpaceByte(static_cast<unsigned char>(line.front()))) {
      pending.description += " " + trimmed;
    }
  }
  // The options heading has already flushed the entry; without this check its row would appear
  // twice.
  if (!ended) Flush(out, pending);
  return out;
}

std::string ExtractSDKManagerCommands(const framework::Command& cmd) {
  std::string out;
  for (const framework::Command* sub : cmd.Commands()) {
    if (sub->hidden) continue;
    std::string left = "orvo sdk " + sub->Name();
    out += FormatRow(left, sub->short_desc);
  }
  return out;
}

}  // namespace orvo::framework::help
