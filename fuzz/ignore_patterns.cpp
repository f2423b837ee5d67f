// The ignore file's patterns: any text compiles or is refused without a
// crash, matching any path ends in bounded time, and a path written as a
// pattern with every character escaped matches exactly itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/image/ignore_patterns.hpp"
#include "domain/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view file = input.substr(0, split);
  const std::string_view path = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  auto patterns = quorvel::image::parse_ignore_file(file, ".dockerignore");
  if (patterns.ok()) (void)quorvel::image::is_excluded(*patterns, path);

  // Every character escaped, one code point at a time.
  std::string escaped;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t start = i;
    (void)quorvel::next_code_point(path, i);
    escaped.push_back('\\');
    escaped.append(path.substr(start, i - start));
  }
  auto literal = quorvel::image::compile_pattern(escaped);
  if (!literal.ok()) std::abort();
  if (!quorvel::image::match_pattern(*literal, path)) std::abort();
  if (!path.empty() && quorvel::image::match_pattern(*literal, std::string(path) + "x")) std::abort();
  return 0;
}
