// What a header of an HTTP/1.1 message may hold.
#pragma once

#include <string_view>

namespace quorvel::http {

// Whether a text can be a header's name (an HTTP token: letters, digits and
// !#$%&'*+-.^_`|~, at least one) or a header's value (no CR, LF or NUL,
// which would end the header or the message early). Methods are tokens too.
bool is_field_name(std::string_view text);
bool is_field_value(std::string_view text);

}  // namespace quorvel::http
