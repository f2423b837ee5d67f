// SHA-256 and HMAC-SHA-256 against published vectors (FIPS 180-2, RFC 4231):
// keys shorter than a block, exactly a block and longer than one (hashed
// first), empty, a key changed on the same object, and a context reused for
// many digests giving each its own.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "domain/hex.hpp"
#include "edges/crypto/sha256.hpp"

namespace quorvel::edges {
namespace {

std::string hex_of(const std::uint8_t (&bytes)[kSha256Bytes]) { return hex::encode(bytes); }

std::string unhex(std::string_view text) {
  std::string out;
  EXPECT_TRUE(hex::decode(text, out));
  return out;
}

TEST(Sha256, DigestsMatchTheStandardVectorsOnOneReusedContext) {
  struct Case {
    std::string text;
    const char* digest;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  Sha256 work;
  for (const auto& c : cases) {
    std::uint8_t out[kSha256Bytes];
    ASSERT_TRUE(work.digest(c.text, out));
    EXPECT_EQ(hex_of(out), c.digest) << c.text.size();
    EXPECT_EQ(hex::encode(sha256(c.text)), c.digest) << c.text.size();
  }
}

TEST(HmacSha256, MacsMatchRfc4231WhateverTheKeyLength) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      // 1: a 20-byte key.
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      // 2: a key shorter than the digest.
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // 4: 25 bytes of key, 50 of data.
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // 6 and 7: 131-byte keys, longer than a block, taken by their digest.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  HmacSha256 hmac;  // one object keyed in turn: each key replaces the last
  for (const auto& c : cases) {
    ASSERT_TRUE(hmac.set_key(c.key));
    std::uint8_t out[kSha256Bytes];
    ASSERT_TRUE(hmac.mac(c.data, out));
    EXPECT_EQ(hex_of(out), c.mac) << c.data;
    // The key absorbed once serves any number of MACs.
    ASSERT_TRUE(hmac.mac(c.data, out));
    EXPECT_EQ(hex_of(out), c.mac) << c.data;
  }
}

// HMAC written out from its definition over the plain digest: a key longer
// than the 64-byte block is replaced by its digest, then zero-padded to the
// block and taken with the inner and outer pads.
std::string reference_hmac(std::string key, std::string_view data) {
  if (key.size() > 64) key = sha256(key);
  key.resize(64, '\0');
  std::string ipad(64, '\0'), opad(64, '\0');
  for (std::size_t i = 0; i < 64; ++i) {
    ipad[i] = static_cast<char>(key[i] ^ 0x36);
    opad[i] = static_cast<char>(key[i] ^ 0x5c);
  }
  return sha256(opad + sha256(ipad + std::string(data)));
}

TEST(HmacSha256, KeysAroundOneBlockFollowTheDefinition) {
  // A block exactly is used as it is; one byte more is hashed first.
  HmacSha256 hmac;
  for (std::size_t length : {0, 1, 32, 63, 64, 65, 128, 200}) {
    std::string key(length, '\0');
    for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(hmac.set_key(key));
    std::uint8_t out[kSha256Bytes];
    ASSERT_TRUE(hmac.mac("message", out));
    EXPECT_EQ(hex_of(out), hex::encode(reference_hmac(key, "message"))) << length;
  }
  // An empty key given without storage is still an empty key, not the last one set.
  ASSERT_TRUE(hmac.set_key(std::string_view()));
  std::uint8_t out[kSha256Bytes];
  ASSERT_TRUE(hmac.mac("message", out));
  EXPECT_EQ(hex_of(out), hex::encode(reference_hmac("", "message")));
}

}  // namespace
}  // namespace quorvel::edges
