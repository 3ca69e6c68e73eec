#include "station/stationoptions.h"

#include "engine/sessionoutcome.h"
#include "settings/appsettings.h"

#include <QSysInfo>

bool AsksForStationWindow(const QStringList &args)
{
    for (const QString &arg : args) {
        if (arg == QLatin1String("--"))
            return false;
        if (arg == QLatin1String("--window"))
            return true;
    }
    return false;
}

QString DefaultStationName()
{
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? QStringLiteral("station") : host;
}

bool ParseStationArguments(const QStringList &args, StationOptions *o, QString *why)
{
    bool optionsEnd = false;
    QString speed;
    QString link = QStringLiteral("auto");
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        // "--ledger PATH" or "--ledger=PATH".
        const auto value = [&](const QString &name, QString *into) {
            const QString eq = name + QLatin1Char('=');
            if (arg.startsWith(eq)) {
                *into = arg.mid(eq.size());
                return true;
            }
            if (arg != name || i + 1 >= args.size())
                return false;
            *into = args[++i];
            return true;
        };
        const auto isLong = [&arg](const char *name) {
            return arg == QLatin1String(name) ||
                   arg.startsWith(QLatin1String(name) + QLatin1Char('='));
        };
        QString v;
        if (optionsEnd || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            if (!o->file.isEmpty()) {
                *why = QStringLiteral("station takes one file");
                return false;
            }
            o->file = arg;
        } else if (arg == QLatin1String("--")) {
            optionsEnd = true;
        } else if (arg == QLatin1String("-p") || isLong("--port")) {
            if (!value(arg == QLatin1String("-p") ? arg : QStringLiteral("--port"), &v)) {
                *why = QStringLiteral("%1 needs a port").arg(arg);
                return false;
            }
            for (const QString &port : v.split(QLatin1Char(','))) {
                if (port.trimmed().isEmpty()) {
                    *why = QStringLiteral("an empty port name");
                    return false;
                }
                if (o->ports.contains(port.trimmed())) {
                    *why = QStringLiteral("%1 is given twice").arg(port.trimmed());
                    return false;
                }
                o->ports << port.trimmed();
            }
        } else if (arg == QLatin1String("-s") || isLong("--speed")) {
            if (!value(arg == QLatin1String("-s") ? arg : QStringLiteral("--speed"), &speed)) {
                *why = QStringLiteral("%1 needs a speed").arg(arg);
                return false;
            }
        } else if (isLong("--station")) {
            if (!value(QStringLiteral("--station"), &o->station) || o->station.isEmpty()) {
                *why = QStringLiteral("--station needs a name");
                return false;
            }
        } else if (isLong("--ledger")) {
            if (!value(QStringLiteral("--ledger"), &o->ledger) || o->ledger.isEmpty()) {
                *why = QStringLiteral("--ledger needs a file or a postgresql:// URL");
                return false;
            }
        } else if (isLong("--receipts")) {
            if (!value(QStringLiteral("--receipts"), &o->receipts) || o->receipts.isEmpty()) {
                *why = QStringLiteral("--receipts needs a folder");
                return false;
            }
        } else if (isLong("--boards")) {
            QString n;
            bool ok = false;
            if (value(QStringLiteral("--boards"), &n))
                o->boards = n.toInt(&ok);
            if (!ok || o->boards < 1) {
                *why = QStringLiteral("--boards needs a number of boards, 1 or more");
                return false;
            }
        } else if (isLong("--link")) {
            if (!value(QStringLiteral("--link"), &link) ||
                (link != QLatin1String("paced") && link != QLatin1String("unpaced") &&
                 link != QLatin1String("auto"))) {
                *why = QStringLiteral("--link needs paced, unpaced or auto");
                return false;
            }
        } else if (arg == QLatin1String("--window")) {
            o->window = true;
        } else if (arg == QLatin1String("-q") || arg == QLatin1String("--quiet")) {
            o->quiet = true;
        } else if (arg == QLatin1String("--json")) {
            o->json = true;
        } else if (arg == QLatin1String("--force")) {
            o->force = true;
        } else {
            *why = QStringLiteral("unknown option '%1'").arg(arg);
            return false;
        }
    }
    if (o->quiet && o->json) {
        *why = QStringLiteral("-q and --json do not go together");
        return false;
    }
    if (o->window && (o->quiet || o->json)) {
        *why = QStringLiteral("--window shows the station itself: no -q or --json");
        return false;
    }
    if (o->file.isEmpty()) {
        *why = QStringLiteral("no file to flash");
        return false;
    }
    if (!speed.isEmpty()) {
        const std::optional<qint32> baud = ParseSpeedText(speed);
        if (!baud) {
            *why = QStringLiteral("unknown speed '%1'").arg(speed);
            return false;
        }
        o->settings = EightNOne(*baud);
        o->speedOrigin = SpeedOrigin::Given;
    } else if (const std::optional<LineSettings> saved = AppSettings::SavedLineSettings()) {
        o->settings = *saved;
        o->speedOrigin = SpeedOrigin::Saved;
    }
    o->pacing = link == QLatin1String("paced")     ? SerialLink::Pacing::Paced
                : link == QLatin1String("unpaced") ? SerialLink::Pacing::Unpaced
                                                   : SerialLink::Pacing::Unknown;
    if (o->station.isEmpty())
        o->station = DefaultStationName();
    return true;
}
