/*
 * Flattens groups of rows into one method table, in order, and derives a twin's signature text
 * from the blocking one.
 */
#include "bindings/python/frame/rows.hpp"


namespace quorvel::py {

std::vector<PyMethodDef> rows(std::initializer_list<Rows> rows) {
  std::vector<PyMethodDef> out;
  for (const Rows& r : rows) out.insert(out.end(), r.defs().begin(), r.defs().end());
  return out;
}

namespace detail {

std::string twin_text(std::string_view text) {
  // "stop(now)" gives "stop_async(now)"; without a "(" the second substr throws.
  const std::size_t open = text.find('(');
  return std::string(text.substr(0, open)) + "_async" + std::string(text.substr(open));
}

}  // namespace detail
}  // namespace quorvel::py
