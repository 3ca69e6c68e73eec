#pragma once

// The options of the commands that flash (hexvane flash, hexvane station,
// the station window): one table (engine/flashoptions.cpp) that holds, for
// each option, its names, which commands take it, its help text and what it
// sets. The reader and each command's usage line and option list come from
// it, so a new option is one entry there.

#include "engine/bootentry.h"
#include "protocol/linesettings.h"
#include "serial/seriallink.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

enum class FlashCommand { Flash, Station };

// Where an attempt's line speed came from. A timeout's cause names the
// speed, and that it was the saved or the default one: a wrong speed is the
// first thing to try.
enum class SpeedOrigin {
    Unsaid,  // the front end does not say (the window: its own selector)
    Given,   // asked for (-s)
    Saved,   // the window's saved speed
    Default, // none given or saved: the first start's
};

struct FlashOptions
{
    QString file;
    QStringList ports; // -p as given, in order; station: none is every serial device
    LineSettings settings = EightNOne(kDefaultLineSpeed);
    bool speedGiven = false; // -s; else the window's saved speed, else the default
    bool speedSaved = false; // no -s, and the window's saved speed
    SerialLink::Pacing pacing = SerialLink::Pacing::Unknown; // --link auto
    bool quiet = false;
    bool json = false;
    bool force = false;

    // Into the bootloader: given here, else the port's [Reset] entry.
    std::optional<QString> reset; // --reset SEQ
    std::optional<QString> enter; // --enter TEXT, with its escapes
    std::chrono::milliseconds resetPulse = EntryOptions::kDefaultPulse;
    std::chrono::milliseconds resetWait = EntryOptions::kDefaultWait;
    qint32 enterSpeed = 0; // --enter-speed; 0: the line speed

    // flash
    bool watch = false; // --watch: again on every change of the file
    QString receipt;    // --receipt: a file, or a folder for several boards
    bool wait = false;  // --wait: for the ports to appear
    std::optional<std::chrono::milliseconds> waitLimit; // --wait=SECONDS

    // station
    QString station;  // the station's name in the ledger; default: the host's name
    QString ledger;   // --ledger: a SQLite file or a postgresql:// URL; empty: the default
    QString receipts; // --receipts: a folder for each attempt's receipt; empty: none
    int boards = 0;   // --boards: the shift ends after this many boards; 0: at Ctrl+C
    // --again: a board whose USB serial number passed this shift is flashed
    // again when it comes back (a USB bootloader's board goes and comes
    // back as it starts the new firmware: without it, it is left alone).
    bool again = false;
    bool window = false;

    SpeedOrigin speedOrigin() const
    {
        return speedGiven   ? SpeedOrigin::Given
               : speedSaved ? SpeedOrigin::Saved
                            : SpeedOrigin::Default;
    }
};

// Reads the arguments after the command's name. False with why (for a usage
// error) when they are not usable. Leaves out -h/--help, which the command
// line looks for first.
bool ParseFlashOptions(FlashCommand command, const QStringList &args, FlashOptions *options,
                       QString *why);

struct PortTarget;
class PortTable;

// How the board on target is brought into its bootloader: --reset and
// --enter where given (none included), else the [Reset] entry of the COM
// number the target's device has. Nothing, with why naming the entry and
// where it is kept, when a saved entry is not usable.
std::optional<EntryPlan> EntryPlanFor(const FlashOptions &options, const PortTarget &target,
                                      const PortTable &table, QString *why);

// "Usage: hexvane flash [-p PORT]... [-s SPEED] ... [--] FILE", wrapped.
QString FlashOptionsUsage(FlashCommand command);
// The "Options:" block of the command's help.
QString FlashOptionsHelp(FlashCommand command);
// Each option the command takes: "--port", "-p", "--speed", ...
QStringList FlashOptionNames(FlashCommand command);

// A speed as typed: "115200" or "115200bps", one of the window's nine.
std::optional<qint32> ParseSpeedText(QString text);
// "600 1200 2400 ... 115200"
QString LineSpeedsText();

// The host's name, for a station that is given none.
QString DefaultStationName();
