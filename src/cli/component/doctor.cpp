// `component doctor`: cross-checks config.json against components.json and
// the disk. Reads only; its findings are the result and never change the
// exit status.
#include <fmt/format.h>
#include <sys/stat.h>

#include "cli/component/local_views.h"
#include "cli/component/lookups.h"
#include "cli/component/output.h"
#include "cli/component/subcommands.h"
#include "logging/outside.h"
#include "models/response_json.h"

namespace orvo::cli::component {

namespace {

// Field order here is the order of the written keys. An empty version or fix is left out, as in
// the finding about an unreadable registry, which has neither.
constexpr auto kDiagnosticJson = base::JsonRecord<Diagnostic>("Diagnostic")
                                     .Field("component", &Diagnostic::component)
                                     .OmitEmpty("version", &Diagnostic::version)
                                     .Field("severity", &Diagnostic::severity)
                                     .Field("message", &Diagnostic::message)
                                     .OmitEmpty("fix", &Diagnostic::fix);

constexpr auto kComponentHealthJson = base::JsonRecord<ComponentHealth>("ComponentHealth")
                                          .Field("name", &ComponentHealth::name)
                                          .Field("version", &ComponentHealth::version)
                                          .Field("healthy", &ComponentHealth::healthy)
                                          .OmitEmpty("diagnostics", &ComponentHealth::diagnostics);

// Extends the base response record, which supplies the shared fields such as the status set in
// RunDoctor. With no components the key is still written, as null rather than as an empty list.
constexpr auto kDoctorReportJson =
    base::JsonRecord<DoctorReport>("DoctorReport", models::kBaseResponseJson)
        .NullWhenEmpty("components", &DoctorReport::components)
        .Field("healthy", &DoctorReport::healthy);

}  // namespace

base::OJson Diagnostic::ToJson() const { return kDiagnosticJson.Write(*this); }

base::OJson ComponentHealth::ToJson() const { return kComponentHealthJson.Write(*this); }

base::OJson DoctorReport::ToJson() const { return kDoctorReportJson.Write(*this); }

// Two conditions must hold: the configuration names an active version in this channel, and the
// registry records that very version there. If 1.3.0 is active but only 1.2.0 is registered, the
// answer is false.
bool IsComponentInstalled(const config::Config* cfg, const config::ComponentsConfig* reg,
                          const std::string& name, const std::string& channel) {
  if (!reg) return false;
  const std::string active = GetActiveVersion(cfg, channel, name);
  return !active.empty() && IsVersionInstalled(reg, name, channel, active);
}

namespace {

// Only asks whether Stat succeeds and opens nothing, so a path that can't be examined for whatever
// reason counts the same as a missing one.
bool PathReadable(fileops::FileSystem& fs, const std::string& path) {
  return fs.Stat(path).has_value();
}

// Checks one component in order: registered, present on disk, dependencies installed, dependency
// versions compatible. Only a missing registration ends the checks early; the later ones add up,
// so one component can carry several findings.
ComponentHealth ValidateComponent(fileops::FileSystem& fs, const config::Config* cfg,
                                  const config::ComponentsConfig* reg, const std::string& channel,
                                  const std::string& name) {
  ComponentHealth h;
  h.name = name;
  h.version = GetActiveVersion(cfg, channel, name);
  const std::string& v = h.version;
  // Without an active version there is nothing to compare, so the component is returned with no
  // findings, even if other versions of it are registered.
  if (v.empty()) return h;
  // Each finding clears `healthy`, whatever its severity: a warning alone is enough to make the
  // component, and through RunDiagnostics the whole report, unhealthy.
  auto add = [&](const char* severity, std::string message, std::string fix) {
    h.diagnostics.push_back({name, v, severity, std::move(message), std::move(fix)});
    h.healthy = false;
  };
  if (!reg || !IsVersionInstalled(reg, name, channel, v)) {
    add(kSeverityError, fmt::format("{} {} is set as active but is not installed.", name, v),
        fmt::format("orvo component install {} {}", name, v));
    // The checks below start from the registry's record of this version, which doesn't exist here,
    // and `reg` may even be null.
    return h;
  }
  const config::InstalledVersion* rec = reg->Find(name, channel, v);
  // A record with an empty path isn't looked up on disk and yields no finding. A missing path
  // doesn't stop the dependency checks, which need only the registry.
  if (rec && !rec->path.empty() && !PathReadable(fs, rec->path)) {
    add(kSeverityError, fmt::format("{} {} is registered but not found on disk.", name, v),
        fmt::format("orvo component install {} {}", name, v));
  }
  for (const models::Dependency& dep : GetDependencies(reg, name, channel, v)) {
    // Asks only whether the dependency has a registered active version in this channel; the
    // declared range appears in the message but isn't tested. Whether the active version fits the
    // range is left to the next loop.
    if (!IsComponentInstalled(cfg, reg, dep.name, channel)) {
      add(kSeverityError,
          fmt::format("{} {} requires {} {}, but {} is not installed.", name, v, dep.name,
                      dep.version_spec, dep.name),
          fmt::format("orvo component install {}", dep.name));
    }
  }
  // The name is passed as the only entry of the list to check, so the violations found here are
  // reported as this component's own.
  for (const DependencyViolation& viol :
       CheckInstalledDependencyCompatibility(cfg, reg, channel, {name})) {
    add(kSeverityWarning,
        fmt::format("{} {} declares {} {} but active {} is {}.", name, v, viol.dependency,
                    viol.declared_spec, viol.dependency, viol.installed_active_version),
        fmt::format("orvo component install {}", viol.dependency));
  }
  return h;
}

}  // namespace

// An empty `names` means everything known locally. Names given by the caller are checked as they
// come, in their order, without first asking whether they exist.
DoctorReport RunDiagnostics(fileops::FileSystem& fs, const config::Config* cfg,
                            const config::ComponentsConfig* reg, const std::string& channel,
                            const std::vector<std::string>& names) {
  DoctorReport report;
  report.healthy = true;
  std::vector<std::string> to_check = names;
  if (to_check.empty()) {
    // What the registry records first, then what only the configuration
    // names; each part in name order.
    if (reg) {
      for (const auto& [name, comp] : reg->installed_components) to_check.push_back(name);
    }
    if (cfg) {
      auto ch = cfg->channels.find(channel);
      if (ch != cfg->channels.end()) {
        for (const auto& [name, comp] : ch->second.components) {
          // Skips names already taken from the registry, so no component is reported twice. With
          // ovd and sdk registered and sdk and tools configured, the order is ovd, sdk, tools.
          if (!reg || !reg->installed_components.contains(name)) to_check.push_back(name);
        }
      }
    }
  }
  for (const std::string& name : to_check) {
    ComponentHealth h = ValidateComponent(fs, cfg, reg, channel, name);
    // One unhealthy component settles the report's flag, and nothing sets it back to true
    // afterwards.
    if (!h.healthy) report.healthy = false;
    report.components.push_back(std::move(h));
  }
  return report;
}

namespace {

// `asked`: the component named on the command line; empty for all.
std::string RenderDoctor(const DoctorReport& report, const std::string& asked) {
  using logging::Outside;
  // A healthy report is reduced to one line without listing components. That also covers an empty
  // list, where there was nothing to check. Once anything is unhealthy, the healthy components are
  // listed too, marked with a tick.
  if (report.healthy) {
    return asked.empty() ? std::string("✓ All components are healthy")
                         : fmt::format("✓ {} is healthy", Outside{asked});
  }
  std::string text;
  for (const ComponentHealth& c : report.components) {
    text += fmt::format("{} {} {}\n", c.healthy ? "✓" : "✗", Outside{c.name}, Outside{c.version});
    for (const Diagnostic& d : c.diagnostics) {
      text += fmt::format("    {}: {}\n", d.severity, Outside{d.message});
      if (!d.fix.empty()) text += fmt::format("    fix: {}\n", Outside{d.fix});
    }
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

// An unreadable configuration ends the command with the printed error, since it supplies the
// channel for each check. An unreadable registry doesn't: it becomes a finding, so the command
// still produces a report.
Err RunDoctor(ComponentDeps& deps, const std::vector<std::string>& args) {
  auto cfg = LoadConfigOrReport(deps.ConfigManager());
  if (!cfg) return cfg.error();
  // Loaded directly rather than through LoadRegistryOrReport, which would print the failure as the
  // command's error. The pointer below refers into `reg`, which must outlive RunDiagnostics.
  auto reg = deps.ConfigManager().LoadComponentsConfig();
  const config::ComponentsConfig* reg_ptr = reg ? &*reg : nullptr;
  std::vector<std::string> names;
  if (!args.empty()) names.push_back(args[0]);
  DoctorReport report = RunDiagnostics(deps.FS(), &*cfg, reg_ptr, cfg->default_channel, names);
  if (!reg) {
    // Without the registry every check above stands on nothing, and with no
    // active version configured the report would call the state healthy.
    ComponentHealth unreadable;
    unreadable.name = config::kComponentsFileName;
    unreadable.healthy = false;
    unreadable.diagnostics.push_back(
        {config::kComponentsFileName, "", kSeverityError,
         fmt::format("{} cannot be read: {}", config::kComponentsFileName,
                     errors::Text(reg.error())),
         ""});
    // Put first so that the cause is read before its consequences: with a null registry, each
    // active version checked has already been reported as not installed.
    report.components.insert(report.components.begin(), std::move(unreadable));
    report.healthy = false;
  }
  // States that the command itself worked. What it found is in `healthy`, so a report with errors
  // still says "success".
  report.status = "success";
  const std::string asked = args.empty() ? "" : args[0];
  return logging::OutputRecord(report,
                               [&asked](const DoctorReport& r) { return RenderDoctor(r, asked); });
}

// ---- the command ----

namespace {

Err RunDoctorCommand(framework::Command&, const framework::Args& args) {
  return RunDoctor(GroupDeps(), args);
}

}  // namespace

// At most one argument is accepted, which is why RunDoctor looks only at the first.
constexpr framework::Subcommand kDoctorSubcommand = {
    .use = "doctor [component]",
    .short_desc = "Validate local state integrity for installed components",
    .args_rule = framework::MaximumNArgsRule<1>,
    .long_desc =
        "Validate local state integrity: cross-check config.json and components.json\n"
        "for drift, verify on-disk paths exist, detect missing dependencies, and\n"
        "report broken installations.\n"
        "\n"
        "With no arguments, validates all installed components.\n"
        "With a component name, validates only that component.\n"
        "\n"
        "Examples:\n"
        "  orvo component doctor\n"
        "  orvo component doctor ovd\n"
        "  orvo component doctor --json",
    .action = framework::Action<RunDoctorCommand>,
};

}  // namespace orvo::cli::component
