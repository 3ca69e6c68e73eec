#pragma once

#include <QString>

// The per-user settings store: text values addressed by application, section
// and key. On Windows they live in the registry branch Windows keeps for
// program settings; elsewhere in "<application>.conf" in the user's config
// folder ($XDG_CONFIG_HOME, default ~/.config), one INI group per section.
namespace SavedSettings {

// Empty text when the value is missing or the store cannot be read.
QString Read(const QString &application, const QString &section, const QString &key);

// The value as it was written, with no escapes decoded: the registry's
// strings as they stand; in the INI file the text after '=' (without the
// quotes around it), where QSettings would decode \r and \x itself.
QString ReadAsWritten(const QString &application, const QString &section, const QString &key);

// Returns false when the store could not be written; the old contents are then
// left as they were.
bool Write(const QString &application, const QString &section, const QString &key,
           const QString &value);

// Where Read and Write keep an application's values (a file path, or a
// registry path on Windows).
QString Location(const QString &application);

} // namespace SavedSettings
