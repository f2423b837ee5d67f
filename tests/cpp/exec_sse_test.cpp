// The exec output stream's wire form: frame parsing (terminators, split
// pushes, comments, fields, the ceiling on undelimited data) and the events.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "domain/exec/sse.hpp"

namespace quorvel::exec {
namespace {

// Feeds bytes to an event stream parser in awkward pieces and checks the blocks, frames and events
// that come out. Data takes one of two paths: a push with a frame vector appends finished frames
// to it, while a push of an owned string is followed by next_block calls until one returns
// nothing. A block is decoded either directly or through parse_frame and decode_exec_event, and
// both ways must agree. Bytes still lacking a terminator stay in the parser, and buffered reports
// their count. Pieces it has finished with come back through take_spent, or through a callback if
// it was built with one.
std::vector<SseFrame> frames_of(std::initializer_list<std::string_view> pushes) {
  SseParser parser;
  std::vector<SseFrame> frames;
  for (auto bytes : pushes) {
    auto pushed = parser.push(bytes, frames);
    EXPECT_TRUE(pushed.ok());
  }
  return frames;
}

std::vector<SseFrame> frames_one_byte_at_a_time(std::string_view bytes) {
  SseParser parser;
  std::vector<SseFrame> frames;
  // The view points at the loop variable, which is gone after each pass, so the parser must have
  // copied the byte by the time push returns.
  for (char c : bytes) EXPECT_TRUE(parser.push(std::string_view(&c, 1), frames).ok());
  return frames;
}

TEST(ExecSse, FramesEndAtEachTerminatorWholeOrSplit) {
  using F = std::vector<SseFrame>;
  // A frame needs at least one data line: an event name or a comment alone yields nothing, while a
  // bare data line yields a frame with empty data. Several data lines are joined with a newline,
  // and one space after the colon is removed, so two spaces leave one.
  struct Case {
    const char* what;
    std::string bytes;
    F frames;
  } cases[] = {
      {"crlf crlf", "data: a\r\n\r\n", F{{"", "a"}}},
      {"lf lf", "data: a\n\n", F{{"", "a"}}},
      {"cr cr", "data: a\r\r", F{{"", "a"}}},
      {"two data lines", "data: x\ndata:y\n\n", F{{"", "x\ny"}}},
      {"event and data", "event: output\ndata: {}\n\n", F{{"output", "{}"}}},
      {"event without data", "event: output\n\n", F{}},
      {"comments only", ": keepalive\n\n", F{}},
      {"comment between", "event: gap\n: note\ndata: 1\n\n", F{{"gap", "1"}}},
      {"other fields ignored", "id: 3\nretry: 10\nfoo\ndata: z\n\n", F{{"", "z"}}},
      {"one space removed", "data:  two\n\n", F{{"", " two"}}},
      {"no colon: empty value", "data\n\n", F{{"", ""}}},
      {"lone cr inside a frame", "event: exit\rdata: q\n\n", F{{"exit", "q"}}},
      {"no terminator yet", "data: partial\n", F{}},
      {"several", "data: 1\n\ndata: 2\r\n\r\ndata: 3\r\r", F{{"", "1"}, {"", "2"}, {"", "3"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frames_of({c.bytes}), c.frames) << c.what;
    EXPECT_EQ(frames_one_byte_at_a_time(c.bytes), c.frames) << c.what << " (byte by byte)";
  }
  // A terminator split across pushes is still found.
  EXPECT_EQ(frames_of({"data: a\r\n", "\r\n"}), (F{{"", "a"}}));
  // Both CRLF pairs are cut in half here. After the second push the parser holds a CRLF and a lone
  // CR, which must not count as a terminator, and the last LF completes it.
  EXPECT_EQ(frames_of({"data: a\r", "\n\r", "\n"}), (F{{"", "a"}}));
}

TEST(ExecSse, APieceSplitAnywhereGivesTheSameBlocks) {
  // Every terminator, and a terminator split across the two pieces at each
  // of its bytes. Each piece the parser gives back is overwritten at once, as
  // the next read into it would: it must be one the parser no longer reads.
  const std::string body =
      "event: output\ndata: {\"offset\":0,\"stream\":\"stdout\",\"output\":\"aGk=\"}\n\n"
      "data: a\r\n\r\n: comment\r\rdata: b\r\revent: exit\ndata: {}\n\ndata: tail";
  std::size_t given_back = 0;
  // Runs one fresh parser over the pieces and returns its blocks with the count of bytes left
  // over, so a split run can be compared with the unsplit one in a single equality.
  auto blocks_of = [&given_back](std::vector<std::string> pieces) {
    SseParser parser;
    std::vector<std::string> blocks;
    for (auto& piece : pieces) {
      parser.push(std::move(piece));
      // Taken after the push and before the blocks are read, so the overwriting below would damage
      // the very blocks read next if the parser still relied on this piece. The string is empty
      // when there is nothing to give back.
      std::string spent = parser.take_spent();
      if (!spent.empty()) ++given_back;
      std::fill(spent.begin(), spent.end(), '#');
      for (;;) {
        auto block = parser.next_block();
        EXPECT_TRUE(block.ok());
        if (!block.ok() || !block.value()) break;
        // The block is a view into the parser's data, so its text is copied before a later push
        // can replace what it points to.
        blocks.emplace_back(*block.value());
      }
    }
    return std::pair{blocks, parser.buffered()};
  };
  const auto whole = blocks_of({body});
  EXPECT_EQ(whole.first, (std::vector<std::string>{
                             R"(event: output
data: {"offset":0,"stream":"stdout","output":"aGk="})",
                             "data: a", ": comment", "data: b", "event: exit\ndata: {}"}));
  EXPECT_EQ(whole.second, 10u);  // "data: tail" waits for its terminator
  // Both ends are included, so the first or the last piece is empty in two of the runs.
  for (std::size_t at = 0; at <= body.size(); ++at)
    EXPECT_EQ(blocks_of({body.substr(0, at), body.substr(at)}), whole) << "split at " << at;
  // A middle piece of two bytes lets one terminator touch three pieces, such as CR, then LF CR,
  // then LF.
  for (std::size_t at = 0; at + 2 <= body.size(); ++at)
    EXPECT_EQ(blocks_of({body.substr(0, at), body.substr(at, 2), body.substr(at + 2)}), whole) << "two bytes at " << at;
  // Without this the overwriting could pass by never happening: at least one piece must really
  // have been given back.
  EXPECT_GT(given_back, 0u);
}

// A sharing parser: every block taken from a piece is kept, with that piece,
// past every later push (whose pieces and joins would overwrite it were the
// piece reused), and still reads as it did; each piece reaches give_back once
// the parser and every block have let go, and none comes out of take_spent.
TEST(ExecSse, ASharingParserKeepsHeldBlocksIntactAndGivesEachPieceBackOnce) {
  const std::string body =
      "event: output\ndata: {\"offset\":0,\"stream\":\"stdout\",\"output\":\"aGk=\"}\n\n"
      "data: a\r\n\r\n: comment\r\rdata: b\r\revent: exit\ndata: {}\n\ndata: tail";
  struct Case {
    const char* what;
    std::vector<std::size_t> cuts;  // where the body is cut into pieces
  };
  // The first block with its terminator fills bytes 0 to 67. Cuts at 30, 34 and 38 therefore
  // spread it over four pieces, the first three with no terminator in them. Cuts at 72 and 75 end
  // the first piece after that block and the word data, leave ": a" as a piece of its own, and
  // start the last piece at the terminator.
  std::vector<Case> cases = {{"whole", {}}, {"every 3 bytes", {}}, {"one byte each", {}}, {"no terminator in a piece", {30, 34, 38}},
                             {"none in the piece after a block", {72, 75}}};
  for (std::size_t at = 3; at < body.size(); at += 3) cases[1].cuts.push_back(at);
  for (std::size_t at = 1; at < body.size(); ++at) cases[2].cuts.push_back(at);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before held, so it is destroyed after it. The callback writes here whenever a last
    // holder lets go, which can be later than the end of the parser itself.
    std::vector<std::string> given_back;
    std::vector<std::string> blocks;
    // Keeps a block alive by owning a share of its piece, next to a copy of the text as it first
    // read. Comparing view with was later shows whether the memory was reused too early.
    struct Held {
      std::shared_ptr<const std::string> piece;
      std::string_view view;
      std::string was;
    };
    std::vector<Held> held;
    std::size_t pieces = 0;
    {
      // Passing a callback is what makes the parser share its pieces. They then come back through
      // it and take_spent stays empty.
      SseParser parser([&given_back](std::string piece) { given_back.push_back(std::move(piece)); });
      std::size_t from = 0;
      std::vector<std::size_t> ends = c.cuts;
      ends.push_back(body.size());
      for (std::size_t to : ends) {
        parser.push(body.substr(from, to - from));
        ++pieces;
        from = to;
        EXPECT_TRUE(parser.take_spent().empty());
        // Each round overwrites all the pieces returned so far, before any new block is read.
        for (std::string& piece : given_back) std::fill(piece.begin(), piece.end(), '#');  // reused at once
        for (;;) {
          auto block = parser.next_block();
          ASSERT_TRUE(block.ok());
          if (!block.value()) break;
          blocks.emplace_back(*block.value());
          // block_piece can return null, and then the block is checked only through its copy in
          // blocks. It is asked before the next call to next_block, while the block is still the
          // current one.
          if (auto piece = parser.block_piece()) held.push_back({std::move(piece), *block.value(), blocks.back()});
        }
      }
      EXPECT_EQ(blocks, (std::vector<std::string>{
                            R"(event: output
data: {"offset":0,"stream":"stdout","output":"aGk="})",
                            "data: a", ": comment", "data: b", "event: exit\ndata: {}"}));
      for (const Held& h : held) {
        // The text must be unchanged after all pushes, and the view must lie wholly inside the
        // piece held with it. A share of some other piece would keep the wrong memory alive.
        EXPECT_EQ(h.view, h.was);
        EXPECT_GE(h.view.data(), h.piece->data());
        EXPECT_LE(h.view.data() + h.view.size(), h.piece->data() + h.piece->size());
      }
    }
    // The parser is gone by now, so the pieces not yet returned are kept only by held. The count
    // cannot exceed the pieces pushed, or one would have come back twice.
    EXPECT_LE(given_back.size(), pieces);
    const std::size_t before = given_back.size();
    // Several blocks can lie in one piece, as when the whole body is pushed at once, so pieces are
    // counted by address. Counting held blocks would expect too many returns.
    const std::size_t distinct = [&] {
      std::vector<const std::string*> seen;
      for (const auto& h : held)
        if (std::find(seen.begin(), seen.end(), h.piece.get()) == seen.end()) seen.push_back(h.piece.get());
      return seen.size();
    }();
    held.clear();
    EXPECT_EQ(given_back.size(), before + distinct);  // the held pieces, each once, as their last holder goes
  }
}

TEST(ExecSse, BlocksDecodeAsTheirFramesDo) {
  const std::string_view blocks[] = {
      "event: output\ndata: {\"offset\":7,\"stream\":\"stderr\",\"output\":\"aGk=\"}",  // the daemon's own
      "event: output\r\ndata: {\"offset\":7,\"stream\":\"stderr\",\"output\":\"aGk=\"}",
      "event: output\ndata: {\"stream\":\"stderr\",\"offset\":7,\"output\":\"aGk=\"}",
      "event: output\ndata: {\"offset\":7,\"stream\":\"stderr\",\"output\":\"aG\\u0073=\"}",  // an escape
      "event: output\ndata: {\"offset\":7,\"stream\":\"stderr\",\"output\":\"a%k=\"}",   // not base64
      "event: output\ndata: {\"offset\":7,\"stream\":\"stderr\",\"output\":\"aGk=\"}\ndata: x",
      "event: gap\ndata: {\"from\":1,\"to\":4}",
      "event: nothing\ndata: {}",
  };
  // Each block goes through the direct decoder and through the general one, and they must agree on
  // success, on the error message and on whether there is an event. The variants reorder keys, use
  // an escape, add a second data line or change the line ending, so a shortcut for the daemon's
  // own spelling must give way without changing the result.
  for (std::string_view block : blocks) {
    auto direct = decode_exec_block(block);
    auto frame = parse_frame(block);
    ASSERT_TRUE(frame) << block;
    auto general = decode_exec_event(*frame);
    ASSERT_EQ(direct.ok(), general.ok()) << block;
    if (!direct.ok()) {
      EXPECT_EQ(direct.error().message(), general.error().message()) << block;
      continue;
    }
    ASSERT_EQ(direct.value().has_value(), general.value().has_value()) << block;
    if (!direct.value()) continue;
    if (auto* o = std::get_if<OutputEvent>(&*direct.value())) {
      const auto& g = std::get<OutputEvent>(*general.value());
      EXPECT_EQ(std::tie(o->offset, o->stream, o->data), std::tie(g.offset, g.stream, g.data)) << block;
    } else {
      // Events other than output are compared by their kind alone.
      EXPECT_EQ(direct.value()->index(), general.value()->index()) << block;
    }
  }
  // The loop only shows that the two decoders agree, so one result is also checked against a known
  // text.
  auto daemon = decode_exec_block(blocks[0]);
  ASSERT_TRUE(daemon.ok() && daemon.value());
  EXPECT_EQ(std::get<OutputEvent>(*daemon.value()).data, "hi");
}

// The blocks of one piece, and the bytes left waiting for a terminator.
std::pair<std::vector<std::string>, std::size_t> blocks_in(std::string body) {
  SseParser parser;
  parser.push(std::move(body));
  std::vector<std::string> blocks;
  for (;;) {
    auto block = parser.next_block();
    EXPECT_TRUE(block.ok());
    if (!block.ok() || !block.value()) break;
    blocks.emplace_back(*block.value());
  }
  return {blocks, parser.buffered()};
}

TEST(ExecSse, CarriageReturnsAnywhereEndFramesOnlyAsTerminators) {
  using B = std::vector<std::string>;
  // Only CRLF CRLF, LF LF and CR CR end a block; mixtures such as LF CR or CRLF CR do not. In the
  // row with CR CR before LF LF, the first pair ends "data: a" and the second pair then ends an
  // empty block. left is what remains buffered, such as 1000 letters and one CR making 1001.
  struct Case {
    const char* what;
    std::string body;
    B blocks;
    std::size_t left;
  } cases[] = {
      {"lf then a lone cr", "data: a\n\rdata: b\r\r", B{"data: a\n\rdata: b"}, 0},
      {"crlf line, crlf crlf end", "data: a\r\ndata: b\r\n\r\n", B{"data: a\r\ndata: b"}, 0},
      {"lf lf, then cr cr", "data: a\n\ndata: b\r\r", B{"data: a", "data: b"}, 0},
      {"crlf crlf, then lf lf", "data: a\r\n\r\ndata: b\n\n", B{"data: a", "data: b"}, 0},
      {"crlf cr is no terminator", "data: a\r\n\rdata: b\n\n", B{"data: a\r\n\rdata: b"}, 0},
      {"cr cr after a line's lf", "data: a\n\r\r", B{"data: a\n"}, 0},
      {"cr cr before lf lf", "data: a\r\r\n\n", B{"data: a", ""}, 0},
      {"cr line end", "data: x\rdata: y\r\n\r\n", B{"data: x\rdata: y"}, 0},
      {"a cr far behind a terminator", "data: a\n\n" + std::string(1000, 'x') + "\r", B{"data: a"}, 1001},
      {"lone crs in every line", "da\rta\n\rb\nc\r\n\n", B{"da\rta\n\rb\nc\r"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(blocks_in(c.body), std::pair(c.blocks, c.left)) << c.what;
}

TEST(ExecSse, APieceOfManySmallFramesIsScannedOnce) {
  // Each block is found from where the last one ended: a search that looked
  // at the rest of the piece for every block would read hundreds of
  // gigabytes here.
  std::string body;
  // The frames take 9 bytes each, 3.6 million in all. Reading the rest for every block would
  // average 1.8 million bytes over 400,000 searches, about 720 gigabytes.
  const std::size_t count = 400'000;
  for (std::size_t i = 0; i < count; ++i) body += "data: 1\n\n";
  // The only CR sits at the very end, so a search for one started afresh at each block would run
  // through all the remaining bytes every time.
  body += "data: tail\r";
  const auto [blocks, left] = blocks_in(std::move(body));
  EXPECT_EQ(blocks.size(), count);
  EXPECT_TRUE(std::all_of(blocks.begin(), blocks.end(), [](const std::string& b) { return b == "data: 1"; }));
  EXPECT_EQ(left, 11u);
}

TEST(ExecSse, UndelimitedDataIsHeldUpToTheCeiling) {
  SseParser parser;
  std::vector<SseFrame> frames;
  // The ceiling is inclusive: exactly 4194304 bytes are held without error, and the single byte
  // pushed next takes the count to 4194305 and fails.
  const std::string block(kUndelimitedCeiling, 'x');
  ASSERT_TRUE(parser.push(block, frames).ok());
  EXPECT_EQ(parser.buffered(), kUndelimitedCeiling);
  auto over = parser.push("y", frames);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), ErrorKind::Protocol);
  EXPECT_FALSE(over.error().wire_kind());
  EXPECT_TRUE(over.error().message().starts_with(
      "the event stream sent 4194305 bytes with no frame terminator, over the 4194304-byte ceiling on undelimited "
      "data."))
      << over.error().message();
  // The failed push also drops what was held, so the parser does not keep four megabytes after the
  // error.
  EXPECT_EQ(parser.buffered(), 0u);
}

TEST(ExecSse, LongStreamsOfFramesKeepOnlyTheUnframedRest) {
  SseParser parser;
  std::vector<SseFrame> frames;
  // A frame is 20022 bytes, so 500 of them come to about 10 million, well over the ceiling. The
  // pushes succeed only if finished frames stop counting towards it.
  const std::string frame = "event: output\ndata: " + std::string(20000, 'A') + "\n\n";
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(parser.push(std::string_view(frame).substr(0, 7000), frames).ok());
    ASSERT_TRUE(parser.push(std::string_view(frame).substr(7000), frames).ok());
  }
  EXPECT_EQ(frames.size(), 500u);
  EXPECT_EQ(parser.buffered(), 0u);
}

// Returns nothing for a skipped frame and also requires that skipping is not an error, so callers
// that expect no event check both at once.
std::optional<ExecEvent> event_of(const char* name, const char* data) {
  auto decoded = decode_exec_event(SseFrame{name, data});
  EXPECT_TRUE(decoded.ok());
  return decoded.ok() ? std::move(decoded).value() : std::nullopt;
}

TEST(ExecSse, EventsDecodeAndInvalidFramesAreSkipped) {
  auto output = event_of("output", R"({"offset":5,"stream":"stderr","output":"aGk=","x":1})");
  ASSERT_TRUE(output);
  const auto& o = std::get<OutputEvent>(*output);
  EXPECT_EQ(o.offset, 5u);
  EXPECT_EQ(o.stream, StreamKind::Stderr);
  EXPECT_EQ(o.data, "hi");
  // end counts decoded bytes: offset 5 plus the 2 bytes of "hi" is 7, not 5 plus the 4 base64
  // characters.
  EXPECT_EQ(o.end(), 7u);

  auto gap = event_of("gap", R"({"from":10,"to":20})");
  ASSERT_TRUE(gap);
  EXPECT_EQ(std::get<GapEvent>(*gap).to, 20u);

  // exit_code, signal and timed_out may be left out of an exit event. The skipped list below shows
  // that writers_may_be_alive may not.
  auto exit = event_of("exit", R"({"truncated":false,"writers_may_be_alive":false,"offset":9})");
  ASSERT_TRUE(exit);
  const auto& e = std::get<ExitEvent>(*exit);
  EXPECT_FALSE(e.exit_code);
  EXPECT_FALSE(e.signal);
  EXPECT_FALSE(e.timed_out);
  EXPECT_EQ(e.offset, 9u);

  const std::pair<const char*, const char*> skipped[] = {
      {"output", R"({"stream":"stdout","output":""})"},                  // no offset
      {"output", R"({"offset":1,"stream":"stdin","output":""})"},        // no such stream
      {"output", "not json"},
      {"exit", R"({"truncated":false,"offset":1})"},                     // no writers_may_be_alive
      {"gap", R"({"from":1,"to":2,"to":3})"},                            // a field twice
      {"", R"({"offset":1,"stream":"stdout","output":""})"},             // no event name
      {"progress", "{}"},
  };
  for (const auto& [name, data] : skipped) EXPECT_FALSE(event_of(name, data)) << name << " " << data;
}

TEST(ExecSse, OutputEventsReadTheSameInAnySpelling) {
  // The daemon's compact spelling, and others the general decoder reads.
  const char* spellings[] = {
      R"({"offset":18446744073709551615,"stream":"stdout","output":"aGk="})",
      R"({"output":"aGk=","stream":"stdout","offset":18446744073709551615})",
      R"({ "offset" : 18446744073709551615 , "stream" : "stdout" , "output" : "aGk=" })",
      R"({"offset":18446744073709551615,"stream":"stdout","output":"aGk="})",
  };
  for (const char* data : spellings) {
    auto event = event_of("output", data);
    ASSERT_TRUE(event) << data;
    const auto& o = std::get<OutputEvent>(*event);
    EXPECT_EQ(o.offset, 18446744073709551615ULL) << data;
    EXPECT_EQ(o.data, "hi") << data;
  }
  // A leading zero, a number one past the limit, an unknown stream and text after the closing
  // brace are all skipped without an error.
  const char* invalid[] = {
      R"({"offset":05,"stream":"stdout","output":"aGk="})",                    // not JSON
      R"({"offset":18446744073709551616,"stream":"stdout","output":"aGk="})",  // over 64 bits
      R"({"offset":1,"stream":"stdin","output":"aGk="})",
      R"({"offset":1,"stream":"stdout","output":"aGk="}x)",
  };
  for (const char* data : invalid) EXPECT_FALSE(event_of("output", data)) << data;
}

TEST(ExecSse, UndecodableBase64IsAnError) {
  // The JSON here is well formed, so the frame is not skipped like a malformed one: it is known
  // that output arrived and cannot be delivered. The message gives the offset, which tells the
  // reader where in the output the loss begins.
  auto decoded = decode_exec_event(SseFrame{"output", R"({"offset":100,"stream":"stdout","output":"%%not base64%%"})"});
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(decoded.error().wire_kind(), WireKind::ProtocolError);
  EXPECT_TRUE(decoded.error().message().starts_with(
      "an output event at offset 100 carried undecodable base64, so those bytes cannot be delivered: "))
      << decoded.error().message();
}

}  // namespace
}  // namespace quorvel::exec
