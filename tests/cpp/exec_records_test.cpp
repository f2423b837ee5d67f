// Exec records: ids, the start and stdin bodies, the daemon's records, the
// result with its exit codes and notes, reprs, and the process listing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "domain/exec/records.hpp"

namespace quorvel::exec {
namespace {

// Checks the exec functions as plain input-to-output mappings: options go in and exact JSON bodies
// come out, daemon replies go in and typed records or error messages come out. A poll record,
// decoded or built by hand, is also the input of result_notes, which works out the exit code, the
// ok and done flags and the notes a caller reads. Several tests walk a local table of cases.
// Expected texts are compared in full or by a fixed fragment, so a change of wording, key order or
// number format has to be matched here.
TEST(ExecIds, FormatIsXDashSixteenHexOfTimeSequenceAndSalt) {
  struct Case {
    UnixTime now;
    std::uint64_t sequence;
    std::uint64_t salt;
    const char* id;
  } cases[] = {
      {{0, 0}, 0, 0, "x-0000000000000000"},
      {{1, 2}, 0, 0, "x-000000003b9aca02"},
      {{0, 0}, 1, 0, "x-0000010000000000"},                     // the sequence lands at bit 40
      {{0, 5}, 0, 0xff00000000000000ULL, "x-ff00000000000005"},  // the salt is XORed in
      {{18446744073ULL, 709551616}, 0, 0, "x-0000000000000000"},  // nanoseconds wrap at 64 bits
  };
  // In the second row, 1 second and 2 nanoseconds is 1000000002 nanoseconds, or 3b9aca02 in hex.
  // The last row adds up to exactly 2^64 nanoseconds, hence the zeros.
  for (const auto& c : cases) EXPECT_EQ(format_exec_id(c.now, c.sequence, c.salt), c.id);
}

TEST(ExecIds, SameNanosecondDiffersBySequenceAndProcessesBySalt) {
  std::set<std::string> seen;
  // A time near 1.7e18 nanoseconds already sets bits above bit 40, so it overlaps the sequence.
  // Folding the sequence in with OR would lose part of it and leave fewer than 64 distinct ids.
  for (std::uint64_t seq = 0; seq < 64; ++seq) seen.insert(format_exec_id({1700000000, 42}, seq, 0x1234));
  EXPECT_EQ(seen.size(), 64u);
  // With time and sequence equal, the salt alone has to keep two processes apart.
  EXPECT_NE(format_exec_id({1700000000, 42}, 0, 0x1234), format_exec_id({1700000000, 42}, 0, 0x5678));
}

TEST(ExecStartBody, WritesEveryKeyInOrder) {
  // Options left at their defaults still write their keys, as null, false or an empty object. The
  // exception is poweroff_on_exit, whose key appears only in the second body, where it is set.
  ExecOptions plain("x-1", {"echo", "a b"});
  EXPECT_EQ(start_request_body(plain),
            "{\"exec_id\":\"x-1\",\"command\":[\"echo\",\"a b\"],\"shell\":false,\"cwd\":null,\"env\":{},"
            "\"user\":null,\"group\":null,\"timeout_sec\":null,\"stdin\":false,\"reap_group_on_exit\":false,"
            "\"inherit_image_env\":false}");

  // env is given as B then A but must come out as A then B, so the body does not depend on the
  // order of insertion. A numeric principal is written as a bare number and a named one as a
  // string, and the quote inside the id has to be escaped.
  ExecOptions full = ExecOptions("id\"q", {"echo hi"})
                         .with_cwd("/workspace")
                         .with_env({{"B", "2"}, {"A", "1"}})
                         .with_user(Principal{std::uint32_t{1000}})
                         .with_group(Principal{std::string("wheel")});
  // The shell key has two JSON types: a string names the shell, while the default writes false and
  // a bool of true writes true.
  full.shell = ShellArg{std::string("bash")};
  full.timeout_sec = 2.5;
  full.open_stdin = true;
  full.reap_group_on_exit = true;
  full.poweroff_on_exit = true;
  full.inherit_image_env = true;
  EXPECT_EQ(start_request_body(full),
            "{\"exec_id\":\"id\\\"q\",\"command\":[\"echo hi\"],\"shell\":\"bash\",\"cwd\":\"/workspace\","
            "\"env\":{\"A\":\"1\",\"B\":\"2\"},\"user\":1000,\"group\":\"wheel\",\"timeout_sec\":2.5,\"stdin\":true,"
            "\"reap_group_on_exit\":true,\"poweroff_on_exit\":true,\"inherit_image_env\":true}");
}

TEST(ExecStartBody, TimeoutIsWrittenAsAFloatEvenWhenWhole) {
  const std::pair<double, const char*> cases[] = {
      {900.0, "\"timeout_sec\":900.0,"}, {5.0, "\"timeout_sec\":5.0,"}, {0.0, "\"timeout_sec\":0.0,"},
      {2.5, "\"timeout_sec\":2.5,"},     {0.1, "\"timeout_sec\":0.1,"}, {1e20, "\"timeout_sec\":100000000000000000000.0,"},
  };
  for (const auto& [seconds, written] : cases) {
    ExecOptions o("x", {"true"});
    o.timeout_sec = seconds;
    // The trailing comma in each expected text pins the end of the number, so 5.0 cannot match the
    // start of 5.01. A whole number keeps its .0, and 1e20 is spelled out in digits with no
    // exponent.
    EXPECT_NE(start_request_body(o).find(written), std::string::npos) << written;
  }
}

TEST(ExecStartBody, TimeoutThatIsNotFiniteIsNull) {
  // JSON has no spelling for NaN or infinity, so both fall back to null, the same as a timeout
  // that was not set.
  for (double t : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    ExecOptions o("x", {"true"});
    o.timeout_sec = t;
    EXPECT_NE(start_request_body(o).find("\"timeout_sec\":null"), std::string::npos);
  }
  ExecOptions shelled("x", {"true"});
  shelled.shell = ShellArg{true};
  EXPECT_NE(start_request_body(shelled).find("\"shell\":true"), std::string::npos);
}

TEST(ExecStdinBody, DataAndSignalAreNullWhenAbsent) {
  // Empty data is written as null, not as an empty string. The two fields vary independently, and
  // the four lines cover each combination of them.
  EXPECT_EQ(stdin_request_body("", false), "{\"data_b64\":null,\"signal\":null}");
  EXPECT_EQ(stdin_request_body("", true), "{\"data_b64\":null,\"signal\":\"eof\"}");
  EXPECT_EQ(stdin_request_body("hi", true), "{\"data_b64\":\"aGk=\",\"signal\":\"eof\"}");
  EXPECT_EQ(stdin_request_body("hi", false), "{\"data_b64\":\"aGk=\",\"signal\":null}");
}

TEST(ExecRecords, PollResponseHasAnOutcomeOnlyWithEveryRequiredField) {
  // This record is complete even with a null exit_code and no timed_out, and the unknown key extra
  // is ignored.
  auto exited = decode_poll_response(
      R"({"exec_id":"e","phase":"exited","exit_code":null,"signal":9,"stdout":"o","stderr":"","truncated":false,"writers_may_be_alive":true,"extra":1})");
  ASSERT_TRUE(exited.ok()) << exited.error().message();
  ASSERT_TRUE(exited->outcome);
  EXPECT_EQ(exited->outcome->signal, 9);
  EXPECT_FALSE(exited->outcome->exit_code);
  EXPECT_FALSE(exited->outcome->timed_out);  // absent: false
  EXPECT_TRUE(exited->outcome->writers_may_be_alive);

  auto running = decode_poll_response(R"({"exec_id":"e","phase":"running"})");
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->outcome);
  // Missing output fields are not an error: without truncated and writers_may_be_alive the decode
  // succeeds, but with no outcome. Callers must test outcome before reading through it.
  auto partial = decode_poll_response(R"({"exec_id":"e","phase":"acked","stdout":"","stderr":""})");
  ASSERT_TRUE(partial.ok());
  EXPECT_FALSE(partial->outcome);

