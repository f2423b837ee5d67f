/*
 * Turns the text of the config and credentials files into one ProfileSet and looks values up in
 * it. A Parser walks each text line by line, and what a line means depends on the section and
 * property before it. Broken syntax ends the parse with an error, while a section or property with
 * an unusable name is dropped with a warning. Merging applies the config sections first and the
 * credentials profiles after them. Nested values stay raw multi-line text and are split only when
 * a sub-property is asked for.
 */
#include "edges/aws/profile_file.hpp"

#include <algorithm>
#include <string>

#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::aws {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// "word" followed by at least one blank at the start of `text`: the rest,
// trimmed; none otherwise.
std::optional<std::string_view> after_keyword(std::string_view text, std::string_view word) {
  // The size test comes first because it makes text[word.size()] valid. "profile dev" gives "dev";
  // "profile" and "profiles dev" give none.
  if (text.size() <= word.size() || !text.starts_with(word) || !is_blank(text[word.size()])) return std::nullopt;
  return trim_blanks(text.substr(word.size()));
}

// A property line's comment starts at a '#' or ';' that follows a blank.
std::string_view strip_property_comment(std::string_view line) {
  // Starts at 1 so that line[i - 1] exists. "k = a#b" stays whole, while "k = a #b" is cut before
  // the '#'.
  for (std::size_t i = 1; i < line.size(); ++i) {
    if ((line[i] == '#' || line[i] == ';') && is_blank(line[i - 1])) return line.substr(0, i);
  }
  return line;
}

// A section line's comment starts at the first '#' or ';'.
std::string_view strip_section_comment(std::string_view line) {
  // No blank is needed before it, so "[profile a#b]" becomes "[profile a" and is then refused for
  // its missing ']'.
  std::size_t at = line.find_first_of("#;");
  return at == std::string_view::npos ? line : line.substr(0, at);
}

class Parser {
 public:
  Parser(ProfileFileKind kind, std::string_view source) : kind_(kind), source_(source) {}

  Result<ParsedProfileFile> run(std::string_view text) {
    std::size_t pos = 0;
    // The <= allows one last pass after a final '\n', and makes empty text count as one blank
    // line; pos then becomes size + 1, which ends the loop.
    while (pos <= text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view line = text.substr(pos, nl - pos);
      // Blank trimming leaves '\r' alone, so with CRLF endings it would otherwise follow the ']'
      // and make section_line fail.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++line_no_;
      QV_CHECK(line_of(line));
      pos = nl + 1;
    }
    return std::move(out_);
  }

 private:
  Error fail(std::string_view what) const {
    return Error(ErrorKind::Credentials,
                 std::string(source_) + " is malformed: " + std::string(what) + " (line " +
                     std::to_string(line_no_) + ")");
  }

  void warn(std::string text) {
    out_.warnings.push_back(std::string(source_) + ", line " + std::to_string(line_no_) + ": " + std::move(text));
  }

  Result<Unit> line_of(std::string_view line) {
    // Must precede the test for a leading blank, or a line of spaces would be taken for a
    // continuation. Comment lines are recognised only in the first column: an indented '#' line is
    // a continuation.
    if (trim_blanks(line).empty()) return Unit{};
    char first = line.front();
    if (first == '#' || first == ';') return Unit{};
    if (first == '[') return section_line(line);
    if (is_blank(first)) return continuation_line(line);
    return property_line(line);
  }

