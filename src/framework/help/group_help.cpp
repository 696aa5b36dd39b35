/*
 * Builds a group's help page as one string, from top to bottom. Options are first gathered into
 * temporary flag sets, so that a heading is written only when its set has a visible option.
 */
#include "framework/help/group_help.h"

#include <fmt/format.h>

#include "base/strfmt.h"

namespace orvo::framework::help {
namespace {

// The first flag of a name wins and later ones are skipped, so the order of the calls decides
// which definition is shown.
void AppendFlags(framework::FlagSet& into, const framework::FlagSet& from) {
  for (const auto& f : from.All()) {
    if (!into.Lookup(f->name)) into.AddExisting(f);
  }
}

// A set with only hidden flags counts as empty, which keeps a heading from standing alone.
bool HasVisible(const framework::FlagSet& set) {
  for (const auto& f : set.All()) {
    if (!f->hidden) return true;
  }
  return false;
}

}  // namespace

std::string GroupHelpPage(framework::Command& cmd, const GroupHelpStyle& style) {
  std::string page;
  const std::string& desc =
      cmd.long_desc.empty() && style.short_when_no_long ? cmd.short_desc : cmd.long_desc;
  if (!desc.empty()) page += desc + "\n\n";
  page += fmt::format("Usage:\n  {}\n\n", cmd.UseLine());
  page += "Available Commands:\n";
  for (framework::Command* sub : cmd.Commands()) {
    if (sub->hidden) continue;
    page +=
        fmt::format("  {} {}\n", base::PadRight(sub->Name(), style.name_width), sub->short_desc);
    if (!sub->aliases.empty()) {
      page += fmt::format("    (aliases: {})\n", base::Join(sub->aliases, ", "));
    }
  }
  framework::FlagSet local;
  AppendFlags(local, cmd.Flags());
  AppendFlags(local, cmd.PersistentFlags());
  if (HasVisible(local)) page += "\nFlags:\n" + local.FlagUsages();
  framework::FlagSet inherited;
  // Walks from the nearest parent up to the root, so a nearer definition hides a farther one of
  // the same name.
  for (framework::Command* p = cmd.Parent(); p; p = p->Parent()) {
    AppendFlags(inherited, p->PersistentFlags());
  }
  if (HasVisible(inherited)) page += "\nGlobal Flags:\n" + inherited.FlagUsages();
  page += "\n" + style.footer + "\n";
  return page;
}

}  // namespace orvo::framework::help
