#pragma once

#include "engine/attempt.h"
#include "protocol/linesettings.h"
#include "serial/seriallink.h"

#include <QString>
#include <QStringList>

// What `hexvane station` is given; the command line's station and the
// station window read the same arguments.
struct StationOptions
{
    QString file;
    QStringList ports; // -p as given; none: every serial device that appears
    LineSettings settings = EightNOne(kDefaultLineSpeed);
    SpeedOrigin speedOrigin = SpeedOrigin::Default;
    SerialLink::Pacing pacing = SerialLink::Pacing::Unknown;
    QString station;  // the station's name in the ledger; default: the host's name
    QString ledger;   // --ledger: a SQLite file or a postgresql:// URL; empty: the default
    QString receipts; // --receipts: a folder for each attempt's receipt; empty: none
    int boards = 0;   // --boards: the shift ends after this many boards; 0: at Ctrl+C
    bool window = false;
    bool json = false;
    bool quiet = false;
    bool force = false;
};

// Reads the arguments after "station". False with why (for a usage error)
// when they are not usable. The speed defaults to the window's saved one.
bool ParseStationArguments(const QStringList &args, StationOptions *options, QString *why);

// Whether the arguments after "station" ask for the window (--window before
// any "--").
bool AsksForStationWindow(const QStringList &args);

// The host's name, for a station that is given none.
QString DefaultStationName();
