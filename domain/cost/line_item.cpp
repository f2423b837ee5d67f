/*
 * Presents one report line as an aligned text row, a short debug form or a JSON object. The text
 * row rounds the quantity for reading, while the JSON keeps every digit.
 */
#include "domain/cost/line_item.hpp"

#include "domain/json/writer.hpp"
#include "domain/text.hpp"

namespace quorvel::cost {
namespace {

// Left-aligned in `width` characters; a longer text is not cut.
std::string padded(std::string text, std::size_t width) {
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): a two-byte "é"
  // takes one column.
  std::size_t chars = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

}  // namespace

// 1.23456789 shows as 1.234568, and 0.500000 as 0.5.
std::string LineItem::display_quantity() const { return quantity_.round_dp(6).normalized().to_string(); }

std::string LineItem::to_string() const {
  // The fixed widths line up the amounts across rows; a longer phase or quantity pushes the rest
  // of its row to the right.
  std::string out = padded(std::string(phase_name(phase_)), 14);
  out += ' ';
  out += padded(display_quantity() + " " + unit_, 26);
  out += ' ';
  out += amount_.to_string();
  if (!note_.empty()) out += "  [" + note_ + "]";
  return out;
}

std::string LineItem::repr() const {
  return "LineItem(phase=" + quote(phase_name(phase_)) + ", unit=" + quote(unit_) +
         ", amount=" + quote(amount_.kind()) + ")";
}

std::string LineItem::to_json() const {
  json::Writer out;
  out.begin_object();
  out.key("amount").begin_object().text_member("kind", amount_.kind());
  // An amount has either a price or a reason, so the else branch can read the reason directly.
  if (auto usd = amount_.usd()) {
    out.text_member("usd", usd->amount().to_string());
  } else {
    out.text_member("reason", amount_.unpriced()->reason());
  }
  out.end_object();
  // A missing duration or billing line is written as null, so both keys are present in every item.
  if (duration_) {
    out.key("duration")
        .begin_object()
        .text_member("provenance", provenance_name(duration_->provenance()))
        .key("seconds")
        .float_number(duration_->seconds())
        .end_object();
  } else {
    out.null_member("duration");
  }
  if (line_) {
    out.text_member("line", billing_line_name(*line_));
  } else {
    out.null_member("line");
  }
  return out.text_member("note", note_)
      .text_member("phase", phase_name(phase_))
      .text_member("quantity", quantity_.to_string())
      .text_member("unit", unit_)
      .end_object()
      .take();
}

}  // namespace quorvel::cost