  Result<Unit> section_line(std::string_view line) {
    std::string_view text = trim_blanks(strip_section_comment(line));
    if (text.size() < 2 || text.back() != ']') return fail("Profile definition must end with ']'");
    std::string_view inner = trim_blanks(text.substr(1, text.size() - 2));
    // Set even when the section is ignored below, so that its properties are skipped instead of
    // failing the file. Clearing property_ keeps an indented line from extending a property of the
    // previous section.
    in_section_ = true;
    property_ = Property::None;

    ProfileSection section;
    std::string_view name = inner;
    // Keywords exist only in the config file. In the credentials file the whole text is the name,
    // so [profile dev] there holds a blank and is ignored.
    if (kind_ == ProfileFileKind::Config) {
      if (inner == "default") {
        section.bare_default = true;
      } else if (auto n = after_keyword(inner, "profile")) {
        name = *n;
      } else if (auto s = after_keyword(inner, "sso-session")) {
        section.kind = ProfileSection::Kind::SsoSession;
        name = *s;
      } else if (auto v = after_keyword(inner, "services")) {
        section.kind = ProfileSection::Kind::Services;
        name = *v;
      } else {
        warn("section [" + std::string(inner) +
             "] is ignored: profiles in the config file are written [profile NAME] (only [default] goes bare)");
        current_ = nullptr;
        return Unit{};
      }
    }
    if (!is_valid_profile_identifier(name)) {
      warn("section [" + std::string(inner) + "] is ignored: " + quote(name) +
           " is not a valid name (letters, digits and _-/.%@:+ only)");
      current_ = nullptr;
      return Unit{};
    }
    section.name = std::string(name);
    out_.sections.push_back(std::move(section));
    // Points into out_.sections, so it is taken after the push_back, which may move the elements.
    current_ = &out_.sections.back();
    return Unit{};
  }

  Result<Unit> property_line(std::string_view line) {
    if (!in_section_) return fail("Expected a profile definition");
    // Cut before the '=' is looked for, so one inside a comment doesn't count. The first '='
    // splits: "a = b=c" has the value "b=c".
    std::string_view text = strip_property_comment(line);
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return fail("Expected an '=' sign defining a property");
    std::string_view name = trim_blanks(text.substr(0, eq));
    if (name.empty()) return fail("Property did not have a name");
    std::string_view value = trim_blanks(text.substr(eq + 1));
    // Recorded even in an ignored section, so that its continuation lines still go through the
    // same syntax checks.
    property_ = value.empty() ? Property::WithSubProperties : Property::Plain;
    if (!current_) return Unit{};  // inside an ignored section
    if (!is_valid_profile_identifier(name)) {
      warn("property " + quote(name) + " is ignored: not a valid name");
      property_kept_ = false;
      return Unit{};
    }
    current_->properties.emplace_back(ascii_lowercase(name), std::string(value));
    property_kept_ = true;
    return Unit{};
  }

  Result<Unit> continuation_line(std::string_view line) {
    if (!in_section_) return fail("Expected a profile definition");
    if (property_ == Property::None) return fail("Expected a property definition, found continuation");
    std::string_view text = trim_blanks(line);
    if (property_ == Property::WithSubProperties && text.find('=') == std::string_view::npos)
      return fail("Expected an '=' sign defining a sub-property");
    // current_ is tested first because property_kept_ is not updated inside an ignored section.
    // Past this line properties.back() is the property being continued.
    if (!current_ || !property_kept_) return Unit{};
    std::string& value = current_->properties.back().second;
    // After "s3 =" the value is empty, so a first nested line "a = 1" makes it "\na = 1";
    // sub_properties skips the empty part. Comments are not stripped from continuation lines.
    value.push_back('\n');
    value.append(text);
    return Unit{};
  }

  enum class Property : std::uint8_t { None, Plain, WithSubProperties };

  ProfileFileKind kind_;
  std::string_view source_;
  ParsedProfileFile out_;
  std::size_t line_no_ = 0;
  bool in_section_ = false;               // a section line has been seen
  ProfileSection* current_ = nullptr;     // null inside an ignored section
  Property property_ = Property::None;    // the property continuation lines extend
  bool property_kept_ = false;
};

void merge_into(SectionMap& map, const ProfileSection& section) {
  // Creates the entry when it is new, so a section without properties can still be found by name.
  Properties& target = map[section.name];
  for (const auto& [name, value] : section.properties) target.set(name, value);
}