  // These fail the decode outright, unlike a record that merely lacks outcome fields. The
  // exit_code of 1.5 shows that a wrong type is reported even when the record is too incomplete to
  // have an outcome.
  struct Bad {
    const char* body;
    const char* text;
  } bad[] = {
      {R"({"exec_id":"e","phase":"done"})", "unknown variant `done`, expected one of `running`, `exited`, `acked`"},
      {R"({"exec_id":"e","phase":"running","phase":"exited"})", "duplicate field `phase`"},
      {R"({"phase":"running"})", "missing field `exec_id`"},
      {R"({"exec_id":"e","phase":"exited","exit_code":1.5})", "expected i32"},
  };
  for (const auto& b : bad) {
    auto r = decode_poll_response(b.body);
    ASSERT_FALSE(r.ok()) << b.body;
    EXPECT_NE(r.error().message().find(b.text), std::string::npos) << r.error().message();
  }
}

TEST(ExecRecords, OtherReplies) {
  auto started = decode_start_response(R"({"exec_id":"e","phase":"running","x":[]})");
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->exec_id, "e");
  auto ack = decode_stdin_response(R"({"exec_id":"e","written":2,"eof":true})");
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->repr(), "StdinAck(exec_id=\"e\", written=2, eof=true)");
  // The kill reply decodes to the bare killed flag, so false here is a successful decode. A reply
  // without the flag is a failure, not a false.
  EXPECT_EQ(decode_kill_response(R"({"exec_id":"e","killed":false})").value(), false);
  EXPECT_FALSE(decode_kill_response(R"({"exec_id":"e"})").ok());
}

