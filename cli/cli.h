#pragma once

// The command line: `hexvane flash`, `hexvane ports`, `hexvane check`,
// --help and --version. Needs no display.

// True when the arguments ask for the command line rather than the window:
// a command, an option, or a word that is neither (a mistyped command,
// refused as one). An existing file, or nothing, is the window's.
bool IsCommandLine(int argc, char **argv);

// 0 when the window can try to open; else says in one line on stderr that it
// needs a display and how to do without one, and returns the exit code. To
// be called before any QApplication exists.
int CheckWindowDisplay(int argc, char **argv);

// Runs the command the arguments name, inside a QCoreApplication, and returns
// the process's exit code.
int RunCommandLine(int argc, char **argv);

// True when the arguments ask for the station window (station --window),
// which needs a display as the window does.
bool IsStationWindow(int argc, char **argv);
