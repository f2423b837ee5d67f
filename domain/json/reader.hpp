// A JSON reader that decodes straight into C++ records in one pass over the
// bytes, with no document tree in between.
//
// Its failures read as the usual strongly-typed deserializer texts, each
// followed by " at line {} column {}" (the line is 1-based; the column is the
// number of bytes of that line read when the failure was found):
//   "missing field `createdAt` at line 1 column 80"
//   "invalid type: integer `5`, expected struct ZarizovImageSummaryWire at line 1 column 12"
//   "invalid value: integer `-1`, expected u32 at line 1 column 25"
//
// Declaring a record: list its members in declared order (that order is also
// the order of the record's array form). A member held in std::optional is
// optional (absent or null); every other member is required.
//
//   struct CodeArtifact {
//     std::string uri;
//     static constexpr std::string_view kJsonName = "CodeArtifact";
//     static constexpr auto json_members() { return std::tuple{json::member("uri", &CodeArtifact::uri)}; }
//   };
//
// Member types: std::string (a JSON string), double (any JSON number),
// std::uint32_t and std::uint64_t (non-negative integers that fit), bool,
// std::map<std::string, V> (an object, ordered by key; a repeated key keeps
// its last value), std::vector<V> and std::set<V> (arrays), other records,
// and std::optional of any of these. Decoding: json::decode<T>(bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "domain/error.hpp"
#include "domain/result.hpp"

namespace quorvel::json {

using TextMap = std::map<std::string, std::string>;
using TextList = std::vector<std::string>;

// Containers a document may nest, records, lists and skipped values alike;
// the container that would be the 128th level is refused.
inline constexpr int kNestingLimit = 128;

// The syntax failures, worded as the deserializer words them.
enum class Syntax : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view syntax_text(Syntax code);

// A cursor over one document. Every reading step returns false once the
// reader has failed; the first failure is the one reported.
class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : begin_(bytes.data()), cur_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- Position and failure ----
  std::size_t index() const { return static_cast<std::size_t>(cur_ - begin_); }
  bool failed() const { return failed_; }
  // The failure as "{text} at line {} column {}", as an Error of kind Platform.
  Error error() const;
  std::string error_text() const;

  // Fail at the current index (the last byte read), or one byte further (the
  // byte looked at but not taken). Both return false.
  bool fail_here(Syntax code);
  bool fail_peek(Syntax code);
  bool fail_here(std::string text);
  // "invalid type: {what the document holds}, expected {expected}": reads
  // the offending value first, as the deserializer does.
  bool invalid_type(std::string_view expected);

  // ---- Tokens ----
  // Skips blanks and returns the next byte without taking it; -1 at the end.
  int peek_token();
  void advance() { ++cur_; }
  // The rest of a literal after its first byte ("ull" of null).
  bool literal(std::string_view rest);
  // Takes an opening bracket after checking the nesting limit; leave() when
  // its container is closed.
  bool enter();
  void leave() { ++remaining_depth_; }
  // Only blanks may follow the document.
  bool end();

  // ---- Containers (after enter()) ----
  // The next key of an object: 1 with `key` set (valid until the next string
  // is read), 0 at the closing brace (not taken), -1 on failure.
  int next_key(bool& first, std::string_view& key);
  bool object_colon();
  // The next element of an array: 1 when one follows, 0 at the closing
  // bracket (not taken), -1 on failure.
  int next_element(bool& first);
  // After the last element an array form may hold.
  bool end_array_form();

  // ---- Values (each skips leading blanks) ----
  bool read_string(std::string& out);
  bool read_bool(bool& out);
  bool read_f64(double& out);
  bool read_u32(std::uint32_t& out);
  bool read_u64(std::uint64_t& out);
  // null (taken) gives true in `is_null`; anything else is left in place.
  bool read_null(bool& is_null);
  bool skip_value();

 private:
  struct Number {
    enum Kind : std::uint8_t { U64, I64, F64 } kind = U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
  };

