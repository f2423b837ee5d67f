// The KK handshake against the recorded vectors: every plain
// Noise_KK_25519_ChaChaPoly_BLAKE2s entry of every vector file under
// noise/ is replayed both ways with the recorded ephemeral keys, byte for
// byte (handshake messages, transport messages, handshake hash). Then the
// refusals a verified tunnel relies on.
#include "edges/crypto/noise_kk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "domain/json/reader.hpp"
#include "domain/validation.hpp"
#include "edges/crypto/x25519.hpp"
#include "testdata.hpp"

namespace quorvel::edges {
namespace {

namespace fs = std::filesystem;

// Replays recorded KK handshakes byte for byte, then checks what both the handshake and the
// transport refuse. plain_kk_entries reads the JSON vector files and keeps the entries whose
// protocol_name equals this exact string. start builds one side with a recorded ephemeral key, so
// its output can be compared with the recording, while fresh_pair draws random ones for tests that
// only ask whether a message is accepted. The order is the same throughout: the initiator writes,
// the responder reads and replies, the initiator reads, and only then does split give each side
// its transport.
constexpr std::string_view kPlainKk = "Noise_KK_25519_ChaChaPoly_BLAKE2s";

struct VectorMessage {
  std::string payload;
  // Hex of the whole message on the wire. For a handshake message that takes in the ephemeral
  // public key and the tag, not just the encrypted payload.
  std::string ciphertext;
  static constexpr std::string_view kJsonName = "VectorMessage";
  static constexpr auto json_members() {
    return std::tuple{json::member("payload", &VectorMessage::payload),
                      json::member("ciphertext", &VectorMessage::ciphertext)};
  }
};

struct Vector {
  std::string protocol_name;
  std::string init_prologue, init_static, init_ephemeral, init_remote_static;
  std::string resp_prologue, resp_static, resp_ephemeral, resp_remote_static;
  // Optional because a vector may lack it; the replay then checks only that the two sides agree on
  // the hash.
  std::optional<std::string> handshake_hash;
  // The first two are the handshake, the rest are transport messages. The sender alternates
  // throughout, starting with the initiator.
  std::vector<VectorMessage> messages;
  static constexpr std::string_view kJsonName = "Vector";
  static constexpr auto json_members() {
    return std::tuple{json::member("protocol_name", &Vector::protocol_name),
                      json::member("init_prologue", &Vector::init_prologue),
                      json::member("init_static", &Vector::init_static),
                      json::member("init_ephemeral", &Vector::init_ephemeral),
                      json::member("init_remote_static", &Vector::init_remote_static),
                      json::member("resp_prologue", &Vector::resp_prologue),
                      json::member("resp_static", &Vector::resp_static),
                      json::member("resp_ephemeral", &Vector::resp_ephemeral),
                      json::member("resp_remote_static", &Vector::resp_remote_static),
                      json::member("handshake_hash", &Vector::handshake_hash),
                      json::member("messages", &Vector::messages)};
  }
};

struct VectorFile {
  std::vector<Vector> vectors;
  static constexpr std::string_view kJsonName = "VectorFile";
  static constexpr auto json_members() { return std::tuple{json::member("vectors", &VectorFile::vectors)}; }
};

// Turns each pair of digits into one byte, so "4f" gives 4 * 16 + 15 = 79. A bad digit marks the
// test as failed and counts as 0, and the loop goes on.
NoiseBytes unhex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "not hex: " << c;
    return 0;
  };
  EXPECT_EQ(text.size() % 2, 0u);
  NoiseBytes out;
  // Testing i + 1 rather than subtracting from size() keeps empty text from wrapping around, and
  // it leaves out the last digit of an odd-length text instead of reading past the end.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  return out;
}

