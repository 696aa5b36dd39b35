/*
 * Implements the file helpers on plain system calls and std::filesystem. Reading and writing work
 * on whole files, while RemoveTree and TreeSnapshot walk whole trees. Both walks treat a symbolic
 * link as an entry of its own and do not descend through it.
 */
#include "tests/support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvo::test_support {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  // Read in large pieces into a string sized once: some callers read whole
  // executables (a sanitizer build's is over 100 MiB) several times a test.
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  struct stat st {};
  // The size is only a hint for the allocation. The loop below reads to the end, so a file that
  // reports size 0 but has content is still read.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

void WriteText(const std::string& path, const std::string& text, std::optional<mode_t> mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Applied once the stream is closed, so a read-only mode cannot hinder the write. Without a
  // mode, an existing file keeps the one it had.
  if (mode) ::chmod(path.c_str(), *mode);
}

void WriteScript(const std::string& path, const std::string& body) {
  WriteText(path, "#!/bin/sh\n" + body, 0755);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // Follows links, unlike Exists: a dangling link exists but has mode 0 here.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string MakeTempDir(const std::string& label) {
  // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
  std::string tmpl = (fs::temp_directory_path() / (label + "-XXXXXX")).string();
  char* dir = ::mkdtemp(tmpl.data());
  EXPECT_NE(dir, nullptr) << "mkdtemp " << tmpl;
  return tmpl;
}

namespace {

// The folder is opened up before it is listed, since listing needs those permissions. Links are
// skipped so that no folder outside the tree has its mode changed.
void MakeWritable(const fs::path& dir) {
  ::chmod(dir.c_str(), 0700);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) MakeWritable(it->path());
  }
}

}  // namespace

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  // The slower walk over the modes is needed only when the plain removal failed.
  if (fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  MakeWritable(path);
  fs::remove_all(path, ec);
}

std::map<std::string, std::string> TreeSnapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  // A tree that cannot be read throws: an incomplete snapshot would hide
  // what it is there to show.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    // The decimal mode includes the file type: a regular file with permissions 0644 and the text
    // "hi" becomes "33188:hi".
    std::string v = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      v += ":" + ReadText(e.path().string());
    } else if (S_ISLNK(st.st_mode)) {
      v += "->" + fs::read_symlink(e.path()).string();
    }
    out[e.path().lexically_relative(root).string()] = v;
  }
  return out;
}

}  // namespace orvo::test_support
