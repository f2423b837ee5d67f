/*
 * Formats an ensured image as one line for display, with its flags spelled the way Python prints
 * booleans.
 */
#include "domain/image/ensure_records.hpp"

#include "domain/text.hpp"

namespace quorvel::image {

std::string EnsuredImage::repr() const {
  return "EnsuredImage(name=" + quote(image.name) + ", reused=" + (reused ? "True" : "False") +
         ", uploaded=" + (uploaded ? "True" : "False") + ")";
}

}  // namespace quorvel::image
