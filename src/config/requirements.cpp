/*
 * Finds, reads and writes a project's requirements file. A search climbs from a directory towards
 * the root and passes over files that fail the project-file check; the file it settles on is read,
 * parsed and decoded, and then its version must not be empty. When decoding fails, a small scanner
 * walks the raw text to find where the wrong value ends. SaveJSONFile and the savers built on it
 * write under RequirementsLock, which must be acquired before Save; ReplaceFileKeepingMode does
 * not take it. The search and read helpers carry a flag for warnings and logging, which
 * FindProjectPin turns off.
 */
#include "config/requirements.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/json_record.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "config/file_fault.h"
#include "config/state_files.h"
#include "fileops/atomic.h"
#include "fileops/context.h"
#include "fileops/file.h"
#include "fileops/lock.h"
#include "fileops/rows.h"
#include "fileops/staging.h"
#include "logging/logger.h"
#include "logging/op_logger.h"
#include "logging/outside.h"

namespace orvo::config {
namespace {

// ---- byte positions in a syntactically valid JSON text ----

size_t SkipWs(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// The offset just past the value that starts at `i`.
size_t ValueEnd(std::string_view t, size_t i) {
  // Recurses once per nesting level and steps over colons and commas without looking at them, so
  // the text must already have parsed as JSON. For {"a":[1]} at 0 the inner array starts at 5 and
  // ends at 8, where the closing brace stands, and the result is 9.
  if (i >= t.size()) return t.size();
  char c = t[i];
  if (c == '"') return base::JsonStringEnd(t, i);
  if (c == '{' || c == '[') {
    char close = c == '{' ? '}' : ']';
    i = SkipWs(t, i + 1);
    if (i < t.size() && t[i] == close) return i + 1;
    while (i < t.size()) {
      if (c == '{') {
        i = SkipWs(t, base::JsonStringEnd(t, i));
        i = SkipWs(t, i + 1);  // ':'
      }
      i = SkipWs(t, ValueEnd(t, i));
      if (i < t.size() && t[i] == close) return i + 1;
      i = SkipWs(t, i + 1);  // ','
    }
    return t.size();
  }
  while (i < t.size() && std::string_view(",]} \t\r\n").find(t[i]) == std::string_view::npos) ++i;
  return i;
}

// Both offsets count from the start of the whole text, not of the object, and `value_end` is one
// past the last byte of the value.
struct Member {
  std::string key;
  size_t value_start;
  size_t value_end;
};

// The members of the object that starts at `i`, in document order.
std::vector<Member> Members(std::string_view t, size_t i) {
  std::vector<Member> out;
  i = SkipWs(t, i + 1);
  if (i < t.size() && t[i] == '}') return out;
  while (i < t.size()) {
    size_t key_end = base::JsonStringEnd(t, i);
    std::string key;
    if (auto k = base::ParseJson(t.substr(i, key_end - i)); k && k->is_string()) {
      key = k->get<std::string>();
    }
    i = SkipWs(t, key_end);
    i = SkipWs(t, i + 1);  // ':'
    size_t end = ValueEnd(t, i);
    out.push_back({std::move(key), i, end});
    i = SkipWs(t, end);
    if (i >= t.size() || t[i] == '}') break;
    i = SkipWs(t, i + 1);  // ','
  }
  return out;
}

// In valid JSON only the literal null starts with these bytes, so no check of what follows is
// needed. `i` may equal the text's length but not exceed it, or substr throws.
bool IsNull(std::string_view t, size_t i) { return t.substr(i, 4) == "null"; }

// Where the first value of the wrong type ends in a requirements text.
size_t RequirementsTypeFault(std::string_view t) {
  // Zero means no fault was found; it cannot be a real answer, since a value takes at least one
  // byte. For {"orvoSdkVersion":5} the number is at offset 18, so the result is 19, which is also
  // its position counted from one.
  size_t root = SkipWs(t, 0);
  if (root >= t.size() || IsNull(t, root)) return 0;
  if (t[root] != '{') return ValueEnd(t, root);
  for (const Member& m : Members(t, root)) {
    char c = t[m.value_start];
    bool null = IsNull(t, m.value_start);
    if (base::EqualFold(m.key, "orvoSdkVersion")) {
      if (c != '"' && !null) return m.value_end;
    } else if (base::EqualFold(m.key, "components")) {
      if (null) continue;
      if (c != '{') return m.value_end;
      for (const Member& e : Members(t, m.value_start)) {
        if (t[e.value_start] != '"' && !IsNull(t, e.value_start)) return e.value_end;
      }
    }
  }
  return 0;
}

Err LogError(Err err) { return logging::OpLogger("command").LogAndReturn(std::move(err)); }

// A null document reads as the empty record, which then fails for its
// missing version.
constexpr auto kSDKRequirementsJson =
    base::JsonRecord<SDKRequirements>("SDKRequirements")
        .NullReadsEmpty()
        .Field("orvoSdkVersion", &SDKRequirements::orvo_sdk_version)
        .OmitEmpty("components", &SDKRequirements::components);

// LoadJSONFile, logging its errors or not. Each error keeps the file's fault
// (FileFaultError) in its chain, with the place as a line and a column.
Err ReadJSONFile(const std::string& path, const JsonTarget& target, bool log_errors) {
  auto log = [log_errors](Err err) { return log_errors ? LogError(std::move(err)) : err; };
  constexpr const char* kWhat = kRequirementsFileWhat;
  auto data = fileops::ReadRegularFile(path);
  if (!data) return ReadFault(kWhat, path, data.error());
  const std::string& text = *data;
  // The two blank cases are told apart before parsing, so that the message names the actual state
  // of the file instead of a syntax error at its end.
  if (text.empty()) {
    return log(errors::WithCause(fmt::format("file is empty ({})", path),
                                 DecodeFault(kWhat, path, text, nullptr)));
  }
  if (base::TrimSpace(text).empty()) {
    return log(errors::WithCause(fmt::format("file contains only whitespace ({})", path),
                                 DecodeFault(kWhat, path, text, nullptr)));
  }
  auto parsed = base::ParseJson(text);
  if (!parsed) {
    // The position counts the bytes up to and including the offending one;
    // an early end counts as the text's length. Too deep a nesting is
    // reported the same way, at the bracket that went too deep.
    Err fault = DecodeFault(kWhat, path, text, parsed.error());
    // Only a syntax error with a nonzero offset has a place to report; other parse errors fall
    // through to the message that carries their own text.
    if (auto* syntax = errors::As<base::JsonSyntaxError>(parsed.error());
        syntax && syntax->Offset() > 0) {
      return log(errors::WithCause(
          fmt::format("malformed JSON at position {} in file ({})", syntax->Offset(), path),
          fault));
    }
    return log(errors::WithCause(
        fmt::format("invalid JSON in file ({}): {}", path, errors::Text(parsed.error())), fault));
  }
  const base::Json& doc = *parsed;
  if (Err e = target.decode(doc)) {
    // The scan runs only after decoding has failed. A target without a scanner, or a scan that
    // finds nothing, gives 0 and leads to the message without a position.
    size_t pos = target.type_fault_end ? target.type_fault_end(text) : 0;
    if (pos > 0) {
      return log(
          errors::WithCause(fmt::format("invalid JSON type at position {} in file ({})", pos, path),
                            TypeFaultAt(kWhat, path, text, pos, e)));
    }
    return log(
        errors::WithCause(fmt::format("invalid JSON in file ({}): {}", path, errors::Text(e)),
                          DecodeFault(kWhat, path, text, e)));
  }
  return nullptr;
}

// LoadTavrinRequirements, logging its errors or not.
Result<SDKRequirements> ReadRequirements(const std::string& path, bool log_errors) {
  // Filled by the decode callback through its reference capture, so it holds the file's content
  // only once ReadJSONFile has returned without an error.
  SDKRequirements req;
  JsonTarget target{[&](const base::Json& j) -> Err {
                      auto parsed = SDKRequirements::FromJson(j);
                      if (!parsed) return parsed.error();
                      req = std::move(*parsed);
                      return nullptr;
                    },
                    RequirementsTypeFault};
  if (Err e = ReadJSONFile(path, target, log_errors)) return errors::Fail(e);
  // Tested after decoding because an empty string is valid JSON of the right type. Callers can
  // therefore rely on a version that is not empty whenever this function succeeds.
  if (req.orvo_sdk_version.empty()) {
    Err missing = errors::New(fmt::format("orvoSdkVersion is missing or empty in file ({})", path));
    return errors::Fail(log_errors ? LogError(std::move(missing)) : missing);
  }
  return req;
}

}  // namespace

base::OJson SDKRequirements::ToJson() const { return kSDKRequirementsJson.Write(*this); }

Result<SDKRequirements> SDKRequirements::FromJson(const base::Json& j) {
  return kSDKRequirementsJson.Read(j);
}

// An empty string in a successful result means that no directory up to the top holds the file; the
// error case is a working directory that cannot be read. From /a/b the candidates lie in /a/b, /a
// and /.
Result<std::string> FindFile(const std::string& start_dir, const std::string& file_name) {
  std::string dir = start_dir;
  if (dir.empty()) {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return errors::Fail(errors::FromErrno(errno));
    dir = buf;
  }
  dir = base::CleanPath(dir);
  while (true) {
    std::string candidate = base::JoinPath(dir, file_name);
    struct stat st {};
    // stat follows links and the kind of entry is not checked, so a directory of that name matches
    // too, while a dangling link is passed over.
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
    std::string parent = base::DirName(dir);
    if (parent == dir) return std::string();
    dir = parent;
  }
}

namespace {

// FindTavrinRequirementsFile; without `warn` the files passed over get no
// warning.
Result<std::string> FindRequirementsFile(const std::string& start_dir, bool warn) {
  std::string dir = start_dir;
  while (true) {
    auto found = FindFile(dir, kRequirementsFileName);
    if (!found || found->empty()) return found;
    if (warn ? TrustedRequirementsFile(*found) : fileops::TrustProjectFile(*found).holds()) {
      return found;
    }
    // Resumes one level above the rejected file: after /a/b/f the search goes on from /a. A file
    // directly in the root gives the same directory twice, which ends the loop.
    dir = base::DirName(base::DirName(*found));
    if (dir == base::DirName(*found)) return std::string();
  }
}

}  // namespace

Result<std::string> FindTavrinRequirementsFile(const std::string& start_dir) {
  return FindRequirementsFile(start_dir, true);
}

fileops::Verdict JudgeRequirementsFile(const std::string& path) {
  fileops::Verdict verdict = fileops::TrustProjectFile(path);
  if (verdict.holds()) return verdict;
  static std::mutex mu;
  // Allocated once and never destroyed, so it stays usable while other static objects are torn
  // down at exit. The mutex covers only the insertion, whose result lets the first caller for a
  // path log the warning.
  static auto* warned = new std::set<std::string>;
  {
    std::lock_guard lock(mu);
    if (!warned->insert(path).second) return verdict;
  }
  logging::Warn(fmt::format("ignoring {}: {}", logging::Outside{path}, verdict.Text()));
  return verdict;
}

bool TrustedRequirementsFile(const std::string& path) {
  return JudgeRequirementsFile(path).holds();
}

// ---- the write lock ----

Result<RequirementsLock> RequirementsLock::Acquire(const std::string& path) {
  RequirementsLock lock;
  // Links are resolved first so that writers reaching the file by different links lock the same
  // directory. The directory is locked rather than the file because the file may not exist yet and
  // a save replaces it.
  const std::string target = fileops::ResolveLinks(path);
  lock.dir_ = base::DirName(target);
  lock.name_ = base::BaseName(target);
  // Opened, never created: a link to a place that does not exist fails here.
  auto dir = fileops::File::Open(lock.dir_, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    return errors::Fail(
        errors::NewLockError(lock.dir_, "acquire", "failed to open the directory", dir.error()));
  }
  const fileops::Context ctx = fileops::Context::WithTimeout(LockTimeout());
  // The first attempt is made at once; later ones every 100 ms.
  auto held = fileops::TakeLock(std::move(*dir), fileops::LockMode::kExclusive, ctx);
  if (!held) {
    // The context tells the two failures apart: if it has expired, the wait for another holder ran
    // out, otherwise taking the lock itself failed.
    if (Err timeout = ctx.Error()) {
      return errors::Fail(errors::NewTimeoutError(
          "lock acquisition", "context timeout",
          errors::WithCause(
              fmt::format("{}; another process is changing the requirements file in {}",
                          errors::Text(timeout), lock.dir_),
              timeout)));
    }
    return errors::Fail(errors::NewLockError(lock.dir_, "acquire", "flock failed", held.error()));
  }
  lock.dir_lock_ = std::move(*held);
  struct stat st {};
  // The effective user stands in when the file does not exist yet. The name was already resolved,
  // so a link found there now is not followed.
  uid_t owner = ::geteuid();
  if (::fstatat(lock.dir_lock_.fd(), lock.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    owner = st.st_uid;
  }
  // Must come after the lock is taken: no other holder can then be in the middle of a save whose
  // temporary file this would remove.
  fileops::SweepRequirementsTemporaries(lock.dir_lock_, lock.name_, owner);
  return lock;
}

// Encoding comes first, so a record that cannot be encoded leaves the file untouched. The write
// goes through the descriptor of the locked directory.
Err RequirementsLock::Save(const base::OJson& record) const {
  auto bytes = base::EncodeJson(record, base::JsonStyle::kState);
  if (!bytes) return bytes.error();
  return fileops::ReplaceFileKeepingOwner(dir_lock_.fd(), dir_, name_, *bytes, kStateFileMode);
}

Err LoadJSONFile(const std::string& path, const JsonTarget& target) {
  return ReadJSONFile(path, target, true);
}

Err ReplaceFileKeepingMode(const std::string& path, std::string_view data, mode_t new_mode) {
  // The write follows a link at the path as every state file's write does
  // (fileops::OpenStatePlace); the mode is the file's it finally names.
  mode_t mode = new_mode;
  struct stat st {};
  // The mask keeps the permission bits and drops the file type and the set-id and sticky bits, so
  // 0100640 becomes 0640. When stat fails, `new_mode` stays.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  return fileops::DefaultFileOps().AtomicWriteFile(path, data, mode);
}

// The lock covers the write alone. A caller that reads, changes and saves the file must hold a
// RequirementsLock across all three steps, or a change made in between is lost.
Err SaveJSONFile(const std::string& path, const base::OJson& record) {
  auto lock = RequirementsLock::Acquire(path);
  if (!lock) return lock.error();
  return lock->Save(record);
}

Result<SDKRequirements> LoadTavrinRequirements(const std::string& path) {
  return ReadRequirements(path, true);
}

Err SaveTavrinRequirements(const std::string& path, const SDKRequirements& requirements) {
  return SaveJSONFile(path, requirements.ToJson());
}

// For callers that already hold the lock. The overload taking a path would open the directory
// again and wait for this very lock until the timeout.
Err SaveTavrinRequirements(const RequirementsLock& lock, const SDKRequirements& requirements) {
  return lock.Save(requirements.ToJson());
}

Result<std::string> GetVersionFromRequirements() {
  auto path = FindTavrinRequirementsFile("");
  if (!path) return errors::Fail(path.error());
  // No file is not an error and gives an empty version, whereas a file that is found but cannot be
  // read, decoded or lacks its version is one.
  if (path->empty()) return std::string();
  auto req = LoadTavrinRequirements(*path);
  if (!req) return errors::Fail(req.error());
  return req->orvo_sdk_version;
}

// Runs the same search and checks as GetVersionFromRequirements with both flags off, and returns
// the path beside the version. A default ProjectPin means that no file was found.
Result<ProjectPin> FindProjectPin() {
  auto path = FindRequirementsFile("", false);
  if (!path) return errors::Fail(path.error());
  if (path->empty()) return ProjectPin{};
  auto req = ReadRequirements(*path, false);
  if (!req) return errors::Fail(req.error());
  return ProjectPin{*path, req->orvo_sdk_version};
}

}  // namespace orvo::config
