#pragma once

#include <string>
#include <vector>

namespace bench {

// The least a host can do: the start command, the start pause, then each line
// and CR, waiting for ACK with poll() and read() on the pseudo-terminal. No Qt,
// no window, no per-character notification. Like Hexvane, it does not wait for
// the last line's ACK.
bool RunFloor(const std::string &device, const std::vector<std::string> &lines, std::string *error);

} // namespace bench
