#pragma once

#include "engine/flashoptions.h"

#include <QStringList>

// What `hexvane station` is given (engine/flashoptions.h); the command
// line's station and the station window read the same arguments.
using StationOptions = FlashOptions;

// Reads the arguments after "station". False with why (for a usage error)
// when they are not usable. The speed defaults to the window's saved one.
bool ParseStationArguments(const QStringList &args, StationOptions *options, QString *why);

// Whether the arguments after "station" ask for the window (--window before
// any "--").
bool AsksForStationWindow(const QStringList &args);
