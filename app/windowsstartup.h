#pragma once

// What the program does first on Windows.

// hexvane.exe is a window program, so the window opens no console. Started
// from a console for the command line, it joins that console: it writes
// there, and Ctrl+C there reaches it. Output already sent elsewhere (a file,
// a pipe) stays where it goes.
void UseParentConsole();

// Windows has no Liberation Sans Narrow, whose widths the window's layout
// is made for: it ships in the program's fonts folder and is added here.
void AddBundledFonts();

class QWidget;

// The window has no button in the task bar, as the program it replaces had
// none: owned by a hidden window of the program's, it is left out as every
// owned window is. Called before the window is first shown.
void KeepOutOfTaskbar(QWidget *window);
