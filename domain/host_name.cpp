/*
 * Checks text against the DNS label rules before it is placed in a host name. The sequence check
 * walks from dot to dot and hands each piece to the label check; the `Result` form wraps the
 * answer in an error that quotes the text.
 */
#include "domain/host_name.hpp"

#include <string>

#include "domain/text.hpp"

namespace quorvel {
namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 253;

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!label_char(c)) return false;
  return true;
}

}  // namespace

bool is_dns_label_sequence(std::string_view text) {
  if (text.empty() || text.size() > kMaxName) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // Empty labels reach `is_label` and fail there, so "a..b", ".a" and "a." are all refused. For
    // "a." the start equals the size, which `find` and `substr` both allow.
    std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_label(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<void> check_host_labels(std::string_view what, std::string_view text) {
  if (is_dns_label_sequence(text)) return {};
  std::string message = "the ";
  message += what;
  message += ' ';
  message += quote(text);
  message +=
      " cannot become part of a host name: that takes one or more labels joined by dots, each 1 to 63 ASCII "
      "letters, digits or hyphens and none beginning or ending with a hyphen, 253 characters in all. No request "
      "was sent.";
  return Error::invalid_arg(std::move(message));
}

}  // namespace quorvel
