// Test helper: fills the "{}" placeholders of a message template taken
// written out in full, in order.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvel::testing {

inline std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      if (arg == args.end()) return "<too few arguments for template>";
      out += *arg++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  if (arg != args.end()) return "<too many arguments for template>";
  return out;
}

}  // namespace quorvel::testing
