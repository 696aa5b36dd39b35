// Small operations several modules share: archive extraction, the yes/no
// question, the SDK program's location and a tolerant float comparison.
// (Emptied directories are removed by fileops::Tree::RemoveEmptyParents.)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "fileops/tree.h"

namespace orvo::tools {

class ToolsOperations {
 public:
  virtual ~ToolsOperations() = default;
  // Unpacks a gzip- or bzip2-compressed tar archive into `target_dir` and
  // returns the regular files written, in archive order (AppleDouble "._*"
  // companions are written but not listed). Entries whose name is absolute
  // or leads outside the target stop the extraction with an error; links,
  // devices and pipes are skipped; only the permission bits 0777 are kept;
  // holes of sparse entries stay holes. The compressed stream is read to
  // its end, so a damaged one fails ("damaged archive: ..."), whatever
  // entries it held. `announced_unpacked_bytes` is the size the server
  // announced the package unpacks to: above 0, extraction stops with an
  // error once the regular files' sizes add up past it; 0 (none announced),
  // it stops before the free space of the target's file system falls below
  // 1% of it or 64 MiB, whichever is smaller.
  virtual Result<std::vector<std::string>> ExtractTarball(const std::string& archive_path,
                                                          const std::string& target_dir,
                                                          int64_t announced_unpacked_bytes) = 0;
};

class RealToolsOperations : public ToolsOperations {
 public:
  Result<std::vector<std::string>> ExtractTarball(const std::string& archive_path,
                                                  const std::string& target_dir,
                                                  int64_t announced_unpacked_bytes) override;
};

// ExtractTarball into the directory held by `target` (reached by handle by
// the caller): every directory on the way to an entry is opened through the
// one above it, never through a link, and every file is created in the
// directory that holds it. The list names each file by `target`'s path and
// the entry's name.
Result<std::vector<std::string>> ExtractTarballInto(const std::string& archive_path,
                                                    const fileops::Dir& target,
                                                    int64_t announced_unpacked_bytes);

// What ExtractComponentPackage did to its destination.
struct PackageExtraction {
  bool created_dest = false;  // the destination did not exist before
};

// Unpacks a component package (a gzip- or bzip2-compressed tar archive) into
// `dest_dir`, the path of `dest`. When every entry lies below one shared top directory, that
// directory's contents become `dest_dir`'s. Names are cleaned; names that
// begin with ".." are skipped, absolute names are placed inside (and share
// no top directory). Entries whose real place (following links the archive
// made earlier) or, for links, whose target lies outside the tree are
// skipped; a link already at a place stays; a link whose directory is
// missing fails. Regular files are never written through a link at their
// own place. Hard links, devices and pipes are skipped; only permission
// bits are kept, and directories always keep the owner's read, write and
// search bits. Holes of sparse entries stay holes, and the compressed stream
// is read to its end (a damaged one fails: "damaged archive: ..."). With
// `max_unpacked_bytes` above 0 (the size the server announced), the
// extraction fails once the regular files' sizes add up past it; with none
// announced, before the free space of the file system it writes to falls
// below 1% of it or 64 MiB, whichever is smaller.
//
// The archive is read once, into a staging directory beside `dest_dir`
// that is renamed into place when complete, so a failure leaves `dest_dir`
// as it was. An existing `dest_dir` receives the files instead (merged;
// links already in it stay, files already in it keep their permissions).
// The directory that holds `dest_dir` is reached by handle from the root of
// `dest`'s tree and held; staging, every entry and the placement go through
// handles below it. When that directory is no longer the one the root
// leads to once the version is placed (a directory on the way swapped for a
// link), what was placed is removed again and the extraction fails, naming
// what it found.
// Errors: "create dest dir: ...", "open archive: ...", "read gzip: ...",
// "read tar entry: ...", "mkdir for file <path>: ...", "create <path>: ...",
// "write <path>: ...", "symlink <path>: ...", "mkdir <path>: ...", the
// unpacked size's "the archive's entries add up to more than ...", and
// "damaged archive: ..." for a stream that fails its check. Inside
// an interrupt scope an interrupt stops it before the next entry
// (fileops::ErrInterrupted).
Result<PackageExtraction> ExtractComponentPackage(const std::string& archive_path,
                                                  const fileops::Place& dest,
                                                  int64_t max_unpacked_bytes = 0);
// The same through `holder`, the chain down to the directory that holds
// `dest` as the caller walked (and holds) it.
Result<PackageExtraction> ExtractComponentPackageAt(const std::string& archive_path,
                                                    const fileops::Place& dest,
                                                    const fileops::DirChain& holder,
                                                    int64_t max_unpacked_bytes = 0);

// The yes/no question: prints "<question> [Y]: " (or "[N]") and reads one
// line; empty means the default, "y"/"yes" yes, anything else no; a failed
// read gives the default. Callers always go through this variable.
using PromptFunc = std::function<bool(std::string_view question, bool default_yes)>;
extern PromptFunc PromptYesNo;

// The standard implementation behind PromptYesNo.
bool StandardPromptYesNo(std::string_view question, bool default_yes);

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
// The same below the SDK directory open at `dirfd`: "bin/orvo" or
// "bin/tavrin".
std::string TavrinBinaryBelow(int dirfd);

// |a - b| <= 1e-5.
bool FloatEqual(double a, double b);

}  // namespace orvo::tools