NoiseKey key_of(std::string_view text) {
  NoiseBytes bytes = unhex(text);
  NoiseKey key{};
  EXPECT_EQ(bytes.size(), key.size());
  // The shorter length bounds the copy, so input of the wrong size fails the expectation above
  // without overrunning either buffer. Bytes not covered stay zero from the initialiser.
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

struct Entry {
  std::string file;
  // Position in the file's full vectors array, counting the entries that were filtered out, so
  // that a failure trace points at the right place in the JSON.
  std::size_t index;
  Vector vector;
};

std::vector<Entry> plain_kk_entries() {
  std::vector<Entry> out;
  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(quorvel::testing::testdata_dir() / "noise"))
    if (item.path().extension() == ".json") files.push_back(item.path());
  // Directory iteration has no defined order. The refusal tests take entries.front(), so sorting
  // keeps them on the same vector from run to run.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto decoded = json::decode<VectorFile>(text.str());
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one. A file that does not decode fails the test, and the loop moves on
    // to the next file.
    EXPECT_TRUE(decoded.ok()) << path << ": " << (decoded.ok() ? "" : decoded.error().message());
    if (!decoded.ok()) continue;
    for (std::size_t i = 0; i < decoded->vectors.size(); ++i)
      if (decoded->vectors[i].protocol_name == kPlainKk)
        out.push_back({path.filename().string(), i, decoded->vectors[i]});
  }
  return out;
}

// Each call makes its own factory because the ephemeral key is fixed in the factory and the two
// sides of a vector have different ones.
std::unique_ptr<NoiseHandshake> start(NoiseRole role, std::string_view ephemeral, std::string_view static_key,
                                      std::string_view remote, std::string_view prologue) {
  auto kk = make_noise_kk_with_ephemeral(key_of(ephemeral));
  NoiseBytes prologue_bytes = unhex(prologue);
  auto state = kk->start(role, key_of(static_key), key_of(remote), prologue_bytes);
  EXPECT_TRUE(state.ok());
  return std::move(state).value();
}

TEST(NoiseKk, ReplaysEveryPlainKkVector) {
  const auto entries = plain_kk_entries();
  // One entry in each of the two files shipped today; a file dropped in adds its own.
  ASSERT_GE(entries.size(), 2u);
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.file + " entry " + std::to_string(entry.index));
    const Vector& v = entry.vector;
    ASSERT_GE(v.messages.size(), 2u);
    auto initiator = start(NoiseRole::Initiator, v.init_ephemeral, v.init_static, v.init_remote_static, v.init_prologue);
    auto responder = start(NoiseRole::Responder, v.resp_ephemeral, v.resp_static, v.resp_remote_static, v.resp_prologue);
    NoiseBytes wire, read;
    // Message 1 from the initiator, message 2 from the responder.
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE("handshake message " + std::to_string(i + 1));
      auto& writer = i == 0 ? initiator : responder;
      auto& reader = i == 0 ? responder : initiator;
      ASSERT_TRUE(writer->write_message(unhex(v.messages[i].payload), wire).ok());
      EXPECT_EQ(wire, unhex(v.messages[i].ciphertext));
      // The reader gets the recorded ciphertext, not what the writer just produced, so a mismatch
      // in writing does not also show up as a failure in reading.
      ASSERT_TRUE(reader->read_message(unhex(v.messages[i].ciphertext), read).ok());
      EXPECT_EQ(read, unhex(v.messages[i].payload));
    }
    ASSERT_TRUE(initiator->finished());
    ASSERT_TRUE(responder->finished());
    EXPECT_EQ(initiator->handshake_hash(), responder->handshake_hash());
    if (v.handshake_hash) {
      // Held in a local so that begin() and end() below come from the same object even if
      // handshake_hash() returns by value.
      const NoiseKey hash = initiator->handshake_hash();
      EXPECT_EQ(NoiseBytes(hash.begin(), hash.end()), unhex(*v.handshake_hash));
    }
    auto init_transport = initiator->split();
    auto resp_transport = responder->split();
    ASSERT_TRUE(init_transport.ok() && resp_transport.ok());
    // Even indexes go from initiator to responder, odd ones back. Each direction counts its own
    // nonces from 0, so index 2 uses nonce 0 of the initiator's direction, index 3 nonce 0 of the
    // responder's, and index 4 nonce 1 of the initiator's. Skipping or reordering messages would
    // break every later comparison in that direction.
    for (std::size_t i = 2; i < v.messages.size(); ++i) {
      SCOPED_TRACE("transport message " + std::to_string(i + 1));
      auto& writer = i % 2 == 0 ? *init_transport : *resp_transport;
      auto& reader = i % 2 == 0 ? *resp_transport : *init_transport;
      ASSERT_TRUE(writer->encrypt(unhex(v.messages[i].payload), wire).ok());
      EXPECT_EQ(wire, unhex(v.messages[i].ciphertext));
      ASSERT_TRUE(reader->decrypt(unhex(v.messages[i].ciphertext), read).ok());
      EXPECT_EQ(read, unhex(v.messages[i].payload));
    }
  }
}

