#pragma once

// The command line's figures: `hexvane flash`, `check`, `ports` and `--help`
// as the user runs them, each its own process, against hexvane-vboot in its
// own process.

#include <functional>
#include <string>

namespace bench {

// The parts, as the usage text lists them.
inline constexpr const char kCliParts[] =
    "[cli-wire] [cli-turnaround] [cli-startup] [cli-commands] [boards] [check]";

// Runs every part wanted() names, with its files in workDir; prints the figures
// as "name: value unit" lines. On an error it says so, removes workDir and
// ends the benchmark.
void RunCliParts(const std::string &workDir, const std::function<bool(const char *)> &wanted);

} // namespace bench
