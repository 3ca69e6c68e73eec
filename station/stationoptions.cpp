#include "station/stationoptions.h"

#include "serial/ports.h"

bool AsksForStationWindow(const QStringList &args)
{
    for (const QString &arg : args) {
        // After "--" the parser reads everything as a file name, so in "-- --window" the second
        // word is a file and not a request for the window.
        if (arg == QLatin1String("--"))
            return false;
        if (arg == QLatin1String("--window"))
            return true;
    }
    return false;
}

bool ParseStationArguments(const QStringList &args, StationOptions *o, QString *why)
{
    if (!ParseFlashOptions(FlashCommand::Station, args, o, why))
        return false;
    // Two slots on one device would flash each board twice at once: refused
    // by device, as flash refuses them.
    const PortTable table = CurrentPortTable();
    QList<PortTarget> targets;
    for (const QString &port : std::as_const(o->ports)) {
        // A bare name of a file here and of one under /dev: which is meant?
        if (!PortPathOf(port, why))
            return false;
        QString usage;
        targets.append(
            ResolvePortTarget(port, table, &usage).value_or(PortTarget{port, 0, port, {}}));
    }
    *why = SamePortWhy(targets);
    return why->isEmpty();
}
