#include "bindings/python/frame/classes.hpp"

#include <string>
#include <string_view>

#include "bindings/python/frame/method_check.hpp"
#include "domain/panic.hpp"

namespace quorvel::py {
namespace {

// An instance method's docstring shows its receiver as `$self`, as
// CPython's own methods do: "name(a, b)" becomes "name($self, a, b)", so
// that `inspect.signature` of the unbound method names `self` and of the
// bound one drops it. The texts are kept for the process, as the table is.
void show_receivers(std::vector<PyMethodDef>& methods) {
  for (PyMethodDef& def : methods) {
    if (def.ml_name == nullptr || def.ml_doc == nullptr) continue;
    if ((def.ml_flags & (METH_STATIC | METH_CLASS)) != 0) continue;
    const std::string_view doc(def.ml_doc);
    const std::string head = std::string(def.ml_name) + "(";
    if (!doc.starts_with(head) || doc.find("\n--\n\n") == std::string_view::npos) continue;
    const std::string_view rest = doc.substr(head.size());
    auto* shown = new std::string(head + "$self" + (rest.starts_with(")") ? "" : ", "));
    shown->append(rest);
    def.ml_doc = shown->c_str();
  }
}

}  // namespace

PyTypeObject* create_type(ClassSpec spec) {
  // The tables must outlive the type: keep them for the process.
  if (spec.signed_docs) check_method_table(spec.name, spec.methods);
  if (spec.signed_docs && spec.constructible) {
    if (auto problem = constructor_mismatch(spec.name, spec.doc))
      throw Panic("method table out of step with its signatures: " + *problem);
  }
  auto* kept = new ClassSpec(std::move(spec));
  if (kept->signed_docs) show_receivers(kept->methods);
  kept->methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  kept->getters.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  std::vector<PyType_Slot>& slots = kept->slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(kept->doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(kept->dealloc)});
  if (kept->construct != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(kept->construct)});
  if (kept->methods.size() > 1) slots.push_back({Py_tp_methods, kept->methods.data()});
  if (kept->getters.size() > 1) slots.push_back({Py_tp_getset, kept->getters.data()});
  slots.push_back({0, nullptr});

  auto* qualified = new std::string(std::string("quorvel.") + kept->name);
  unsigned flags = Py_TPFLAGS_DEFAULT;
  if (!kept->constructible) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  auto* type_spec = new PyType_Spec{qualified->c_str(), kept->basicsize, 0, flags, slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(type_spec));
}

PyTypeObject* type_object_or_panic(PyTypeObject* (*create)(), const char* name) {
  PyTypeObject* made = create();
  if (made == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    throw Panic(std::string("failed to create type object for `") + name + "`");
  }
  return made;
}

}  // namespace quorvel::py
