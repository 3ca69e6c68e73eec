#pragma once

// Where the program's per-user values live, named once: plain C++, so the
// virtual bootloader (which writes [Ports] for rehearsals) spells them the
// same way as the program.

namespace settingskeys {

// The application name: Vantrel.conf on Linux, ...\Vantrel\ in the registry.
inline constexpr char kApplication[] = "Vantrel";
// The window's saved port and line settings.
inline constexpr char kSavedSection[] = "AutoSaveSettings";
inline constexpr char kPort[] = "Com_Port";
inline constexpr char kSpeed[] = "PortSpeed";
// COMn=device entries, where the system has no COM numbers of its own.
inline constexpr char kPortsSection[] = "Ports";
inline constexpr char kPortPrefix[] = "COM";
// COMn=SEQUENCE (none, dtr, rts, dtr+rts, custom:STEPS) and COMn.enter=TEXT:
// how the board on a port is brought into its bootloader; written by hand.
inline constexpr char kResetSection[] = "Reset";
inline constexpr char kEnterSuffix[] = ".enter";

} // namespace settingskeys
