#include "tools/decompress.h"

#include <bzlib.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dynload/dynload.h"
#include "logging/logger.h"

namespace orvo::tools {

// What one call of a decoder did.
struct DecodeStep {
  size_t consumed = 0;
  size_t produced = 0;
  bool member_ended = false;  // the member's trailer was read and its check passed
};

// One compressed format: unpacks a member at a time.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual const char* Name() const = 0;
  // Unpacks from `in` into `out`. Damage: the library's own words.
  virtual Result<DecodeStep> Decode(const unsigned char* in, size_t in_len, unsigned char* out,
                                    size_t out_len) = 0;
  // Prepares for the member that follows the one just ended.
  virtual Err Restart() = 0;
  // How many first bytes tell whether another member begins, and whether
  // they do.
  virtual size_t MagicSize() const = 0;
  virtual bool BeginsMember(const unsigned char* bytes) const = 0;
};

namespace {

// The types come from the headers' own declarations (decltype does not
// reference the functions, so nothing links against the libraries).
struct ZlibApi {
  decltype(&::inflateInit2_) inflate_init2 = nullptr;
  decltype(&::inflate) inflate = nullptr;
  decltype(&::inflateReset) inflate_reset = nullptr;
  decltype(&::inflateEnd) inflate_end = nullptr;

  static constexpr const char* kWhat = "zlib";
  static constexpr const char* kSoname = "libz.so.1";

  std::vector<dynload::Symbol> Slots() {
    return {
        dynload::Slot("inflateInit2_", inflate_init2),
        dynload::Slot("inflate", inflate),
        dynload::Slot("inflateReset", inflate_reset),
        dynload::Slot("inflateEnd", inflate_end),
    };
  }
};

struct Bzip2Api {
  decltype(&::BZ2_bzDecompressInit) init = nullptr;
  decltype(&::BZ2_bzDecompress) decompress = nullptr;
  decltype(&::BZ2_bzDecompressEnd) end = nullptr;

  static constexpr const char* kWhat = "libbz2";
  static constexpr const char* kSoname = "libbz2.so.1.0";

  std::vector<dynload::Symbol> Slots() {
    return {
        dynload::Slot("BZ2_bzDecompressInit", init),
        dynload::Slot("BZ2_bzDecompress", decompress),
        dynload::Slot("BZ2_bzDecompressEnd", end),
    };
  }
};

Err Damaged(std::string what) { return errors::New("damaged archive: " + what); }

class GzipDecoder : public Decoder {
 public:
  static Result<std::unique_ptr<Decoder>> Make() {
    if (Err e = dynload::Library<ZlibApi>::Load()) return errors::Fail(e);
    auto d = std::unique_ptr<GzipDecoder>(new GzipDecoder);
    // 16 + the largest window: the gzip wrapper, whose CRC-32 and length
    // zlib checks at the end of each member.
    int rc = Api().inflate_init2(&d->z_, 16 + MAX_WBITS, ZLIB_VERSION,
                                 static_cast<int>(sizeof(z_stream)));
    if (rc != Z_OK) return errors::Fail(errors::New(fmt::format("zlib: cannot start ({})", rc)));
    d->live_ = true;
    return std::unique_ptr<Decoder>(std::move(d));
  }
  ~GzipDecoder() override {
    if (live_) Api().inflate_end(&z_);
  }

  const char* Name() const override { return "gzip"; }

  Result<DecodeStep> Decode(const unsigned char* in, size_t in_len, unsigned char* out,
                            size_t out_len) override {
    z_.next_in = const_cast<Bytef*>(in);  // zlib's input is not written
    z_.avail_in = static_cast<uInt>(in_len);
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(out_len);
    int rc = Api().inflate(&z_, Z_NO_FLUSH);
    DecodeStep step{in_len - z_.avail_in, out_len - z_.avail_out, rc == Z_STREAM_END};
    switch (rc) {
      case Z_OK:
      case Z_STREAM_END:
      case Z_BUF_ERROR:  // no progress without more input: the caller's to judge
        return step;
      case Z_MEM_ERROR:
        return errors::Fail(errors::New("gzip: out of memory"));
      default:
        return errors::Fail(Damaged(
            fmt::format("invalid gzip data ({})", z_.msg ? z_.msg : "preset dictionary needed")));
    }
  }

