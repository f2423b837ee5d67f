// The image rows the Sandbox class and the sandbox group's functions take in,
// and the artifact result the image methods share.
#pragma once

#include <string>
#include <vector>

#include "bindings/python/frame/convert.hpp"
#include "bindings/python/frame/py.hpp"

namespace quorvel::bindings {

// The zip a build_artifact returns, as bytes.
struct ArtifactBytes {
  std::string bytes;
};

std::vector<PyMethodDef> sandbox_image_rows();
std::vector<PyMethodDef> image_functions();

}  // namespace quorvel::bindings

namespace quorvel::py {
template <>
struct PythonForm<bindings::ArtifactBytes> {
  static Ref convert(bindings::ArtifactBytes value) {
    return Ref::check(PyBytes_FromStringAndSize(value.bytes.data(), static_cast<Py_ssize_t>(value.bytes.size())));
  }
};
}  // namespace quorvel::py
