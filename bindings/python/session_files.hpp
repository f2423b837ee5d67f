// The file rows of the Session class (uploads, downloads, existence, and
// the directory calls), defined in files.cpp.
#pragma once

#include "bindings/python/frame/rows.hpp"

namespace quorvel::bindings {

py::Rows session_file_rows();

}  // namespace quorvel::bindings
