/*
 * Turns the program's stored text values into checked port numbers, line settings and device
 * numbers, and back. Reads and writes go through SavedSettings, and only a PortTable keeps what it
 * read. Line settings travel as one string, which ParseSettingsString checks field by field and
 * SettingsString builds. A PortTable is a snapshot: Load fills it, numberNew adds entries in
 * memory and notes them in m_new, and save writes just those, so a number not saved is lost with
 * the object.
 */
#include "settings/appsettings.h"

#include "settings/savedsettings.h"
#include "settings/settingskeys.h"

#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <limits>

namespace {

const QString kApplication = QLatin1String(settingskeys::kApplication);
const QString kSavedSection = QLatin1String(settingskeys::kSavedSection);
const QString kPortKey = QLatin1String(settingskeys::kPort);
const QString kSpeedKey = QLatin1String(settingskeys::kSpeed);
const QString kPortsSection = QLatin1String(settingskeys::kPortsSection);

QString portKey(int number)
{
    return QLatin1String(settingskeys::kPortPrefix) + QString::number(number);
}

// Two names mean the same device when they lead to the same node.
QString nodeOf(const QString &name)
{
    // Resolves symbolic links, so a by-id link and its node compare equal. The result is empty
    // when the path does not exist; an unplugged device is then compared by its name as written.
    const QString canonical = QFileInfo(name).canonicalFilePath();
    return canonical.isEmpty() ? name : canonical;
}

} // namespace

namespace AppSettings {

QString Location()
{
    return SavedSettings::Location(kApplication);
}

std::optional<int> SavedPort()
{
    const QString text = SavedSettings::Read(kApplication, kSavedSection, kPortKey);
    if (text.size() != 1)
        return std::nullopt;
    // One character is enough for 1 to 8. Any other character lands outside the range: 'A' gives
    // 65 - 48 = 17, '0' gives 0.
    const int n = text.at(0).unicode() - '0';
    if (n < kFirstPort || n > kLastPort)
        return std::nullopt;
    return n;
}

bool SavePort(std::optional<int> number)
{
    return SavedSettings::Write(kApplication, kSavedSection, kPortKey,
                                number ? QString::number(*number) : QString());
}

QString SavedSettingsText()
{
    return SavedSettings::Read(kApplication, kSavedSection, kSpeedKey);
}

std::optional<LineSettings> SavedLineSettings()
{
    return ParseSettingsString(SavedSettingsText());
}

bool SaveSettingsText(const QString &text)
{
    return SavedSettings::Write(kApplication, kSavedSection, kSpeedKey, text);
}

SavedEntry SavedEntryOf(int comNumber)
{
    const QString section = QLatin1String(settingskeys::kResetSection);
    // For port 3 the two keys are "COM3" and "COM3.enter".
    const QString key = portKey(comNumber);
    SavedEntry e;
    e.reset = SavedSettings::Read(kApplication, section, key).trimmed();
    e.enter = SavedSettings::ReadAsWritten(kApplication, section,
                                           key + QLatin1String(settingskeys::kEnterSuffix));
    return e;
}

} // namespace AppSettings

