#pragma once

#include "window/commerror.h"

#include <QString>
#include <functional>

class QWidget;

// Every message the program shows goes through MsgBox, so tests can see each
// one and answer it.

inline const QString kAppTitle = QStringLiteral("Hexvane");

// Shown whenever a port cannot be opened for a choice or a run.
inline const QString kPortInUseMessage =
    QStringLiteral("Port is in use, or not present, Please select another one");

// That message for a failed open, with a second line naming the port, its
// device and the cause where the system tells one.
inline QString PortFailureMessage(const CommError &e)
{
    const QString cause = e.Cause();
    return cause.isEmpty() ? kPortInUseMessage : kPortInUseMessage + QLatin1Char('\n') + cause;
}

enum class MsgIcon { None, Information, Exclamation, Critical };
enum class MsgButtons { Ok, YesNo };
enum class MsgAnswer { Ok, Yes, No };

struct MessageBoxRequest
{
    QString prompt;
    MsgIcon icon;
    QString title;
    MsgButtons buttons = MsgButtons::Ok;
};

// Shows a modal message and returns the button that dismissed it (closing a
// Yes/No question any other way answers No).
MsgAnswer MsgBox(QWidget *parent, const QString &prompt, MsgIcon icon, const QString &title,
                 MsgButtons buttons = MsgButtons::Ok);

// With a handler installed, MsgBox hands each message to it instead of
// showing it; what the handler returns stands for the button pressed.
// Returns the previous handler; an empty one restores the real message box.
using MessageBoxHandler = std::function<MsgAnswer(const MessageBoxRequest &)>;
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);
