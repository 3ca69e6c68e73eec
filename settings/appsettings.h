#pragma once

#include "protocol/linesettings.h"

#include <QList>
#include <QMap>
#include <QString>
#include <optional>

// The program's own per-user values, each key named once here: the port and
// the line settings the window saves, and the [Ports] table that gives COM
// numbers to devices on systems that have none.
namespace AppSettings {

// Ports are known to the user as COM1 to COM8.
inline constexpr int kFirstPort = 1;
inline constexpr int kLastPort = 8;

// Where the values are kept (a file path, or a registry path on Windows).
QString Location();

// The saved port, when it is one the window can show ("1" to "8"); nothing
// when none is saved, a failed choice emptied it, or it is anything else.
std::optional<int> SavedPort();
// Nothing saves the empty text, as a failed choice does. False when the
// store could not be written.
bool SavePort(std::optional<int> number);

// The saved settings string as it stands ("115200,n,8,1"); empty when none.
QString SavedSettingsText();
// The saved settings string read as line settings; nothing when none is
// saved or it is not a settings string.
std::optional<LineSettings> SavedLineSettings();
bool SaveSettingsText(const QString &text);

// A port's [Reset] entry: its sequence and its enter text, each as written
// (the text's escapes not decoded); empty where there is none.
struct SavedEntry
{
    QString reset;
    QString enter;
    bool empty() const { return reset.isEmpty() && enter.isEmpty(); }
};
SavedEntry SavedEntryOf(int comNumber);

} // namespace AppSettings

// "9600,n,8,1": baud, parity letter, data bits, stop bits. Nothing when the
// text is not of that form; any positive baud is taken (whether the driver
// can run it shows only when the port opens).
std::optional<LineSettings> ParseSettingsString(const QString &text);
// The settings string for line settings: "115200,n,8,1".
QString SettingsString(const LineSettings &settings);

// The [Ports] group: COMn=device. Devices are written by their stable name
// (/dev/serial/by-id/... where there is one). Entries already there are never
// changed by the program, and neither is anything written by hand.
class PortTable
{
public:
    // The group as it is now.
    static PortTable Load();

    // The entry for COMn as written; empty when there is none.
    QString device(int number) const { return m_entries.value(number); }
    const QMap<int, QString> &entries() const { return m_entries; }
    // The number whose entry leads to the same device node as name; 0 when
    // none does.
    int numberOf(const QString &name) const;

    // Gives each name that has no number yet the lowest free one, in the
    // order given; names beyond the free numbers are left out. In memory
    // only until save(). Returns the numbers given.
    QList<int> numberNew(const QStringList &stableNames);
    // Whether COMn's entry is in the store, rather than only numbered here.
    bool isSaved(int number) const { return m_entries.contains(number) && !m_new.contains(number); }
    // Writes the entries numbered here. Stops at the first that the store
    // refuses; returns the numbers written.
    QList<int> save();

private:
    QMap<int, QString> m_entries;
    QList<int> m_new;
};
