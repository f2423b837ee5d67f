// Percent-encoding of the pieces of a URL: identifiers, names, versions and
// tokens placed in a path or a query, and form values. ASCII letters, digits
// and "-._~" (the unreserved characters) stay; every other byte becomes "%XX"
// with upper-case hex.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

bool is_unreserved(char c);

std::string percent_encode(std::string_view text);

// Appends the encoding of `text` to `out`; with `keep_slash`, '/' stays as it
// is too (a path of several segments).
void append_percent_encoded(std::string& out, std::string_view text, bool keep_slash = false);

// Appends one byte as "%XX".
void append_percent_escape(std::string& out, unsigned char byte);

}  // namespace quorvel
