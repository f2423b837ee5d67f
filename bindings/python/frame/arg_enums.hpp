// Conversion of the argument enums: each variant is tried in order, and the
// first that converts wins.
#pragma once

#include "bindings/python/frame/args.hpp"
#include "domain/arguments.hpp"

namespace quorvel::py {

template <>
struct Extract<Command> {
  static Command from(PyObject* o);
};
template <>
struct Extract<ShellArg> {
  static ShellArg from(PyObject* o);
};
template <>
struct Extract<Principal> {
  static Principal from(PyObject* o);
};
template <>
struct Extract<WaitForTerminated> {
  static WaitForTerminated from(PyObject* o);
};

}  // namespace quorvel::py
