#pragma once

#include <QString>
#include <optional>

class QWidget;

// Open File on Windows: the system's own dialog (IFileOpenDialog), as every
// Windows program has it, with the window's filter. It starts in the folder
// of current (the name in the file box) when there is one, else in the last
// folder the system remembers for the program, else in the user's documents.
// The chosen file with native separators; nothing when cancelled.
std::optional<QString> ChooseFileToOpen(QWidget *owner, const QString &current,
                                        const QString &filterName, const QString &pattern);