// Builds an outcome whose flags keep their defaults. The fixed stdout text lets a test tell a
// result filled from an outcome from one that had none, whose stdout is empty.
ExecOutcome outcome(std::optional<std::int32_t> code, std::optional<std::int32_t> signal = std::nullopt) {
  ExecOutcome o;
  o.exit_code = code;
  o.signal = signal;
  o.stdout_text = "out";
  return o;
}

TEST(ExecResults, PosixExitCodeOkDoneAndNotes) {
  const std::string truncated =
      "output truncated: a stream reached the daemon's output cap (ROZOVU_MAX_OUTPUT_BYTES, 8 MiB by default) and "
      "the rest was dropped";
  const std::string timed_out =
      "timed out: the daemon's execution deadline (timeout_sec) expired and the process group was sent SIGTERM, "
      "then SIGKILL";
  const std::string lingering =
      "a process the command started kept its output pipes open past the daemon's linger deadline; anything it "
      "wrote afterwards was not captured";
  // The exit code is 0 so that the flags have something to override: the result must be 124, the
  // usual status for a timeout, and not ok. Its notes come in the order truncated, timed out,
  // lingering.
  ExecOutcome all_flags = outcome(0);
  all_flags.truncated = all_flags.timed_out = all_flags.writers_may_be_alive = true;
  // A signal follows the shell convention of 128 plus its number, so signal 9 gives 137. With
  // neither a code nor a signal, posix stays empty and ok is false instead of defaulting to 0.
  // done does not need an outcome: an acked record without one is done, a running one is not.
  struct Case {
    const char* what;
    PollResponse record;
    std::optional<std::int32_t> posix;
    bool ok;
    bool done;
    std::vector<std::string> notes;
  } cases[] = {
      {"clean exit", {"e", ExecPhase::Exited, outcome(0)}, 0, true, true, {}},
      {"exit 3", {"e", ExecPhase::Acked, outcome(3)}, 3, false, true, {}},
      {"signal 9", {"e", ExecPhase::Exited, outcome(std::nullopt, 9)}, 137, false, true, {}},
      {"neither", {"e", ExecPhase::Exited, outcome(std::nullopt)}, std::nullopt, false, true, {}},
      {"running", {"e", ExecPhase::Running, std::nullopt}, std::nullopt, false, false, {}},
      {"acked without outcome", {"e", ExecPhase::Acked, std::nullopt}, std::nullopt, false, true, {}},
      {"every flag", {"e", ExecPhase::Exited, all_flags}, 124, false, true, {truncated, timed_out, lingering}},
  };
  for (const auto& c : cases) {
    ExecResult r = result_notes(c.record);
    EXPECT_EQ(r.posix_exit_code, c.posix) << c.what;
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.done, c.done) << c.what;
    EXPECT_EQ(r.notes, c.notes) << c.what;
    EXPECT_FALSE(r.synthesized) << c.what;
    EXPECT_EQ(r.stdout_text, c.record.outcome ? "out" : "") << c.what;
  }
}

