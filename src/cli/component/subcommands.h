// The records of the component group's subcommands, each kept beside its
// handler, and what their actions share: the group's seams and the install
// lock.
#pragma once

#include <functional>

#include "cli/component/deps.h"
#include "errors/errors.h"
#include "framework/group.h"

namespace orvo::cli::component {

extern const framework::Subcommand kListSubcommand;                // list.cpp
extern const framework::Subcommand kListRemoteSubcommand;          // list_remote.cpp
extern const framework::Subcommand kCompatibleSubcommand;          // compatible.cpp
extern const framework::Subcommand kInstallSubcommand;             // install.cpp
extern const framework::Subcommand kUninstallSubcommand;           // uninstall.cpp
extern const framework::Subcommand kUseSubcommand;                 // use.cpp
extern const framework::Subcommand kUseTrackSubcommand;            // use.cpp
extern const framework::Subcommand kViewSubcommand;                // view.cpp
extern const framework::Subcommand kInfoSubcommand;                // info.cpp
extern const framework::Subcommand kUpdateSubcommand;              // update.cpp
extern const framework::Subcommand kTreeSubcommand;                // tree.cpp
extern const framework::Subcommand kRequirementsSubcommand;        // requirements.cpp
extern const framework::Subcommand kRequirementsListSubcommand;    // requirements.cpp
extern const framework::Subcommand kRequirementsAddSubcommand;     // requirements.cpp
extern const framework::Subcommand kRequirementsRemoveSubcommand;  // requirements.cpp
extern const framework::Subcommand kRequirementsInitSubcommand;    // requirements.cpp
extern const framework::Subcommand kPruneSubcommand;               // prune.cpp
extern const framework::Subcommand kDoctorSubcommand;              // doctor.cpp

// The one bundle of the group's seams, shared by all its commands: made on
// first use (it touches no file and makes no client until a handler asks)
// and kept for the process.
ComponentDeps& GroupDeps();

// A command that writes below the installation directory or into
// components.json runs under the install lock, so that no setup moves the
// directory meanwhile; the group's manager reads where it is only once the
// lock is held. A lock that cannot be taken is the command's error result.
Err UnderInstallLock(ComponentDeps& deps, const std::function<Err()>& run);

}  // namespace orvo::cli::component
