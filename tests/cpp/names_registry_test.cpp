// The record a sandbox's VM is registered with, and the import of a record
// written elsewhere.
#include <gtest/gtest.h>

#include <string>

#include "app/names/import.hpp"
#include "app/names/registry.hpp"
#include "control_fakes.hpp"
#include "core/adopt_by_name.hpp"
#include "core/shared_runtime.hpp"
#include "domain/names/name_record.hpp"
#include "edges/names/file_name_store.hpp"
#include "scratch_dir.hpp"
#include "session_test_support.hpp"

namespace quorvel::names {
namespace {

// A sandbox state built up in steps: it starts with no VM and no session, `launch` fills in the VM
// and `attach` the session. `state` is a reference into `*shared`, so `shared` has to stay
// declared above it, and `fx` above both because the control client is copied from it.
struct Sandboxed {
  testing::ControlFixture fx;
  std::shared_ptr<sandbox::SandboxShared> shared =
      sandbox::sandbox_shared_new(std::make_shared<control::ControlClient>(fx.client), sandbox::SandboxPorts{});
  sandbox::SandboxState& state = shared->state();

  // Writes the VM straight into the state. The id and endpoint given here are the ones the
  // expected messages and records below spell out.
  void launch() { state.vm = control::Zarizov{"zarizov-7", "RUNNING", "https://vm-7.example", "arn:img", "1"}; }
  // Needs `launch` first, since it dereferences `state.vm` for the endpoint. A failed ASSERT
  // returns from this helper only, so the calling test carries on with no session set.
  void attach(std::string token) {
    auto session = session::Builder(state.vm->endpoint, std::move(token))
                       .with_backend(std::make_shared<testing::ScriptedBackend>())
                       .with_clock(std::make_shared<testing::ManualClock>())
                       .build({}, {});
    ASSERT_TRUE(session);
    state.session = std::move(session).value();
  }
};

TEST(NameRegistry, RecordForSandboxRefusals) {
  struct Case {
    std::string label;
    bool launched;
    // nullopt leaves the sandbox without a session, while an empty string attaches one whose token
    // is empty; the two are refused with different kinds and messages.
    std::optional<std::string> token;
    std::string name;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"no VM", false, std::nullopt, "w1", ErrorKind::Precondition,
       "there is no VM to name yet: launch or adopt one first"},
      {"no session", true, std::nullopt, "w1", ErrorKind::Precondition,
       "zarizov zarizov-7 has no session to take its agent token from"},
      {"bad name", true, "tok", "w 1", ErrorKind::InvalidArg,
       "' ' is not a legal VM-name character: names take ASCII letters, digits, `-` and `_`, the image-name "
       "pattern"},
      {"empty token", true, "", "w1", ErrorKind::InvalidArg,
       "name record \"w1\" has an empty agentToken; a record must carry everything an adopt needs"},
  };
  for (const Case& c : cases) {
    // A fresh sandbox for each case, so no VM or session carries over from the case before.
    Sandboxed s;
    if (c.launched) s.launch();
    if (c.token) s.attach(*c.token);
    auto record = record_for_sandbox(c.name, s.state, 42);
    ASSERT_FALSE(record) << c.label;
    EXPECT_EQ(record.error().kind(), c.kind) << c.label;
    EXPECT_EQ(record.error().message(), c.message) << c.label;
  }
}

// Builds the record twice from one sandbox: first without a tunnel identity, when the three
// optional fields stay unset, then with one, when only the two identity fields are filled.
TEST(NameRegistry, RecordForSandboxCarriesTheIdentity) {
  Sandboxed s;
  s.launch();
  s.attach("tok-7");
  auto plain = record_for_sandbox("w1", s.state, 1700000000);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (NameRecord{"w1", "zarizov-7", "https://vm-7.example", "tok-7", "us-east-1", 1700000000,
                                std::nullopt, std::nullopt, std::nullopt}));