// A pair of fresh states over the first vector's keys with random ephemerals.
struct Pair {
  std::unique_ptr<NoiseHandshake> initiator;
  std::unique_ptr<NoiseHandshake> responder;
};

// With a responder static key given, the initiator pins that key's public half.
Pair fresh_pair(const Vector& v, std::optional<NoiseKey> responder_static = std::nullopt) {
  auto kk = make_noise_kk();
  // Both sides are given this one prologue. It is mixed into the handshake hash, so two different
  // ones would make even an honest message 1 fail.
  NoiseBytes prologue = unhex(v.init_prologue);
  NoiseKey pinned = key_of(v.init_remote_static);
  if (responder_static) pinned = x25519_public_key(HostSeed::check(*responder_static).value());
  auto i = kk->start(NoiseRole::Initiator, key_of(v.init_static), pinned, prologue);
  // An override changes the responder's secret and, through the pinned key above, what the
  // initiator expects, so the pair still agrees within itself. The responder goes on expecting the
  // vector's initiator.
  auto r = kk->start(NoiseRole::Responder, responder_static ? *responder_static : key_of(v.resp_static),
                     key_of(v.resp_remote_static), prologue);
  EXPECT_TRUE(i.ok() && r.ok());
  return {std::move(i).value(), std::move(r).value()};
}

TEST(NoiseKk, RefusesWhatDoesNotAuthenticate) {
  const auto entries = plain_kk_entries();
  ASSERT_FALSE(entries.empty());
  const Vector& v = entries.front().vector;
  NoiseKey impostor_static{};
  impostor_static.fill(0x77);

  struct Case {
    const char* name;
    // Changes the responder's reply before the initiator reads it.
    std::function<void(NoiseBytes&)> tamper;
    std::optional<NoiseKey> responder_static;
  };
  // Message 2 with a one-byte payload has 49 bytes: 32 of ephemeral key, 1 of payload and 16 of
  // tag. back() therefore lands in the tag that authenticates the payload, front() in the
  // ephemeral key, and 40 bytes leave only 8 after the key, too few for a tag. 65536 is one byte
  // over the Noise message limit.
  const Case cases[] = {
      {"a flipped payload bit", [](NoiseBytes& m) { m.back() ^= 1; }, std::nullopt},
      {"a flipped ephemeral bit", [](NoiseBytes& m) { m.front() ^= 1; }, std::nullopt},
      {"a reply cut short", [](NoiseBytes& m) { m.resize(40); }, std::nullopt},
      {"a reply longer than 65,535 bytes", [](NoiseBytes& m) { m.resize(65536); }, std::nullopt},
      {"an impostor's static key", [](NoiseBytes&) {}, impostor_static},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A handshake state moves forward with each message, so every case needs a new pair.
    Pair pair = fresh_pair(v);
    NoiseBytes m1, m2, payload;
    ASSERT_TRUE(pair.initiator->write_message(std::vector<std::uint8_t>{1}, m1).ok());
    // 32 bytes of ephemeral key + 1 of payload + 16 of tag. KK sends no static key, since both
    // sides already know them.
    EXPECT_EQ(m1.size(), 49u);
    if (!c.responder_static) {
      ASSERT_TRUE(pair.responder->read_message(m1, payload).ok());
      ASSERT_TRUE(pair.responder->write_message(std::vector<std::uint8_t>{1}, m2).ok());
    } else {
      // The impostor lacks the pinned key's secret, so it cannot read message
      // 1; its reply comes from a handshake of its own with the same host.
      Pair other = fresh_pair(v, c.responder_static);
      EXPECT_FALSE(other.responder->read_message(m1, payload).ok());
      NoiseBytes own;
      ASSERT_TRUE(other.initiator->write_message({}, own).ok());
      // The same responder has just refused m1, so this read also shows that a refused message
      // leaves the handshake able to take the right one.
      ASSERT_TRUE(other.responder->read_message(own, payload).ok());
      ASSERT_TRUE(other.responder->write_message(std::vector<std::uint8_t>{1}, m2).ok());
    }
    c.tamper(m2);
    EXPECT_FALSE(pair.initiator->read_message(m2, payload).ok());
    // After a refused reply the initiator must stay unfinished and give out no transport keys;
    // otherwise a caller could send over a tunnel whose peer was never proved.
    EXPECT_FALSE(pair.initiator->finished());
    EXPECT_FALSE(pair.initiator->split().ok());
  }
}

