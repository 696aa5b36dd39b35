// A gzip- or bzip2-compressed file read as the bytes it unpacks to, with the
// compressor's own checks: each gzip member's CRC-32 and length, each bzip2
// block's and stream's CRC. The archive readers take their tar stream from
// here, so damage anywhere in the file, its last bytes included, fails the
// extraction instead of installing what it garbled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace orvo::tools {

class Decoder;

class DecompressedStream {
 public:
  // Reads the file open at `fd` (not owned) from its start. The format is
  // told by its first bytes: anything but gzip or bzip2 is refused with
  // "gzip: invalid header". `label` names the file in the Debug line about
  // bytes after its end. zlib and libbz2 are loaded on first use.
  static Result<std::unique_ptr<DecompressedStream>> Open(int fd, std::string label);
  ~DecompressedStream();
  DecompressedStream(const DecompressedStream&) = delete;
  DecompressedStream& operator=(const DecompressedStream&) = delete;

  // The next unpacked bytes, valid until the next call; empty at the end.
  // Members (bzip2 streams) one after another read as one stream, as
  // gzip(1) and bzip2(1) read them. Bytes after the last one that do not
  // begin another (zero padding, anything appended) end the stream with a
  // Debug line, as those programs pass them with a warning. Damage gives
  // "damaged archive: ...".
  Result<std::string_view> Next();

  // Reads and drops what is left, so that the check at the end of the last
  // member runs: a reader that stops at its own end marker calls this.
  Err ReadToEnd();

 private:
  DecompressedStream(int fd, std::string label, std::unique_ptr<Decoder> decoder);
  // Unpacks into out_ until it holds something or the stream has ended.
  Err Fill();
  // Makes `n` bytes of input available unless the file ends first; false
  // when it ended with fewer.
  Result<bool> Want(size_t n);
  // After a member: starts the next one, or ends the stream.
  Err AfterMember();

  int fd_;
  std::string label_;
  std::unique_ptr<Decoder> decoder_;
  std::vector<unsigned char> in_;
  size_t in_pos_ = 0, in_end_ = 0;
  bool file_ended_ = false;
  std::vector<unsigned char> out_;
  size_t out_len_ = 0;
  bool ended_ = false;
};

}  // namespace orvo::tools
