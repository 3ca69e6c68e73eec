#pragma once

// The command line: `hexvane flash`, `hexvane ports`, `hexvane check`,
// --help and --version. Needs no display.

// True when the arguments ask for the command line rather than the window.
bool IsCommandLine(int argc, char **argv);

// Runs the command the arguments name, inside a QCoreApplication, and returns
// the process's exit code.
int RunCommandLine(int argc, char **argv);