TEST(NoiseKk, TransportRefusesTamperedAndReplayedMessages) {
  const auto entries = plain_kk_entries();
  ASSERT_FALSE(entries.empty());
  Pair pair = fresh_pair(entries.front().vector);
  NoiseBytes m, payload;
  ASSERT_TRUE(pair.initiator->write_message({}, m).ok());
  ASSERT_TRUE(pair.responder->read_message(m, payload).ok());
  ASSERT_TRUE(pair.responder->write_message({}, m).ok());
  ASSERT_TRUE(pair.initiator->read_message(m, payload).ok());
  // Only one direction is used from here on: what the initiator encrypts, the responder decrypts.
  auto send = std::move(pair.initiator->split()).value();
  auto receive = std::move(pair.responder->split()).value();

  NoiseBytes first, second, plain;
  ASSERT_TRUE(send->encrypt(std::vector<std::uint8_t>{'a', 'b'}, first).ok());
  ASSERT_TRUE(send->encrypt({}, second).ok());
  EXPECT_EQ(second.size(), kNoiseTagSize);  // an empty plaintext is the tag alone

  // The receiver's nonce explains the results below. first was sealed under nonce 0 and second
  // under 1. The tampered copy and second are both refused at nonce 0, then first opens and moves
  // the receiver to 1. There first no longer opens, but second does.
  NoiseBytes tampered = first;
  tampered[0] ^= 0x80;
  EXPECT_FALSE(receive->decrypt(tampered, plain).ok());
  EXPECT_FALSE(receive->decrypt(second, plain).ok());  // out of order
  ASSERT_TRUE(receive->decrypt(first, plain).ok());    // a refusal left the nonce alone
  EXPECT_EQ(plain, (NoiseBytes{'a', 'b'}));
  EXPECT_FALSE(receive->decrypt(first, plain).ok());  // replayed
  ASSERT_TRUE(receive->decrypt(second, plain).ok());
  EXPECT_TRUE(plain.empty());

  // With a limit of 65,535 bytes and a 16-byte tag the longest plaintext is 65,519 bytes. One more
  // is refused, and exactly that many fill a message to the limit.
  NoiseBytes too_long(kNoiseMaxMessage - kNoiseTagSize + 1, 0);
  EXPECT_FALSE(send->encrypt(too_long, first).ok());
  too_long.resize(kNoiseMaxMessage - kNoiseTagSize);
  EXPECT_TRUE(send->encrypt(too_long, first).ok());
  EXPECT_EQ(first.size(), kNoiseMaxMessage);
}

}  // namespace
}  // namespace quorvel::edges
