/*
 * Splits a log's signed note into origin, tree size, root hash and signatures. parse_checkpoint
 * reads the lines in that order through next_line, and the first one that does not fit ends the
 * parse with a refusal. Signatures are taken apart here, not verified.
 */
#include "domain/sigstore/checkpoint.hpp"

#include "domain/base64.hpp"

namespace quorvel::sigstore {
namespace {

Error refuse(std::string what) { return Error(ErrorKind::Platform, "checkpoint: " + what); }

// The next line without its newline; false when no newline ends it.
bool next_line(std::string_view& rest, std::string_view& line) {
  auto nl = rest.find('\n');
  if (nl == std::string_view::npos) return false;
  line = rest.substr(0, nl);
  rest.remove_prefix(nl + 1);
  return true;
}

bool parse_decimal(std::string_view text, std::uint64_t& out) {
  // At most 19 digits stay below 10^19, which fits 64 unsigned bits, so the loop cannot overflow.
  // "0" passes and "01" does not.
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return out <= static_cast<std::uint64_t>(INT64_MAX);
}

}  // namespace

Result<Checkpoint> parse_checkpoint(std::string_view note) {
  if (note.size() > kMaxCheckpointBytes) return refuse("the note is over " + std::to_string(kMaxCheckpointBytes) + " bytes");
  auto split = note.find("\n\n");
  if (split == std::string_view::npos) return refuse("the note has no signature block");
  Checkpoint cp;
  // The + 1 keeps the newline that ends the last body line, because a note's signatures cover it;
  // the blank line is left out.
  cp.signed_text = std::string(note.substr(0, split + 1));
  std::string_view body = note.substr(0, split + 1);
  std::string_view line;
  if (!next_line(body, line) || line.empty()) return refuse("the note has no origin line");
  cp.origin = std::string(line);
  if (!next_line(body, line) || !parse_decimal(line, cp.size))
    return refuse("the second line is not a tree size (is the origin missing?)");
  if (!next_line(body, line) || !base64::decode_into(line, cp.root_hash) || cp.root_hash.size() != 32)
    return refuse("the third line is not a base64 SHA-256 root hash");

  std::string_view sigs = note.substr(split + 2);
  // The em dash is three bytes in UTF-8, so with its space the prefix is four bytes long.
  static constexpr std::string_view kDash = "\xE2\x80\x94 ";
  while (!sigs.empty()) {
    if (!next_line(sigs, line)) return refuse("a signature line has no newline");
    if (cp.signatures.size() == kMaxCheckpointSignatures)
      return refuse("more than " + std::to_string(kMaxCheckpointSignatures) + " signatures");
    if (!line.starts_with(kDash)) return refuse("a signature line does not start with an em dash");
    line.remove_prefix(kDash.size());
    // The last space is the divider, so a signer name may itself hold spaces.
    auto space = line.rfind(' ');
    if (space == std::string_view::npos || space == 0) return refuse("a signature line has no signer name");
    NoteSignature sig;
    sig.name = std::string(line.substr(0, space));
    std::string raw;
    // Four bytes are the key hint, so at least one more must remain as the signature.
    if (!base64::decode_into(line.substr(space + 1), raw) || raw.size() <= 4)
      return refuse("a signature of " + sig.name + " is not base64 of a key hint and a signature");
    sig.key_hint = raw.substr(0, 4);
    sig.signature = raw.substr(4);
    cp.signatures.push_back(std::move(sig));
  }
  if (cp.signatures.empty()) return refuse("the note carries no signature");
  return cp;
}

}  // namespace quorvel::sigstore
