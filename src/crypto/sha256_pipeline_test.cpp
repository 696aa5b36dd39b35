#include "crypto/sha256_pipeline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace orvo::crypto {
namespace {

std::string OneShot(std::string_view bytes) {
  auto sha = Sha256::New();
  EXPECT_TRUE(sha);
  sha->Update(bytes.data(), bytes.size());
  return sha->FinalHex();
}

// Bytes that differ from one position to the next, so a piece hashed twice,
// dropped or out of order changes the digest.
std::string Stream(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Hands `bytes` over in pieces of the given sizes, round and round.
void Feed(Sha256Pipeline& p, std::string_view bytes, const std::vector<size_t>& pieces) {
  for (size_t i = 0; !bytes.empty(); ++i) {
    size_t n = std::min(bytes.size(), pieces[i % pieces.size()]);
    p.Update(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

TEST(Sha256PipelineTest, DigestIsThatOfTheWholeStream) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<size_t> pieces;
  };
  const size_t kBuffer = 512 * 1024;  // the pipeline's buffer size
  const std::vector<Case> cases = {
      {"nothing", 0, {1}},
      {"one byte", 1, {1}},
      {"exactly one buffer", kBuffer, {16 * 1024}},
      {"one byte past a buffer", kBuffer + 1, {16 * 1024}},
      {"pieces across buffer edges", 5 * kBuffer + 12345, {16 * 1024, 7, 32 * 1024, 100003}},
      {"pieces larger than every buffer together", 9 * kBuffer + 3, {3 * kBuffer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Stream(c.size);
    auto p = Sha256Pipeline::Start();
    ASSERT_TRUE(p) << errors::Text(p.error());
    Feed(**p, bytes, c.pieces);
    EXPECT_EQ((*p)->FinalHex(), OneShot(bytes));
  }
  auto abc = Sha256Pipeline::Start();
  ASSERT_TRUE(abc);
  (*abc)->Update("abc");
  EXPECT_EQ((*abc)->FinalHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A restart (a transfer begun again from its first byte) forgets both what
// was hashed already and what waits in the buffers.
TEST(Sha256PipelineTest, RestartForgetsEverythingBefore) {
  const std::string first = Stream(3 * 512 * 1024 + 999);
  const std::string second = Stream(700 * 1024).substr(11);
  auto p = Sha256Pipeline::Start();
  ASSERT_TRUE(p);
  Feed(**p, first, {16 * 1024});
  ASSERT_FALSE((*p)->Restart());
  Feed(**p, second, {16 * 1024});
  EXPECT_EQ((*p)->FinalHex(), OneShot(second));

  auto empty = Sha256Pipeline::Start();
  ASSERT_TRUE(empty);
  (*empty)->Update(first);
  ASSERT_FALSE((*empty)->Restart());
  EXPECT_EQ((*empty)->FinalHex(), OneShot(""));
}

// A producer that puts its blocks together in the pipeline's own buffers:
// bytes count once committed, in order with those handed over by copy.
TEST(Sha256PipelineTest, BytesPutInPlaceCountOnceCommitted) {
  const size_t kBlock = 32 * 1024;
  const std::string bytes = Stream(40 * kBlock + 777);
  auto p = Sha256Pipeline::Start();
  ASSERT_TRUE(p);
  std::string_view rest = bytes;
  for (int i = 0; !rest.empty(); ++i) {
    const size_t n = std::min(rest.size(), kBlock);
    if (i % 3 == 2) {
      (*p)->Update(rest.substr(0, n));
    } else {
      char* room = (*p)->Room(kBlock);
      std::memset(room, 'x', kBlock);  // never committed as it is
      ASSERT_EQ((*p)->Room(kBlock), room) << "the same room until Commit";
      std::memcpy(room, rest.data(), n / 2);
      std::memcpy((*p)->Room(kBlock) + n / 2, rest.data() + n / 2, n - n / 2);
      (*p)->Commit(n);
    }
    rest.remove_prefix(n);
  }
  EXPECT_EQ((*p)->FinalHex(), OneShot(bytes));
}

// Stopping with work still queued neither hangs nor hashes into freed memory.
TEST(Sha256PipelineTest, DestroyedWithBlocksQueued) {
  const std::string bytes = Stream(4 * 512 * 1024);
  for (int i = 0; i < 20; ++i) {
    auto p = Sha256Pipeline::Start();
    ASSERT_TRUE(p);
    (*p)->Update(bytes);
  }
}

}  // namespace
}  // namespace orvo::crypto
