#pragma once

// The child side of a Hexvane run: the window of the real program, flashing
// one file through its own Update button, with message boxes answered at once.
// Prints "name: value" lines for the parent:
//   click_ns, done_ns (CLOCK_MONOTONIC: the click, the completion message),
//   run_wall_s, run_cpu_s, run_switches (this process, over the click),
//   to_first_line_cpu_s, lines_cpu_s, to_message_cpu_s (the run's spans),
//   message.

namespace bench {

// argv: hexvane-bench --host-run FILE LINES (the lines FILE sends);
// XDG_CONFIG_HOME names the config folder, whose [Ports] COM1 is the device.
int HostRunMain(int argc, char **argv);

} // namespace bench
