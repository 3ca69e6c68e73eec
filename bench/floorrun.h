#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

// The least a host can do: the start command, the start pause, then each line
// and CR, waiting for ACK with poll() and read() on the pseudo-terminal. No Qt,
// no window, no per-character notification. Like Hexvane, it does not wait for
// the last line's ACK. handed, when given, is called with the line's index
// as the first line and the last have been handed to the port.
bool RunFloor(const std::string &device, const std::vector<std::string> &lines, std::string *error,
              const std::function<void(size_t)> &handed = {});

} // namespace bench
