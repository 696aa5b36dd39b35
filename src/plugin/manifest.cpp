#include "plugin/manifest.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "base/paths.h"
#include "fileops/file.h"
#include "tools/archive_api.h"

namespace orvo::plugin {

namespace {

// No real manifest comes near this; a bigger entry is refused rather than
// read into memory whole.
constexpr size_t kMaxManifestEntryBytes = 16 << 20;

template <class T>
Err ReadRecordList(const base::Json& value, std::string_view what, std::vector<T>& out) {
  if (Err e = base::ExpectArray(value, what)) return e;
  std::vector<T> items;
  for (const auto& element : value) {
    auto item = T::FromJson(element);
    if (!item) return item.error();
    items.push_back(std::move(*item));
  }
  out = std::move(items);
  return nullptr;
}

void PutIfNotEmpty(base::OJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// The last path element of an archive entry name, a trailing "/" ignored.
std::string_view LastElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

Err ArchiveError(struct archive* a) {
  const char* text = tools::libarchive::ErrorString(a);
  return errors::New(text && *text ? text : "unknown archive error");
}

}  // namespace

base::OJson ManifestDependency::ToJson() const {
  base::OJson j = base::OJson::object();
  j["package"] = package;
  j["version_spec"] = version_spec;
  return j;
}

Result<ManifestDependency> ManifestDependency::FromJson(const base::Json& value) {
  ManifestDependency d;
  base::JsonReader r(value, "ManifestDependency");
  r.Read("package", d.package);
  r.Read("version_spec", d.version_spec);
  if (r.Error()) return errors::Fail(r.Error());
  return d;
}

base::OJson ManifestCommand::ToJson() const {
  base::OJson j = base::OJson::object();
  j["name"] = name;
  PutIfNotEmpty(j, "description", description);
  j["binary"] = binary;
  if (!aliases.empty()) j["aliases"] = aliases;
  return j;
}

Result<ManifestCommand> ManifestCommand::FromJson(const base::Json& value) {
  ManifestCommand c;
  base::JsonReader r(value, "ManifestCommand");
  r.Read("name", c.name);
  r.Read("description", c.description);
  r.Read("binary", c.binary);
  r.Read("aliases", c.aliases);
  if (r.Error()) return errors::Fail(r.Error());
  return c;
}

base::OJson ManifestFiles::ToJson() const {
  base::OJson j = base::OJson::object();
  j["count"] = count;
  j["total_size_bytes"] = total_size_bytes;
  return j;
}

Result<ManifestFiles> ManifestFiles::FromJson(const base::Json& value) {
  ManifestFiles f;
  base::JsonReader r(value, "ManifestFiles");
  r.Read("count", f.count);
  r.Read("total_size_bytes", f.total_size_bytes);
  if (r.Error()) return errors::Fail(r.Error());
  return f;
}

base::OJson Manifest::ToJson() const {
  base::OJson j = base::OJson::object();
  j["name"] = name;
  j["version"] = version;
  PutIfNotEmpty(j, "display_name", display_name);
  PutIfNotEmpty(j, "description", description);
  PutIfNotEmpty(j, "platform", platform);
  if (!dependencies.empty()) {
    base::OJson deps = base::OJson::array();
    for (const auto& d : dependencies) deps.push_back(d.ToJson());
    j["dependencies"] = std::move(deps);
  }
  if (!binaries.empty()) j["binaries"] = binaries;
  if (!commands.empty()) {
    base::OJson cmds = base::OJson::array();
    for (const auto& c : commands) cmds.push_back(c.ToJson());
    j["commands"] = std::move(cmds);
  }
  if (files) j["files"] = files->ToJson();
  return j;
}

Result<Manifest> Manifest::FromJson(const base::Json& value) {
  Manifest m;
  base::JsonReader r(value, "Manifest");
  r.Read("name", m.name);
  r.Read("version", m.version);
  r.Read("display_name", m.display_name);
  r.Read("description", m.description);
  r.Read("platform", m.platform);
  r.ReadWith("dependencies", [&](const base::Json& v) {
    return ReadRecordList(v, "[]ManifestDependency", m.dependencies);
  });
  r.Read("binaries", m.binaries);
  r.ReadWith("commands", [&](const base::Json& v) {
    return ReadRecordList(v, "[]ManifestCommand", m.commands);
  });
  r.ReadWith("files", [&](const base::Json& v) -> Err {
    auto f = ManifestFiles::FromJson(v);
    if (!f) return f.error();
    m.files = *f;
    return nullptr;
  });
  if (r.Error()) return errors::Fail(r.Error());
  return m;
}

Result<Manifest> DecodeManifest(std::string_view text) {
  auto json = base::ParseJson(text);
  if (!json) return errors::Fail(json.error());
  return Manifest::FromJson(*json);
}

Err ValidateManifest(const Manifest* manifest) {
  if (manifest == nullptr) return errors::New("plugin: manifest is nil");
  if (manifest->name.empty()) return errors::New("plugin: manifest missing required field 'name'");
  if (manifest->version.empty()) {
    return errors::New("plugin: manifest missing required field 'version'");
  }
  return nullptr;
}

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
  auto file = fileops::File::Open(path, O_RDONLY);
  if (!file) {
    return errors::Fail(errors::Wrap(file.error(), fmt::format("plugin: open archive {}", path)));
  }

  if (Err e = tools::libarchive::Load()) return errors::Fail(e);
  struct archive* a = tools::libarchive::ReadNew();
  struct Closer {
    struct archive* a;
    ~Closer() { tools::libarchive::ReadFree(a); }
  } closer{a};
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

  struct archive_entry* entry = nullptr;
  while (true) {
    int rc = tools::libarchive::ReadNextHeader(a, &entry);
    if (rc == ARCHIVE_EOF) {
      return errors::Fail(
          errors::New(fmt::format("plugin: no {} found in archive {}", kManifestFileName, path)));
    }
    if (rc < ARCHIVE_WARN) {
      return errors::Fail(
          errors::Wrap(ArchiveError(a), fmt::format("plugin: read tar entry from {}", path)));
    }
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
