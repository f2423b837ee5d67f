// Linked into the release module only, which carries the C++ runtime inside
// it: that runtime seeds std::random_device (and the WebSocket masks' generator
// through it) from arc4random, which the C library has had only since 2.36.
// This definition, hidden inside the module, serves that call from getrandom
// (there since 2.25), so the module runs on the older C libraries its other
// symbols allow. Like the C library's own, it never fails: without a random
// pool it stops the process rather than hand out a predictable number.
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" __attribute__((visibility("hidden"))) std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      __builtin_trap();
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}
