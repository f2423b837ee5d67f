#include "domain/cost/line_item.hpp"

#include "domain/cost/json_text.hpp"
#include "domain/text.hpp"

namespace quorvel::cost {
namespace {

// Left-aligned in `width` characters; a longer text is not cut.
std::string padded(std::string text, std::size_t width) {
  std::size_t chars = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

}  // namespace

std::string LineItem::display_quantity() const { return quantity_.round_dp(6).normalized().to_string(); }

std::string LineItem::to_string() const {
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
  JsonObject amount;
  amount.string("kind", amount_.kind());
  if (auto usd = amount_.usd()) {
    amount.string("usd", usd->amount().to_string());
  } else {
    amount.string("reason", amount_.unpriced()->reason());
  }
  JsonObject out;
  out.raw("amount", amount.finish());
  if (duration_) {
    out.raw("duration", JsonObject()
                            .string("provenance", provenance_name(duration_->provenance()))
                            .number("seconds", duration_->seconds())
                            .finish());
  } else {
    out.null("duration");
  }
  if (line_) {
    out.string("line", billing_line_name(*line_));
  } else {
    out.null("line");
  }
  return out.string("note", note_)
      .string("phase", phase_name(phase_))
      .string("quantity", quantity_.to_string())
      .string("unit", unit_)
      .finish();
}

}  // namespace quorvel::cost