TEST(ExecResults, SkippedOutputNoteNamesEachRangeOnce) {
  const std::string tail = " never reached on_output: the daemon evicted them before this client read them";
  struct Case {
    const char* what;
    std::vector<OutputGap> gaps;
    std::optional<std::string> note;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"empty ranges only", {{5, 5, std::nullopt}, {9, 3, std::nullopt}}, std::nullopt},
      {"one", {{0, 969536, std::nullopt}}, "output bytes [0, 969536)" + tail},
      {"apart, out of order", {{200, 300, std::nullopt}, {0, 100, std::nullopt}}, "output bytes [0, 100), [200, 300)" + tail},
      {"touching and overlapping merge",
       {{0, 100, std::nullopt}, {100, 150, std::nullopt}, {120, 180, std::nullopt}, {400, 500, std::nullopt}},
       "output bytes [0, 180), [400, 500)" + tail},
  };
  // In the merging row, [0, 100) touches [100, 150) and gives [0, 150), which [120, 180) overlaps
  // and extends to [0, 180), while [400, 500) stays apart. A range whose end is at or before its
  // start, such as 5 to 5 or 9 to 3, holds no bytes and is dropped. If none remain, there is no
  // note at all.
  for (const auto& c : cases) EXPECT_EQ(skipped_output_note(c.gaps), c.note) << c.what;
}

TEST(ExecResults, ClientDeadlineNotes) {
  using K = KillOutcome::Kind;
  // The outcome's code of 0 makes the effect of the deadline visible: a kill turns it into 124,
  // while a process group that had already exited keeps its 0.
  const PollResponse exited{"e", ExecPhase::Exited, outcome(0)};
  // With no outcome in the record, the 124 expected in the last row can only come from the
  // deadline.
  const PollResponse made_up{"e", ExecPhase::Running, std::nullopt};
  struct Case {
    const char* what;
    PollResponse record;
    // Holds the deadline's length, how the kill went and, when the final ack failed, its error
    // text. The length is seconds and nanoseconds, so 302 and 500000000 print as 302.5s, while
    // whole seconds print without a fraction.
    ClientDeadline deadline;
    std::optional<std::int32_t> posix;
    bool synthesized;
    std::string note;
  } cases[] = {
      {"killed, collected", exited, {Duration::from_secs(300), {K::Killed, std::string()}, std::nullopt}, 124, false,
       "the client deadline of 300s expired before the exec finished; its process group was killed, and the "
       "result was collected afterwards"},
      {"already exited, collected", exited, {Duration{302, 500'000'000}, {K::AlreadyExited, std::string()}, std::nullopt}, 0,
       false,
       "the client deadline of 302.5s expired before the exec finished; its process group had already exited, and "
       "the result was collected afterwards"},
      {"kill failed, synthesized", made_up, {Duration::from_secs(15), KillOutcome{K::Failed, "boom"}, std::string("gone")},
       124, true,
       "the client deadline of 15s expired; the kill failed (boom), and the final ack failed (gone), so this "
       "result is synthesized: exit code 124, output unknown"},
  };
  for (const auto& c : cases) {
    ExecResult r = result_notes(c.record, c.deadline);
    EXPECT_EQ(r.posix_exit_code, c.posix) << c.what;
    EXPECT_EQ(r.synthesized, c.synthesized) << c.what;
    EXPECT_EQ(r.notes, std::vector<std::string>{c.note}) << c.what;
  }
  // Synthesizing fills in an exit code but leaves the phase as the record had it, so a caller can
  // see 124 together with a running phase.
  EXPECT_EQ(result_notes(made_up, cases[2].deadline).phase, ExecPhase::Running);
}

TEST(ExecResults, LostAcknowledgmentIsNotedNotShownAsEmptySuccess) {
  const PollResponse acked{"e", ExecPhase::Acked, std::nullopt};
  // The flag alone brings the note: the same record without it has no notes in the exit code table
  // above, though ok is false and the exit code is empty either way.
  ExecResult lost = result_notes(acked, std::nullopt, /*ack_reply_lost=*/true);
  EXPECT_FALSE(lost.ok);
  EXPECT_EQ(lost.posix_exit_code, std::nullopt);
  EXPECT_EQ(lost.notes, std::vector<std::string>{std::string(kLostAckNote)});
  // A record that still carries its outcome needs no such note.
  EXPECT_TRUE(result_notes({"e", ExecPhase::Acked, outcome(0)}, std::nullopt, true).notes.empty());
}

