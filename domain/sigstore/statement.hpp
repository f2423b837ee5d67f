// An in-toto statement as far as verification reads it: its subjects'
// digests and its predicate type (the predicate itself is not read).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "domain/result.hpp"

namespace quorvel::sigstore {

inline constexpr std::string_view kInTotoPayloadType = "application/vnd.in-toto+json";

struct Subject {
  std::string name;
  std::map<std::string, std::string> digest;  // algorithm name -> hex
};

struct Statement {
  std::string type;
  std::vector<Subject> subjects;
  std::string predicate_type;
};

// Failures carry the JSON reader's text.
Result<Statement> parse_statement(std::string_view payload);

}  // namespace quorvel::sigstore