  Err Restart() override {
    if (Api().inflate_reset(&z_) != Z_OK) return errors::New("zlib: cannot restart");
    return nullptr;
  }

  size_t MagicSize() const override { return 2; }
  bool BeginsMember(const unsigned char* b) const override { return b[0] == 0x1f && b[1] == 0x8b; }

 private:
  GzipDecoder() = default;
  static ZlibApi& Api() { return dynload::Library<ZlibApi>::Table(); }

  z_stream z_{};
  bool live_ = false;
};

class Bzip2Decoder : public Decoder {
 public:
  static Result<std::unique_ptr<Decoder>> Make() {
    if (Err e = dynload::Library<Bzip2Api>::Load()) return errors::Fail(e);
    auto d = std::unique_ptr<Bzip2Decoder>(new Bzip2Decoder);
    if (Err e = d->Start()) return errors::Fail(e);
    return std::unique_ptr<Decoder>(std::move(d));
  }
  ~Bzip2Decoder() override { Stop(); }

  const char* Name() const override { return "bzip2"; }

  Result<DecodeStep> Decode(const unsigned char* in, size_t in_len, unsigned char* out,
                            size_t out_len) override {
    // libbz2's input is not written either.
    b_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
    b_.avail_in = static_cast<unsigned>(in_len);
    b_.next_out = reinterpret_cast<char*>(out);
    b_.avail_out = static_cast<unsigned>(out_len);
    int rc = Api().decompress(&b_);
    DecodeStep step{in_len - b_.avail_in, out_len - b_.avail_out, rc == BZ_STREAM_END};
    switch (rc) {
      case BZ_OK:
      case BZ_STREAM_END:
        return step;
      case BZ_MEM_ERROR:
        return errors::Fail(errors::New("bzip2: out of memory"));
      case BZ_DATA_ERROR_MAGIC:
        return errors::Fail(Damaged("invalid bzip2 data (bad magic value)"));
      default:
        return errors::Fail(Damaged("invalid bzip2 data (data integrity error)"));
    }
  }

  // Each bzip2 stream carries its own header: a fresh decompressor reads it.
  Err Restart() override {
    Stop();
    return Start();
  }

  size_t MagicSize() const override { return 4; }
  bool BeginsMember(const unsigned char* b) const override {
    return b[0] == 'B' && b[1] == 'Z' && b[2] == 'h' && b[3] >= '1' && b[3] <= '9';
  }

 private:
  Bzip2Decoder() = default;
  static Bzip2Api& Api() { return dynload::Library<Bzip2Api>::Table(); }
  Err Start() {
    b_ = bz_stream{};
    int rc = Api().init(&b_, /*verbosity=*/0, /*small=*/0);
    if (rc != BZ_OK) return errors::New(fmt::format("libbz2: cannot start ({})", rc));
    live_ = true;
    return nullptr;
  }
  void Stop() {
    if (live_) Api().end(&b_);
    live_ = false;
  }

  bz_stream b_{};
  bool live_ = false;
};

constexpr size_t kInputSize = 64 * 1024;
constexpr size_t kOutputSize = 128 * 1024;

}  // namespace

DecompressedStream::DecompressedStream(int fd, std::string label, std::unique_ptr<Decoder> decoder)
    : fd_(fd),
      label_(std::move(label)),
      decoder_(std::move(decoder)),
      in_(kInputSize),
      out_(kOutputSize) {}

DecompressedStream::~DecompressedStream() = default;