TEST(ExecResults, Reprs) {
  EXPECT_EQ(result_notes({"x-1", ExecPhase::Exited, outcome(0)}).repr(),
            "ExecResult(exec_id=\"x-1\", phase=\"exited\", exit_code=Some(0), posix_exit_code=Some(0))");
  EXPECT_EQ(result_notes({"x-1", ExecPhase::Running, std::nullopt}).repr(),
            "ExecResult(exec_id=\"x-1\", phase=\"running\", exit_code=None, posix_exit_code=None)");
  // Only the length of the data is printed, so the repr stays short however large the chunk is.
  EXPECT_EQ((OutputEvent{7, StreamKind::Stderr, "abc"}).repr(), "OutputChunk(stream=\"stderr\", offset=7, len=3)");
  EXPECT_EQ((GapEvent{10, 20}).repr(), "Gap(start=10, end=20)");
  // An inverted gap has size 0, where a bare unsigned subtraction of 20 from 10 would wrap to a
  // huge number.
  EXPECT_EQ((GapEvent{20, 10}).size(), 0u);
  EXPECT_EQ((ExitEvent{0, std::nullopt, false, false, false, 12}).repr(), "Exit(exit_code=Some(0), signal=None, offset=12)");
  EXPECT_EQ((OutputGap{10, 20, StreamKind::Stderr}).repr(), "OutputGap(stream=Some(\"stderr\"), start=10, end=20)");
  EXPECT_EQ((OutputGap{10, 20, std::nullopt}).repr(), "OutputGap(stream=None, start=10, end=20)");
}

TEST(ExecProcs, DecodesGroupsInOrder) {
  // The second group leaves out pgid, which then reads as None. The third is an array whose items
  // are taken by position as exec_id, pgid, started_at, child_exited, reap and pids, so the order
  // of the fields is part of what the decoder accepts.
  auto groups = decode_procs_response(
      R"({"procs":[{"exec_id":"a","pgid":412,"started_at":1700000000.75,"child_exited":false,"reap":true,"pids":[412,413]},)"
      R"({"exec_id":"b\n","started_at":1,"child_exited":true,"reap":false,"pids":[]},)"
      R"(["c",null,2,true,false,[]]],"other":0})");
  ASSERT_TRUE(groups.ok()) << groups.error().message();
  ASSERT_EQ(groups->size(), 3u);
  // The fraction is cut off, since rounding 1700000000.75 would give 1700000001. repr leaves
  // started_at out, so it needs a check of its own.
  EXPECT_EQ((*groups)[0].started_at, 1700000000u);
  EXPECT_EQ((*groups)[0].repr(),
            "ProcGroup(exec_id=\"a\", pgid=Some(412), child_exited=false, reap=true, pids=[412, 413])");
  EXPECT_EQ((*groups)[1].repr(), "ProcGroup(exec_id=\"b\\n\", pgid=None, child_exited=true, reap=false, pids=[])");
  EXPECT_EQ((*groups)[2].exec_id, "c");

  EXPECT_TRUE(decode_procs_response(R"({"procs":[]})")->empty());
  // An empty list is a valid reply, but a missing procs key is not. A group without pids fails the
  // whole reply instead of being dropped from the list.
  struct Bad {
    const char* body;
    const char* text;
  } bad[] = {
      {R"({"other":[]})", "missing field `procs`"},
      {R"({"procs":{}})", "invalid type: map"},
      {R"({"procs":[],"procs":[]})", "duplicate field `procs`"},
      {R"({"procs":[{"exec_id":"a","started_at":1,"child_exited":true,"reap":false}]})", "missing field `pids`"},
  };
  for (const auto& b : bad) {
    auto r = decode_procs_response(b.body);
    ASSERT_FALSE(r.ok()) << b.body;
    EXPECT_NE(r.error().message().find(b.text), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace quorvel::exec
