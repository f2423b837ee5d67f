/*
 * Parses JSON text with Python's own json.loads, whose exceptions pass through; without
 * require_dict, a text such as [1] comes back as a list.
 */
#include "bindings/python/frame/convert.hpp"

#include "bindings/python/frame/args.hpp"

namespace quorvel::py {

Ref dict_from_json(std::string_view json_text, bool require_dict) {
  Ref json = import("json");
  Ref text = str(json_text);
  Ref result = Ref::check(PyObject_CallMethod(json.get(), "loads", "O", text.get()));
  if (require_dict && !PyDict_Check(result.get())) throw_not_instance(result.get(), "dict");
  return result;
}

}  // namespace quorvel::py
