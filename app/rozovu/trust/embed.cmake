# Writes OUT, a C++ source defining quorvel::rozovu::embedded_trusted_root()
# over the bytes of IN.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.
#include \"app/rozovu/embedded_trusted_root.hpp\"

namespace quorvel::rozovu {
namespace {
constexpr unsigned char kBytes[${size}] = {
${bytes}};
}  // namespace

std::string_view embedded_trusted_root() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes}; }

}  // namespace quorvel::rozovu
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
