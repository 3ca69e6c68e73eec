/*
 * Defines the same seven names in both branches, so that shared help text compiles on either
 * system; a name added to one branch is needed in the other. Q_OS_WIN comes from Qt's headers, so
 * one of them must be included before this file.
 */
#pragma once

// The parts of the help texts that differ by system, as string literals to
// join into them: each system's help speaks of its own port names, paths and
// ways to stop a run.
#ifdef Q_OS_WIN
#define HEXVANE_HELP_PORT                                                                          \
    "COM1 to COM256 (COM12, or \\\\.\\COM12), serial:SERIAL\n"                                     \
    "(USB serial number) or usb:PATH (the socket's location\n"                                    \
    "path, as ports shows it); default: saved port"
#define HEXVANE_HELP_LEDGER_DEFAULT "%LOCALAPPDATA%\\hexvane\\ledger.sqlite"
// Repeats the default path of HEXVANE_HELP_LEDGER_DEFAULT, broken over two lines, so the two
// change together. It ends with a line break, so the literal joined after it starts a new line.
#define HEXVANE_HELP_LEDGER_FILE                                                                   \
    "a SQLite file (default %LOCALAPPDATA%\\hexvane\\\n"                                          \
    "ledger.sqlite) or postgresql://USER@HOST/DATABASE, one\n"
#define HEXVANE_HELP_STOPPED "Ctrl+C or Ctrl+Break"
#define HEXVANE_HELP_SHIFT_END "Ctrl+C or Ctrl+Break"
#define HEXVANE_HELP_FILE "C:\\Firmware\\fw.hex"
// The doubled backslash prints as one; a single one would escape the closing quote.
#define HEXVANE_HELP_FOLDER_END "a name ending in \\"
#else
#define HEXVANE_HELP_PORT                                                                          \
    "COM1 to COM8 (as the window numbers them), a device path\n"                                   \
    "(/dev/ttyUSB0; a bare name is ./NAME, else /dev/NAME),\n"                                     \
    "serial:SERIAL, usb:PATH (by-path name); default: saved port"
#define HEXVANE_HELP_LEDGER_DEFAULT "$XDG_DATA_HOME/hexvane/ledger.sqlite"
#define HEXVANE_HELP_LEDGER_FILE                                                                   \
    "a SQLite file (default $XDG_DATA_HOME/hexvane/\n"                                             \
    "ledger.sqlite) or postgresql://USER@HOST/DATABASE, one\n"
// A plain list here, while HEXVANE_HELP_SHIFT_END has "or" to read within a sentence.
#define HEXVANE_HELP_STOPPED "SIGINT, SIGTERM, SIGHUP"
#define HEXVANE_HELP_SHIFT_END "SIGINT, SIGTERM or SIGHUP"
#define HEXVANE_HELP_FILE "fw.hex"
#define HEXVANE_HELP_FOLDER_END "a name ending in /"
#endif