  bool fail_at(std::size_t at, std::string text);
  bool parse_str(std::string_view& out);
  bool parse_escape();
  bool parse_unicode_escape();
  bool decode_hex_escape(std::uint16_t& out);
  bool parse_number(const char* token, bool positive, Number& out);
  bool read_number(Number& out, std::string_view expected);
  bool read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out);
  bool skip_integer();
  bool skip_str();
  bool skip_escape();

  const char* begin_;
  const char* cur_;
  const char* end_;
  int remaining_depth_ = kNestingLimit;
  bool failed_ = false;
  std::size_t error_at_ = 0;
  std::string error_text_;
  std::string scratch_;
};

// ---- Records ---------------------------------------------------------------

template <class C, class M>
struct Member {
  using value_type = M;
  std::string_view key;
  M C::*field;
};

template <class C, class M>
constexpr Member<C, M> member(std::string_view key, M C::*field) {
  return {key, field};
}

template <class T>
concept Record = requires {
  { T::kJsonName } -> std::convertible_to<std::string_view>;
  T::json_members();
};

template <class T>
struct ValueReader;

template <class T>
bool read_value(Reader& r, T& out) {
  return ValueReader<T>::read(r, out);
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

std::string struct_expectation(std::string_view name);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t count, std::string_view name, std::size_t members);

template <class T>
struct RecordInfo {
  static constexpr auto members = T::json_members();
  static constexpr std::size_t size = std::tuple_size_v<decltype(members)>;
  static_assert(size > 0 && size <= 64, "a record has 1 to 64 members");

  static constexpr std::array<std::string_view, size> keys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, size>{std::get<I>(members).key...};
  }(std::make_index_sequence<size>{});

  static constexpr std::uint64_t required = []<std::size_t... I>(std::index_sequence<I...>) {
    std::uint64_t mask = 0;
    ((mask |= is_optional<typename std::tuple_element_t<I, std::remove_cv_t<decltype(members)>>::value_type>::value
                  ? 0
                  : std::uint64_t{1} << I),
     ...);
    return mask;
  }(std::make_index_sequence<size>{});

  static std::size_t find(std::string_view key) {
    for (std::size_t i = 0; i < size; ++i)
      if (keys[i] == key) return i;
    return size;
  }

  template <std::size_t... I>
  static bool read_at(std::index_sequence<I...>, std::size_t index, Reader& r, T& out) {
    bool ok = false;
    (void)((index == I ? (ok = read_value(r, out.*(std::get<I>(members).field)), true) : false) || ...);
    return ok;
  }

  static bool read_object(Reader& r, T& out) {
    std::uint64_t seen = 0;
    bool first = true;
    for (;;) {
      std::string_view key;
      int step = r.next_key(first, key);
      if (step < 0) return false;
      if (step == 0) break;
      std::size_t index = find(key);
      if (index == size) {
        if (!r.object_colon() || !r.skip_value()) return false;
        continue;
      }
      std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) {
        r.peek_token();
        return r.fail_here(duplicate_field(keys[index]));
      }
      seen |= bit;
      if (!r.object_colon() || !read_at(std::make_index_sequence<size>{}, index, r, out)) return false;
    }
    r.advance();  // '}'
    std::uint64_t missing = required & ~seen;
    if (missing != 0) {
      std::size_t index = 0;
      while (!(missing & (std::uint64_t{1} << index))) ++index;
      return r.fail_here(missing_field(keys[index]));
    }
    return true;
  }

  template <std::size_t... I>
  static bool read_elements(std::index_sequence<I...>, Reader& r, T& out) {
    bool first = true;
    std::size_t count = 0;
    auto element = [&](auto& field) {
      int step = r.next_element(first);
      if (step < 0) return false;
      if (step == 0) {
        r.advance();  // ']'
        return r.fail_here(invalid_length(count, T::kJsonName, size));
      }
      ++count;
      return read_value(r, field);
    };
    return (element(out.*(std::get<I>(members).field)) && ...);
  }

  static bool read_array(Reader& r, T& out) {
    return read_elements(std::make_index_sequence<size>{}, r, out) && r.end_array_form();
  }
};

}  // namespace detail

