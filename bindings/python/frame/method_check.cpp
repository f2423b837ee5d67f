/*
 * Compares the text signatures shown in docstrings with the Signature objects that bind the
 * arguments. method_mismatch and constructor_mismatch parse the docstring, pass the result to
 * against_signatures where arguments are bound, and return a message, or nullopt when both sides
 * agree. check_method_table joins the messages for a table into one Panic, while
 * check_function_binding looks at functions already added to a module.
 */
#include "bindings/python/frame/method_check.hpp"

#include <cstring>
#include <string_view>

#include "bindings/python/frame/args.hpp"
#include "domain/panic.hpp"

namespace quorvel::py {
namespace {

bool same_class(const char* a, const char* b) {
  // Null stands for no class: two nulls match, null and a name do not, and strcmp never gets a
  // null pointer.
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

std::string where(const char* class_name, const char* name) {
  return class_name ? std::string(class_name) + "." + name : std::string(name);
}

// Parses the text before the first "\n--\n\n", the marker CPython uses to end a signature in a
// docstring. A null docstring or one without the marker gives nullopt.
std::optional<TextSignature> text_signature_of(const char* doc) {
  if (doc == nullptr) return std::nullopt;
  std::string_view text(doc);
  const std::size_t end = text.find("\n--\n\n");
  if (end == std::string_view::npos) return std::nullopt;
  return parse_text_signature(text.substr(0, end));
}

std::string names(const std::vector<std::string>& params, std::size_t positional) {
  std::string out = "(";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ", ";
    // The star goes before the first keyword-only parameter: a, b, c with positional 1 gives "(a,
    // *, b, c)". With positional 3 the index is never reached and no star appears.
    if (i == positional) out += "*, ";
    out += params[i];
  }
  return out + ")";
}

std::optional<std::string> against_signatures(const char* class_name, const char* name, const TextSignature& shown) {
  bool found = false;
  for (const Signature* sig : Signature::all()) {
    if (!same_class(sig->class_name(), class_name) || std::strcmp(sig->name(), name) != 0) continue;
    found = true;
    std::vector<std::string> bound(sig->params().begin(), sig->params().end());
    // Names, their order and the positional count must all agree. The loop goes on after a match,
    // so several Signatures under one name are all held to the docstring.
    if (bound != shown.params || sig->positional() != shown.positional) {
      return where(class_name, name) + ": the docstring shows " + names(shown.params, shown.positional) +
             " but the entry point binds " + names(bound, sig->positional());
    }
  }
  if (!found) return where(class_name, name) + ": no Signature binds its arguments";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> method_mismatch(const char* class_name, const PyMethodDef& def) {
  std::optional<TextSignature> shown = text_signature_of(def.ml_doc);
  if (!shown) return where(class_name, def.ml_name) + ": the docstring does not begin with a text signature";
  if (shown->name != def.ml_name)
    return where(class_name, def.ml_name) + ": the docstring's text signature names " + shown->name;
  if ((def.ml_flags & METH_NOARGS) != 0) {
    if (!shown->params.empty())
      return where(class_name, def.ml_name) + ": takes no arguments but the docstring shows " +
             names(shown->params, shown->positional);
    return std::nullopt;
  }
  return against_signatures(class_name, def.ml_name, *shown);
}

std::optional<std::string> constructor_mismatch(const char* class_name, const char* doc) {
  std::optional<TextSignature> shown = text_signature_of(doc);
  if (!shown) return std::string(class_name) + ": the class docstring does not begin with a text signature";
  if (shown->name != class_name) return std::string(class_name) + ": the class docstring's text signature names " + shown->name;
  // A constructor's Signature is looked up as one without a class, under the class's own name.
  return against_signatures(nullptr, class_name, *shown);
}

void check_method_table(const char* class_name, const std::vector<PyMethodDef>& methods) {
  std::string problems;
  for (const PyMethodDef& def : methods) {
    // Skips the null entry that ends a method table.
    if (def.ml_name == nullptr) continue;
    if (auto problem = method_mismatch(class_name, def)) problems += (problems.empty() ? "" : "; ") + *problem;
  }
  if (!problems.empty()) throw Panic("method table out of step with its signatures: " + problems);
}

void check_function_binding(PyObject* module, const std::vector<PyMethodDef>& functions) {
  std::string unbound;
  for (const PyMethodDef& def : functions) {
    if (def.ml_name == nullptr) continue;
    Ref function = Ref::check(PyObject_GetAttrString(module, def.ml_name));
    Ref self = Ref::check(PyObject_GetAttrString(function.get(), "__self__"));
    // A function found on the module must have that same module object as its __self__; names that
    // fail are gathered so one Panic lists them together.
    if (self.get() != module) unbound += (unbound.empty() ? "" : ", ") + std::string(def.ml_name);
  }
  if (!unbound.empty()) throw Panic("module functions not bound to the module: " + unbound);
}

}  // namespace quorvel::py
