/*
 * Decodes an in-toto statement into private wire records and copies the fields into the public
 * Statement. A decoding failure is returned as it came; the type and digests are passed on as
 * written.
 */
#include "domain/sigstore/statement.hpp"

#include <optional>

#include "domain/json/reader.hpp"
#include "domain/result.hpp"

namespace quorvel::sigstore {
namespace {

struct SubjectW {
  std::optional<std::string> name;
  std::map<std::string, std::string> digest;
  static constexpr std::string_view kJsonName = "ResourceDescriptor";
  static constexpr auto json_members() {
    return std::tuple{json::member("name", &SubjectW::name), json::member("digest", &SubjectW::digest)};
  }
};

struct StatementW {
  std::string _type;
  std::vector<SubjectW> subject;
  std::string predicateType;
  static constexpr std::string_view kJsonName = "Statement";
  static constexpr auto json_members() {
    return std::tuple{json::member("_type", &StatementW::_type), json::member("subject", &StatementW::subject),
                      json::member("predicateType", &StatementW::predicateType)};
  }
};

}  // namespace

Result<Statement> parse_statement(std::string_view payload) {
  QV_TRY(w, json::decode<StatementW>(payload));
  Statement s;
  s.type = w._type;
  s.predicate_type = w.predicateType;
  // A subject without a name gets an empty one. The digest maps are moved out, so w.subject must
  // not be read for them afterwards.
  for (auto& sub : w.subject) s.subjects.push_back({sub.name.value_or(""), std::move(sub.digest)});
  return s;
}

}  // namespace quorvel::sigstore
