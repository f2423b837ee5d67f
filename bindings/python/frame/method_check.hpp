// The check of a method table against the Signatures its entry points bind
// with, run when a class is created and when the module publishes its
// functions: a disagreement fails the module's import, not a user's call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bindings/python/frame/py.hpp"

namespace quorvel::py {

// What is wrong with one entry of `class_name`'s method table (null for a
// module function): its docstring's text signature against its name, and
// for a fast-call entry against the Signature of that class and name (names
// in order, the place of `*`). None when they agree.
std::optional<std::string> method_mismatch(const char* class_name, const PyMethodDef& def);

// The same for a constructible class: its docstring's text signature against
// the constructor's Signature (null class, the class's name).
std::optional<std::string> constructor_mismatch(const char* class_name, const char* doc);

// Every disagreement of a table, or none; a Panic naming them all.
void check_method_table(const char* class_name, const std::vector<PyMethodDef>& methods);

// The functions of a module function table as `module` publishes them: each
// must be bound to the module (its `__self__`); a Panic naming every one
// that is not.
void check_function_binding(PyObject* module, const std::vector<PyMethodDef>& functions);

}  // namespace quorvel::py
