// Error records become Python exceptions here, and only here.
#pragma once

#include "bindings/python/frame/py.hpp"
#include "domain/error.hpp"

namespace quorvel::py::errors {

// ZarizovError, created on first use (new reference).
Ref base_exception_type();
// The class of a kind; UnexpectedError for any value that is no known kind.
Ref exception_type_for_kind(ErrorKind kind);
// The exception instance for a record. Requires the interpreter lock.
Ref exception_from_error(const Error& error);
// Sets the record's exception as the current Python error, taking the
// interpreter lock if this thread does not hold it.
void to_pyerr(const Error& error);

// The panic exception: derives directly from BaseException.
Ref panic_exception_type();
// Sets the panic exception with `message` as the current error.
void raise_panic(const std::string& message);

// Uses another module's published exception classes instead of creating
// them (for a module that must raise the same classes as `quorvel`).
void adopt_classes(PyObject* module);

}  // namespace quorvel::py::errors