template <Record T>
struct ValueReader<T> {
  static bool read(Reader& r, T& out) {
    int c = r.peek_token();
    if (c == '{' || c == '[') {
      if (!r.enter()) return false;
      bool ok = c == '{' ? detail::RecordInfo<T>::read_object(r, out) : detail::RecordInfo<T>::read_array(r, out);
      r.leave();
      return ok;
    }
    if (c < 0) return r.fail_peek(Syntax::EofWhileParsingValue);
    return r.invalid_type(detail::struct_expectation(T::kJsonName));
  }
};

// ---- Scalars, lists, maps, optionals ---------------------------------------

template <>
struct ValueReader<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
};
template <>
struct ValueReader<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
};
template <>
struct ValueReader<double> {
  static bool read(Reader& r, double& out) { return r.read_f64(out); }
};
template <>
struct ValueReader<std::uint32_t> {
  static bool read(Reader& r, std::uint32_t& out) { return r.read_u32(out); }
};
template <>
struct ValueReader<std::uint64_t> {
  static bool read(Reader& r, std::uint64_t& out) { return r.read_u64(out); }
};

template <class T>
struct ValueReader<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    bool is_null = false;
    if (!r.read_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    return read_value(r, out.emplace());
  }
};

namespace detail {

// An array, each element handed to `add` once it has a place to be read into.
template <class Add>
bool read_array(Reader& r, Add&& add) {
  int c = r.peek_token();
  if (c != '[') {
    if (c < 0) return r.fail_peek(Syntax::EofWhileParsingValue);
    return r.invalid_type("a sequence");
  }
  if (!r.enter()) return false;
  bool first = true;
  for (;;) {
    int step = r.next_element(first);
    if (step < 0) return false;
    if (step == 0) break;
    if (!add()) return false;
  }
  r.advance();  // ']'
  r.leave();
  return true;
}

// A map, each key handed to `add` with the reader at its value; the key's
// text is kept until the next key is read.
template <class Add>
bool read_map(Reader& r, Add&& add) {
  int c = r.peek_token();
  if (c != '{') {
    if (c < 0) return r.fail_peek(Syntax::EofWhileParsingValue);
    return r.invalid_type("a map");
  }
  if (!r.enter()) return false;
  bool first = true;
  std::string key;
  for (;;) {
    std::string_view key_view;
    int step = r.next_key(first, key_view);
    if (step < 0) return false;
    if (step == 0) break;
    key.assign(key_view);
    if (!r.object_colon() || !add(std::as_const(key))) return false;
  }
  r.advance();  // '}'
  r.leave();
  return true;
}

}  // namespace detail

template <class T>
struct ValueReader<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    out.clear();
    return detail::read_array(r, [&] { return read_value(r, out.emplace_back()); });
  }
};

template <class T>
struct ValueReader<std::set<T>> {
  static bool read(Reader& r, std::set<T>& out) {
    out.clear();
    return detail::read_array(r, [&] {
      T element{};
      if (!read_value(r, element)) return false;
      out.insert(std::move(element));
      return true;
    });
  }
};

template <class V>
struct ValueReader<std::map<std::string, V>> {
  static bool read(Reader& r, std::map<std::string, V>& out) {
    out.clear();
    return detail::read_map(r, [&](const std::string& key) {
      V value{};
      if (!read_value(r, value)) return false;
      out.insert_or_assign(key, std::move(value));
      return true;
    });
  }
};

// ---- Whole documents --------------------------------------------------------

// Reads `out` from the reader's position onward, then requires the end of
// the document.
template <class T>
bool read_document(Reader& r, T& out) {
  return read_value(r, out) && r.end();
}

// The whole document as a T, or an Error (kind Platform) whose message is the
// reader's text with its position.
template <class T>
Result<T> decode(std::string_view bytes) {
  Reader r(bytes);
  T out{};
  if (!read_document(r, out)) return r.error();
  return out;
}

}  // namespace quorvel::json
