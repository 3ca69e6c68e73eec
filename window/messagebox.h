#pragma once

#include <QString>
#include <functional>

class QWidget;

// Every message the program shows goes through MsgBox, so tests can see each
// one and answer it.

inline const QString kAppTitle = QStringLiteral("Hexvane");

// Shown whenever a port cannot be opened for a choice or a run.
inline const QString kPortInUseMessage =
    QStringLiteral("Port is in use, or not present, Please select another one");

enum class MsgIcon { None, Information, Exclamation, Critical };

struct MessageBoxRequest
{
    QString prompt;
    MsgIcon icon;
    QString title;
};

// Shows a modal message with an OK button and returns once it is dismissed.
void MsgBox(QWidget *parent, const QString &prompt, MsgIcon icon, const QString &title);

// With a handler installed, MsgBox hands each message to it instead of
// showing it; the handler returning stands for pressing OK. Returns the
// previous handler; an empty one restores the real message box.
using MessageBoxHandler = std::function<void(const MessageBoxRequest &)>;
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);
