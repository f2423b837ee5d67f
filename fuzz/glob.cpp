// download_dir's globs: any pattern compiles or is refused, and a compiled
// one matches any path without running away; a pattern of only literal
// characters (escaped) matches exactly its own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/session/glob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvel::session::Glob;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\n');
  const std::string_view pattern = input.substr(0, cut);
  const std::string_view path = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  auto glob = Glob::compile(pattern);
  if (glob.ok()) (void)glob.value().matches(path);
  std::string escaped;
  for (char c : path) escaped.append(1, '\\').append(1, c);
  auto literal = Glob::compile(escaped);
  if (!literal.ok() || !literal.value().matches(path)) std::abort();
  if (!path.empty() && literal.value().matches(path.substr(1))) std::abort();
  return 0;
}