  // The seed and key repeat different bytes, so swapping them would show. Base64 turns three 0x01
  // bytes into "AQEB" and three 0x02 bytes into "AgIC"; 32 bytes make ten such groups and a
  // two-byte tail, "AQE=" or "AgI=", 44 characters in all.
  std::string seed(32, '\x01');
  TunnelIdentity::PublicKey key{};
  key.fill(0x02);
  s.state.tunnel_identity.emplace(HostSeed::check(seed).value(), key);
  auto with_identity = record_for_sandbox("w1", s.state, 1700000000);
  ASSERT_TRUE(with_identity);
  EXPECT_EQ(with_identity->identity_host_seed, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
  EXPECT_EQ(with_identity->identity_vm_public_key, "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=");
  EXPECT_FALSE(with_identity->egress_posture);
}

NameRecord foreign(std::string name, std::string id) {
  return NameRecord{std::move(name), std::move(id), "https://vm.example", "tok-foreign", "us-east-1", 1700000000,
                    std::nullopt, std::nullopt, std::nullopt};
}

session::Session attached(std::string endpoint, std::string token) {
  return session::Builder(std::move(endpoint), std::move(token))
      .with_backend(std::make_shared<testing::ScriptedBackend>())
      .with_clock(std::make_shared<testing::ManualClock>())
      .build({}, {})
      .value();
}

// The cases share one store and their order matters. The refused "w1" cases must leave that name
// unwritten so that "free" can create it, and "same VM" then finds the record "free" wrote.
TEST(NameRegistry, ImportProbesBeforeItWrites) {
  testing::Scratch scratch;
  auto store = std::make_shared<FileNameStore>(scratch / "names");
  // Takes the name for a different VM before any import runs, which sets up the first case's
  // conflict.
  ASSERT_TRUE(store->create(foreign("held", "zarizov-other")));

  struct Case {
    std::string label;
    NameRecord record;
    std::string endpoint, token;
    std::optional<Error> probe_error;
    int probes;  // requests the import sent
    std::string outcome;  // "free", "same", or the error's message
  };
  // The comparison is exact: a trailing slash on the endpoint is enough to be refused, before any
  // probe is sent.
  const std::string mismatch =
      "the session isn't attached with the record for \"w1\": a probe proves the token it's sent with, so attach "
      "with the record's own endpoint and token";
  const Case cases[] = {
      {"held by another VM", foreign("held", "zarizov-7"), "https://vm.example", "tok-foreign", std::nullopt, 0,
       "\"held\" is already registered in " + store->directory() +
           " to zarizov-other, and this import names zarizov-7: a name is a promise about which VM answers to it, "
           "and nothing overwrites one silently"},
      {"other token", foreign("w1", "zarizov-7"), "https://vm.example", "tok-mine", std::nullopt, 0, mismatch},
      {"other endpoint", foreign("w1", "zarizov-7"), "https://vm.example/", "tok-foreign", std::nullopt, 0,
       mismatch},
      {"token refused", foreign("w1", "zarizov-7"), "https://vm.example", "tok-foreign",
       Error(ErrorKind::Credentials, "401 from the daemon"), 1, "401 from the daemon"},
      {"free", foreign("w1", "zarizov-7"), "https://vm.example", "tok-foreign", std::nullopt, 1, "free"},
      {"same VM", foreign("w1", "zarizov-7"), "https://vm.example", "tok-foreign", std::nullopt, 1, "same"},
  };
  for (const Case& c : cases) {
    int probes = 0;
    // Captures `probes` and `c` by reference, which holds because `block_on` finishes the import
    // within this iteration.
    TokenProbe probe = [&](session::Session&) -> rt::Task<Result<void>> {
      ++probes;
      if (c.probe_error) co_return *c.probe_error;
      co_return Result<void>{};
    };
    // Taken before the import, as the right answer differs by case: "held" is already present,
    // while "w1" is absent in each refused case.
    const bool existed = store->read(c.record.name)->has_value();
    auto result =
        core::block_on(import_record(store, c.record, attached(c.endpoint, c.token), std::move(probe))).take();
    // A successful import yields a bool: false when it registered a free name, true when the same
    // VM already held it.
    std::string outcome = result ? (*result ? "same" : "free") : result.error().message();
    EXPECT_EQ(outcome, c.outcome) << c.label;
    EXPECT_EQ(probes, c.probes) << c.label;
    // A refusal must neither add nor remove the name. Success is left out because "free" does
    // change the store.
    if (!result) {
      EXPECT_EQ(store->read(c.record.name)->has_value(), existed) << c.label;
    }
  }
  // The outer dereference opens the Result and the inner one the optional record. The imported
  // record is stored field for field, and "held" still belongs to its first VM.
  EXPECT_EQ(**store->read("w1"), foreign("w1", "zarizov-7"));
  EXPECT_EQ((*store->read("held"))->zarizov_id, "zarizov-other");
}

// A store built with `refusing` hands its reason back as the import's error. The session matches
// the record here, so the store is the only cause, and the zero probe count shows it is consulted
// before the token is sent.
TEST(NameRegistry, ImportIntoAStoreWithoutADirectorySaysWhy) {
  auto store = std::make_shared<FileNameStore>(FileNameStore::refusing("no home directory"));
  int probes = 0;
  TokenProbe probe = [&](session::Session&) -> rt::Task<Result<void>> {
    ++probes;
    co_return Result<void>{};
  };
  auto result = core::block_on(import_record(store, foreign("w1", "zarizov-7"),
                                             attached("https://vm.example", "tok-foreign"), std::move(probe)))
                    .take();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Precondition);
  EXPECT_EQ(result.error().message(), "no home directory");
  EXPECT_EQ(probes, 0);
}

TEST(NameRegistry, AdoptByNameRefusesBeforeAnyRequest) {
  testing::Scratch scratch;
  auto store = std::make_shared<FileNameStore>(scratch / "names");
  NameRecord half = foreign("half", "zarizov-7");
  // Sets the seed and leaves the VM public key unset. The value has the 44-character shape of 32
  // base64 bytes, and `create` accepts the half-filled record, so it is adopting that refuses it.
  half.identity_host_seed = std::string(43, 'A') + "=";
  ASSERT_TRUE(store->create(half));
  ASSERT_TRUE(store->create(foreign("w1", "zarizov-8")));
  struct Case {
    std::shared_ptr<const NameStore> store;
    std::string name;
    Region region;
    std::string message;
  };
  // Each row fails for one reason: an unregistered name, a region other than the recorded
  // us-east-1, half an identity, an illegal character, and a store with no directory, whose own
  // reason comes back unchanged.
  const Case cases[] = {
      {store, "w2", Region::us_east_1(),
       "no VM is named \"w2\" in " + store->directory() + "; register one first, or adopt by id"},
      {store, "w1", Region::us_west_2(), "\"w1\" was registered in us-east-1, not us-west-2"},
      {store, "half", Region::us_east_1(),
       "the record for \"half\" carries one half of its tunnel identity and not the other; the host seed and the "
       "VM public key are a pair"},
      {store, "a.b", Region::us_east_1(),
       "'.' is not a legal VM-name character: names take ASCII letters, digits, `-` and `_`, the image-name "
       "pattern"},
      {std::make_shared<FileNameStore>(FileNameStore::refusing("no home")), "w1", Region::us_east_1(), "no home"},
  };
  for (const Case& c : cases) {
    auto adopted = core::block_on(core::adopt_by_name(c.store, c.name, c.region, std::nullopt)).take();
    ASSERT_FALSE(adopted) << c.name;
    EXPECT_EQ(adopted.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::names
