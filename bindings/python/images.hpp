// The image rows the Sandbox class and the sandbox group's functions take in.
#pragma once

#include <vector>

#include "bindings/python/frame/py.hpp"

namespace quorvel::bindings {

std::vector<PyMethodDef> sandbox_image_rows();
std::vector<PyMethodDef> image_functions();

}  // namespace quorvel::bindings