const Properties* find_in(const SectionMap& map, std::string_view name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

bool is_valid_profile_identifier(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '/' || c == '.' || c == '%' || c == '@' || c == ':' || c == '+';
  });
}

// The view points into the stored string. The name is not lowered here, whereas the parser stores
// names in lower case.
std::optional<std::string_view> Properties::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return std::string_view(it->second);
}

Properties::Map Properties::sub_properties(std::string_view name) const {
  Map out;
  auto raw = get(name);
  if (!raw) return out;
  std::string_view text = *raw;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // Lines without '=' or with an empty key are skipped, and a repeated key keeps its last value.
    if (std::size_t eq = line.find('='); eq != std::string_view::npos) {
      std::string_view key = trim_blanks(line.substr(0, eq));
      if (!key.empty()) out[ascii_lowercase(key)] = std::string(trim_blanks(line.substr(eq + 1)));
    }
    pos = nl + 1;
  }
  return out;
}

std::optional<std::string> Properties::sub_property(std::string_view name, std::string_view key) const {
  Map subs = sub_properties(name);
  auto it = subs.find(ascii_lowercase(key));
  if (it == subs.end()) return std::nullopt;
  return it->second;
}

const Properties* ProfileSet::profile(std::string_view name) const { return find_in(profiles, name); }
const Properties* ProfileSet::sso_session(std::string_view name) const { return find_in(sso_sessions, name); }
const Properties* ProfileSet::services_section(std::string_view name) const { return find_in(services, name); }

// Goes from the profile's services value to that section, then to the service's nested
// endpoint_url; a gap at any step gives none. Only the case of service_id is adjusted, so '-' is
// not matched with '_'.
std::optional<std::string> ProfileSet::service_endpoint_url(std::string_view profile_name,
                                                            std::string_view service_id) const {
  const Properties* p = profile(profile_name);
  if (!p) return std::nullopt;
  auto section_name = p->get(profile_key::kServices);
  if (!section_name) return std::nullopt;
  const Properties* s = services_section(*section_name);
  if (!s) return std::nullopt;
  return s->sub_property(ascii_lowercase(service_id), profile_key::kEndpointUrl);
}

Result<ParsedProfileFile> parse_profile_file(std::string_view text, ProfileFileKind kind, std::string_view source) {
  return Parser(kind, source).run(text);
}

ProfileSet merge_profile_files(const ParsedProfileFile& config, const ParsedProfileFile& credentials) {
  ProfileSet set;
  // "[profile default]" anywhere in the config file hides every bare "[default]" there.
  bool prefixed_default = std::any_of(config.sections.begin(), config.sections.end(), [](const ProfileSection& s) {
    return s.kind == ProfileSection::Kind::Profile && s.name == "default" && !s.bare_default;
  });
  for (const ProfileSection& s : config.sections) {
    switch (s.kind) {
      case ProfileSection::Kind::Profile:
        // Needs the scan above, because the prefixed section may come after the bare one.
        if (s.bare_default && prefixed_default) break;
        merge_into(set.profiles, s);
        break;
      case ProfileSection::Kind::SsoSession:
        merge_into(set.sso_sessions, s);
        break;
      case ProfileSection::Kind::Services:
        merge_into(set.services, s);
        break;
    }
  }
  for (const ProfileSection& s : credentials.sections) {
    if (s.kind == ProfileSection::Kind::Profile) merge_into(set.profiles, s);
  }
  return set;
}

Result<ProfileSet> parse_profile_files(std::string_view config_text, std::string_view credentials_text,
                                       std::string_view config_source, std::string_view credentials_source) {
  // Config goes first, so its error is the one returned when both texts are malformed. Merging
  // does not carry the parsers' warnings over.
  QV_TRY(config, parse_profile_file(config_text, ProfileFileKind::Config, config_source));
  QV_TRY(credentials, parse_profile_file(credentials_text, ProfileFileKind::Credentials, credentials_source));
  return merge_profile_files(config, credentials);
}

}  // namespace quorvel::aws
