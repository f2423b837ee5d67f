// The characters image tag keys and values may hold: letters, numbers, space
// separators and "+ - . / : = @ _".
#pragma once

namespace quorvel::image {

bool is_letter_or_number(char32_t c);
bool is_space_separator(char32_t c);
bool is_tag_character(char32_t c);

}  // namespace quorvel::image
