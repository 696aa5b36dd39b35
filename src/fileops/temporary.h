// The run's own temporaries. Every file, directory and link that a run
// makes for a while (a download, an installer's directory, a package being
// staged, a link about to be renamed into place) is held by one Temporary
// from the moment it is made: the directory that holds it, its name there,
// and a descriptor of what was made. It goes on every way out of the work
// that made it (the end of that work, a failure, and the failure that an
// interrupt turns into, fileops/interrupt.h) unless the work put it in place
// (Keep), and only while its name in the held directory still leads to what
// this run made (same device and inode): an entry swapped in meanwhile
// (another file, a link, a directory) is not the run's and stays. What a
// run that was killed left is for the sweeps of fileops/staging.h.
//
// Each road keeps its own names: the name shape is its maker's business
// (NewStagingName, "<dest>.tmp", "<leaf>.link-<pid>"); this is only how
// the made entry is held and removed.
#pragma once

#include <string>

#include "errors/errors.h"
#include "fileops/dir.h"
#include "fileops/file.h"
#include "fileops/lock.h"
#include "fileops/tree.h"

namespace orvo::fileops {

// The folder for the run's temporaries outside the installation: $TMPDIR,
// else /tmp.
std::string TempDir();

class Temporary {
 public:
  // What is removed: a file (or a link), or a directory with everything
  // below it (Dir::RemoveTree, which crosses no mount point).
  enum class Kind { kFile, kDir };

  Temporary() = default;
  // Holds the entry `name` of `holder` that this run has just made, by
  // `made`: the lock this run holds on it (a staging entry's, which then
  // lasts until the entry goes), or a descriptor of its own of it (O_PATH
  // will do, for a link).
  Temporary(Dir holder, std::string name, HeldLock made, Kind kind);
  Temporary(Dir holder, std::string name, File made, Kind kind);
  // The same with a descriptor of its own, duplicated from `fd` (which the
  // caller keeps, to write through and close).
  static Result<Temporary> Adopt(Dir holder, std::string name, int fd, Kind kind);
  // Of a link this run has just made at `name` in `holder` (held by a
  // handle of its own): its descriptor is one of the link itself, never of
  // what it leads to.
  static Result<Temporary> AdoptLink(const Dir& holder, std::string name);

  Temporary(Temporary&& other) noexcept = default;
  Temporary& operator=(Temporary&& other) noexcept;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  // A removal that fails here costs only disk space: the work's own result
  // is what is reported, and a staging entry waits for a later sweep.
  ~Temporary() { (void)Remove(); }

  // Whether it is still this run's to remove.
  bool held() const { return holder_.is_open(); }
  const std::string& Path() const { return path_; }
  const std::string& Name() const { return name_; }
  // The directory that holds it, as held since it was made.
  const Dir& Holder() const { return holder_; }
  // It was put in place (renamed or linked) or handed on: nothing to
  // remove. The descriptor, and a lock held on it, go.
  void Keep();
  // Removes it now while its name still leads to what was made, then lets
  // go as Keep does. Gone, kept or swapped for something else: nothing to
  // do.
  Err Remove();

 private:
  const File& Made() const { return lock_.held() ? lock_.file() : own_; }
  void LetGo();

  Dir holder_;
  std::string name_;
  std::string path_;
  HeldLock lock_;  // or
  File own_;
  Kind kind_ = Kind::kFile;
};

// The temporary file of a copy or a download into `dest`: "<name>.tmp"
// beside it, in the directory that holds it (reached by handle, made when
// missing), made or cut to length 0 (never through a link), for the caller
// to write through `*write` and then rename into place. Errors: "failed to
// create destination directory: ...", "failed to create temporary file:
// ...".
Result<Temporary> CreateTmpBeside(const Place& dest, File* write);

}  // namespace orvo::fileops