std::optional<LineSettings> ParseSettingsString(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return std::nullopt;

    LineSettings s;
    // Digits only: toInt() alone would take "+9600" or " 9600".
    const QString &baudText = parts[0];
    // Ten digits hold the largest qint32, 2147483647, and cannot overflow the qint64 below;
    // "9999999999" passes here and fails the range check.
    if (baudText.isEmpty() || baudText.size() > 10)
        return std::nullopt;
    for (QChar c : baudText) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 baud = baudText.toLongLong(&ok);
    if (!ok || baud <= 0 || baud > std::numeric_limits<qint32>::max())
        return std::nullopt;
    s.baud = static_cast<qint32>(baud);

    const QString parity = parts[1].toLower();
    if (parity == QLatin1String("n"))
        s.parity = Parity::None;
    else if (parity == QLatin1String("e"))
        s.parity = Parity::Even;
    else if (parity == QLatin1String("o"))
        s.parity = Parity::Odd;
    else if (parity == QLatin1String("m"))
        s.parity = Parity::Mark;
    else if (parity == QLatin1String("s"))
        s.parity = Parity::Space;
    else
        return std::nullopt;

    const QString &data = parts[2];
    if (data.size() != 1 || data.at(0) < QLatin1Char('5') || data.at(0) > QLatin1Char('8'))
        return std::nullopt;
    s.dataBits = data.at(0).unicode() - '0';

    const QString &stop = parts[3];
    if (stop == QLatin1String("1"))
        s.stopBits = StopBits::One;
    else if (stop == QLatin1String("1.5"))
        s.stopBits = StopBits::OneAndHalf;
    else if (stop == QLatin1String("2"))
        s.stopBits = StopBits::Two;
    else
        return std::nullopt;
    return s;
}

QString SettingsString(const LineSettings &s)
{
    // Indexed by the value of Parity, so the letters must keep the order of its enumerators.
    static const char parity[] = {'n', 'e', 'o', 'm', 's'};
    const char *stop = s.stopBits == StopBits::One          ? "1"
                       : s.stopBits == StopBits::OneAndHalf ? "1.5"
                                                            : "2";
    return QStringLiteral("%1,%2,%3,%4")
        .arg(s.baud)
        .arg(QLatin1Char(parity[int(s.parity)]))
        .arg(s.dataBits)
        .arg(QLatin1String(stop));
}

PortTable PortTable::Load()
{
    PortTable table;
    for (int n = AppSettings::kFirstPort; n <= AppSettings::kLastPort; ++n) {
        const QString entry = SavedSettings::Read(kApplication, kPortsSection, portKey(n));
        // An empty entry is left out, so its number counts as free. Loaded numbers stay out of
        // m_new, which is what makes isSaved true for them.
        if (!entry.isEmpty())
            table.m_entries.insert(n, entry);
    }
    return table;
}

int PortTable::numberOf(const QString &name) const
{
    const QString node = nodeOf(name);
    // The map runs in number order, so the lowest number wins when two entries lead to one device.
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        if (it.value() == name || nodeOf(it.value()) == node)
            return it.key();
    }
    return 0;
}

QList<int> PortTable::numberNew(const QStringList &stableNames)
{
    QSet<QString> numbered;
    for (const QString &entry : std::as_const(m_entries))
        numbered.insert(nodeOf(entry));
    QList<int> given;
    int next = AppSettings::kFirstPort;
    for (const QString &name : stableNames) {
        if (numbered.contains(nodeOf(name)))
            continue;
        // next only moves up, and a number just given is skipped because it is now in m_entries.
        // With COM1 and COM3 taken, three new names get 2, 4 and 5.
        while (next <= AppSettings::kLastPort && m_entries.contains(next))
            ++next;
        if (next > AppSettings::kLastPort)
            break;
        m_entries.insert(next, name);
        m_new.append(next);
        // A later name in the list that leads to the same node is then skipped.
        numbered.insert(nodeOf(name));
        given.append(next);
    }
    return given;
}

QList<int> PortTable::save()
{
    QList<int> written;
    while (!m_new.isEmpty()) {
        // A number leaves m_new only after its write succeeds. If 2, 4 and 5 are new and 4 is
        // refused, 2 is returned, and 4 and 5 are dropped so the table holds nothing the store
        // lacks.
        const int n = m_new.constFirst();
        if (!SavedSettings::Write(kApplication, kPortsSection, portKey(n), m_entries.value(n))) {
            // The store cannot take it: the device goes unlisted.
            for (int left : std::as_const(m_new))
                m_entries.remove(left);
            m_new.clear();
            break;
        }
        m_new.removeFirst();
        written.append(n);
    }
    return written;
}
