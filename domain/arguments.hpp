// Argument shapes that accept one of several kinds of value from a caller.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quorvel {

// A command: an argv list, or one string for a shell.
struct Command {
  std::variant<std::vector<std::string>, std::string> value;
  bool is_argv() const { return value.index() == 0; }
};

// A shell: a flag (true: the default shell), or a shell by name.
struct ShellArg {
  std::variant<bool, std::string> value = false;
};

// A user or group, by numeric id or by name.
struct Principal {
  std::variant<std::uint32_t, std::string> value;
};

// Whether and how long to wait for TERMINATED: a flag, or seconds.
struct WaitForTerminated {
  std::variant<bool, double> value = false;
};

}  // namespace quorvel
