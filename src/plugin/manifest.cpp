/*
 * Turns manifest JSON into checked Manifest values and back. The record tables map JSON keys to
 * struct members and serve both directions, so the ToJson and FromJson methods only forward to
 * them. The bytes can come from a file, a directory or a gzip-compressed tar archive, but each
 * route ends in DecodeManifest followed by ValidateManifest. Failures come back as error values:
 * read and parse errors are wrapped with the path, while validation errors are passed on as they
 * are.
 */
#include "plugin/manifest.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "base/json_record.h"
#include "base/paths.h"
#include "fileops/file.h"
#include "tools/archive_api.h"

namespace orvo::plugin {

namespace {

// No real manifest comes near this; a bigger entry is refused rather than
// read into memory whole.
constexpr size_t kMaxManifestEntryBytes = 16 << 20;

// Manifest records read null as an empty record, in lists too.
constexpr auto kManifestDependencyJson =
    base::JsonRecord<models::Dependency>("ManifestDependency")
        .Field("package", &models::Dependency::name)
        .Field("version_spec", &models::Dependency::version_spec)
        .NullReadsEmpty();

// Field keys are written even when empty and OmitEmpty keys only when they hold something, so an
// empty command becomes {"name":"","binary":""}.
constexpr auto kManifestCommandJson = base::JsonRecord<ManifestCommand>("ManifestCommand")
                                          .Field("name", &ManifestCommand::name)
                                          .OmitEmpty("description", &ManifestCommand::description)
                                          .Field("binary", &ManifestCommand::binary)
                                          .OmitEmpty("aliases", &ManifestCommand::aliases)
                                          .NullReadsEmpty();

// Both numbers are written even at zero, so an empty summary stays distinct from one that is
// absent.
constexpr auto kManifestFilesJson = base::JsonRecord<ManifestFiles>("ManifestFiles")
                                        .Field("count", &ManifestFiles::count)
                                        .Field("total_size_bytes", &ManifestFiles::total_size_bytes)
                                        .NullReadsEmpty();

// Named sets the type name that a decode error shows for the list just before it, such as
// []ManifestCommand when commands holds a string. A missing name or version is no decode error;
// ValidateManifest catches it later.
constexpr auto kManifestJson =
    base::JsonRecord<Manifest>("Manifest")
        .Field("name", &Manifest::name)
        .Field("version", &Manifest::version)
        .OmitEmpty("display_name", &Manifest::display_name)
        .OmitEmpty("description", &Manifest::description)
        .OmitEmpty("platform", &Manifest::platform)
        .OmitEmpty("dependencies", &Manifest::dependencies, kManifestDependencyJson)
        .Named("[]ManifestDependency")
        .OmitEmpty("binaries", &Manifest::binaries)
        .OmitEmpty("commands", &Manifest::commands)
        .Named("[]ManifestCommand")
        .OmitEmpty("files", &Manifest::files)
        .NullReadsEmpty();

// The last path element of an archive entry name, a trailing "/" ignored.
std::string_view LastElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // For "pkg/x/" the view is by now "pkg/x" and the result is "x"; a name made only of slashes
  // ends up empty. The result points into the caller's characters and is valid only as long as
  // they are.
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// libarchive may have no message for a failure, hence the fixed text. The message belongs to the
// handle, so this has to run before the handle is freed.
Err ArchiveError(struct archive* a) {
  const char* text = tools::libarchive::ErrorString(a);
  return errors::New(text && *text ? text : "unknown archive error");
}

}  // namespace

base::OJson ManifestCommand::ToJson() const { return kManifestCommandJson.Write(*this); }

Result<ManifestCommand> ManifestCommand::FromJson(const base::Json& value) {
  return kManifestCommandJson.Read(value);
}

base::OJson ManifestFiles::ToJson() const { return kManifestFilesJson.Write(*this); }

Result<ManifestFiles> ManifestFiles::FromJson(const base::Json& value) {
  return kManifestFilesJson.Read(value);
}

base::OJson Manifest::ToJson() const { return kManifestJson.Write(*this); }

Result<Manifest> Manifest::FromJson(const base::Json& value) { return kManifestJson.Read(value); }

// The JSON value null decodes to an empty manifest and counts as success, so callers have to
// validate before they rely on the name or version.
Result<Manifest> DecodeManifest(std::string_view text) {
  auto json = base::ParseJson(text);
  if (!json) return errors::Fail(json.error());
  return Manifest::FromJson(*json);
}

// A null result means the manifest passed. The name is checked first, so {} is reported as missing
// its name only.
Err ValidateManifest(const Manifest* manifest) {
  if (manifest == nullptr) return errors::New("plugin: manifest is nil");
  if (manifest->name.empty()) return errors::New("plugin: manifest missing required field 'name'");
  if (manifest->version.empty()) {
    return errors::New("plugin: manifest missing required field 'version'");
  }
  return nullptr;
}

// Wrapping keeps the cause, so a caller can still ask errors::IsNotExist about a missing file.
Result<Manifest> ParseManifest(std::string_view path) {
  auto text = fileops::ReadRegularFile(std::string(path));
  if (!text)
    return errors::Fail(errors::Wrap(text.error(), fmt::format("plugin: read manifest {}", path)));
  auto manifest = DecodeManifest(*text);
  if (!manifest) {
    return errors::Fail(
        errors::Wrap(manifest.error(), fmt::format("plugin: parse manifest {}", path)));
  }
  if (Err e = ValidateManifest(&*manifest)) return errors::Fail(e);
  return manifest;
}

Result<Manifest> ReadManifestFromDirectory(std::string_view dir) {
  std::string path = base::JoinPath(dir, kManifestFileName);
  // Looking first gives a missing file and a directory of that name their own messages. A file
  // that vanishes after this point is still reported by ParseManifest.
  auto info = fileops::StatPath(path);
  if (!info) {
    if (errors::IsNotExist(info.error())) {
      return errors::Fail(
          errors::New(fmt::format("plugin: no {} found in directory {}", kManifestFileName, dir)));
    }
    return errors::Fail(errors::Wrap(info.error(), fmt::format("plugin: stat {}", path)));
  }
  if (info->IsDir()) {
    return errors::Fail(errors::New(fmt::format("plugin: {} is a directory, not a file", path)));
  }
  return ParseManifest(path);
}

Result<Manifest> ExtractManifestFromArchive(std::string_view archive_path) {
  const std::string path(archive_path);
  // file is declared before closer and so is destroyed after it: the archive handle, which reads
  // from this descriptor, is freed first.
  auto file = fileops::File::Open(path, O_RDONLY);
  if (!file) {
    return errors::Fail(errors::Wrap(file.error(), fmt::format("plugin: open archive {}", path)));
  }

  // Load comes before the other libarchive wrappers are used, and when it fails there is no handle
  // to free yet.
  if (Err e = tools::libarchive::Load()) return errors::Fail(e);
  struct archive* a = tools::libarchive::ReadNew();
  // Frees the handle on each return below, the error returns included.
  struct Closer {
    struct archive* a;
    ~Closer() { tools::libarchive::ReadFree(a); }
  } closer{a};
  // Only the gzip filter and the tar readers are enabled, so another container, such as zip, is
  // not recognized.
  tools::libarchive::SupportFilterGzip(a);
  tools::libarchive::SupportFormatTar(a);
  tools::libarchive::SupportFormatGnutar(a);

  auto not_gzip = [&](Err cause) {
    return errors::Fail(errors::Wrap(std::move(cause),
                                     fmt::format("plugin: {} is not a valid gzip archive", path)));
  };
  // libarchive falls back to reading an uncompressed stream, so the gzip
  // framing is checked explicitly after the filter bid.
  if (tools::libarchive::ReadOpenFd(a, file->fd(), 64 * 1024) != ARCHIVE_OK)
    return not_gzip(ArchiveError(a));
  if (tools::libarchive::FilterCode(a, 0) != ARCHIVE_FILTER_GZIP) {
    return not_gzip(errors::New("gzip: invalid header"));
  }

  // The loop stops at the first match, so a later manifest in the archive is not looked at. The
  // entry belongs to libarchive, which reuses it for the next header, so it is not freed here.
  struct archive_entry* entry = nullptr;
  while (true) {
    int rc = tools::libarchive::ReadNextHeader(a, &entry);
    if (rc == ARCHIVE_EOF) {
      return errors::Fail(
          errors::New(fmt::format("plugin: no {} found in archive {}", kManifestFileName, path)));
    }
    // The codes fall from ARCHIVE_OK at 0 through ARCHIVE_WARN at -20 to ARCHIVE_FAILED at -25 and
    // ARCHIVE_FATAL at -30, so only the last two stop the read and a warning lets the entry
    // through.
    if (rc < ARCHIVE_WARN) {
      return errors::Fail(
          errors::Wrap(ArchiveError(a), fmt::format("plugin: read tar entry from {}", path)));
    }
    // libarchive can return null for a name it cannot convert, and such an entry is passed over.
    const char* name = tools::libarchive::EntryPathname(entry);
    if (name && LastElement(name) == kManifestFileName) break;
  }

  std::string data;
  char buf[16 * 1024];
  while (true) {
    la_ssize_t n = tools::libarchive::ReadData(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (n == ARCHIVE_WARN) continue;
      return errors::Fail(
          errors::Wrap(ArchiveError(a), fmt::format("plugin: read manifest entry from {}", path)));
    }
    // The limit counts bytes really read, not the size the header claims, and is checked before
    // the append. 16 << 20 is 16777216: an entry of exactly that size passes and one more byte is
    // refused.
    if (data.size() + static_cast<size_t>(n) > kMaxManifestEntryBytes) {
      return errors::Fail(errors::Wrap(
          errors::New(fmt::format("entry is larger than {} bytes", kMaxManifestEntryBytes)),
          fmt::format("plugin: read manifest entry from {}", path)));
    }
    data.append(buf, static_cast<size_t>(n));
  }

  auto manifest = DecodeManifest(data);
  if (!manifest) {
    return errors::Fail(
        errors::Wrap(manifest.error(), fmt::format("plugin: parse manifest in {}", path)));
  }
  if (Err e = ValidateManifest(&*manifest)) return errors::Fail(e);
  return manifest;
}

}  // namespace orvo::plugin