Result<std::unique_ptr<DecompressedStream>> DecompressedStream::Open(int fd, std::string label) {
  unsigned char magic[3] = {0, 0, 0};
  ssize_t n;
  do {
    n = ::pread(fd, magic, sizeof magic, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errors::Fail(errors::FromErrno(errno));
  if (n == 0) return errors::Fail(errors::New("EOF"));
  Result<std::unique_ptr<Decoder>> decoder = errors::Fail(errors::New("gzip: invalid header"));
  if (n >= 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
    decoder = GzipDecoder::Make();
  } else if (n >= 3 && magic[0] == 'B' && magic[1] == 'Z' && magic[2] == 'h') {
    decoder = Bzip2Decoder::Make();
  }
  if (!decoder) return errors::Fail(decoder.error());
  return std::unique_ptr<DecompressedStream>(
      new DecompressedStream(fd, std::move(label), std::move(*decoder)));
}

Result<std::string_view> DecompressedStream::Next() {
  if (Err e = Fill()) return errors::Fail(e);
  return std::string_view(reinterpret_cast<const char*>(out_.data()), out_len_);
}

Err DecompressedStream::ReadToEnd() {
  while (!ended_) {
    if (Err e = Fill()) return e;
  }
  out_len_ = 0;
  return nullptr;
}

Result<bool> DecompressedStream::Want(size_t n) {
  if (in_end_ - in_pos_ >= n) return true;
  if (in_pos_ > 0) {
    std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
    in_end_ -= in_pos_;
    in_pos_ = 0;
  }
  while (in_end_ < n && in_end_ < in_.size() && !file_ended_) {
    ssize_t got = ::read(fd_, in_.data() + in_end_, in_.size() - in_end_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Wrap(errors::FromErrno(errno), "read archive"));
    }
    if (got == 0) file_ended_ = true;
    in_end_ += static_cast<size_t>(got);
  }
  return in_end_ >= n;
}

Err DecompressedStream::Fill() {
  out_len_ = 0;
  while (!ended_ && out_len_ == 0) {
    auto have = Want(1);
    if (!have) return have.error();
    auto step = decoder_->Decode(in_.data() + in_pos_, in_end_ - in_pos_, out_.data(), out_.size());
    if (!step) return step.error();
    in_pos_ += step->consumed;
    out_len_ = step->produced;
    if (step->member_ended) {
      if (Err e = AfterMember()) return e;
      continue;
    }
    if (step->consumed == 0 && step->produced == 0) {
      // Everything the file holds was taken and the member is not complete:
      // it was cut short (a truncated download, a partial copy).
      if (in_pos_ == in_end_)
        return Damaged(fmt::format("the {} data ends early", decoder_->Name()));
      // Both libraries take all the input they are given; one that takes
      // none and gives nothing cannot go on.
      return Damaged(fmt::format("the {} data cannot be decoded", decoder_->Name()));
    }
  }
  return nullptr;
}

Err DecompressedStream::AfterMember() {
  auto whole = Want(decoder_->MagicSize());
  if (!whole) return whole.error();
  if (in_pos_ == in_end_) {
    ended_ = true;
    return nullptr;
  }
  if (*whole && decoder_->BeginsMember(in_.data() + in_pos_)) return decoder_->Restart();
  // What follows is not another member: the data has ended, and the bytes
  // after it are passed over, as the command-line tools pass them.
  uint64_t left = 0;
  bool zeros = true;
  for (;;) {
    const unsigned char* begin = in_.data() + in_pos_;
    const unsigned char* end = in_.data() + in_end_;
    left += static_cast<uint64_t>(end - begin);
    zeros = zeros && std::all_of(begin, end, [](unsigned char c) { return c == 0; });
    in_pos_ = in_end_;
    if (file_ended_) break;
    auto more = Want(1);
    if (!more) return more.error();
  }
  ended_ = true;
  logging::Debug(fmt::format("{}: {} {} after the end of the {} data ignored", label_, left,
                             zeros ? "zero bytes" : "bytes", decoder_->Name()));
  return nullptr;
}

}  // namespace orvo::tools
