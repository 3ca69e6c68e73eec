#include "window/messagebox.h"

#include <QMessageBox>

namespace {
MessageBoxHandler &handler()
{
    static MessageBoxHandler h;
    return h;
}

QMessageBox::Icon toIcon(MsgIcon icon)
{
    switch (icon) {
    case MsgIcon::Information:
        return QMessageBox::Information;
    case MsgIcon::Exclamation:
        return QMessageBox::Warning;
    case MsgIcon::Critical:
        return QMessageBox::Critical;
    case MsgIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}
} // namespace

void MsgBox(QWidget *parent, const QString &prompt, MsgIcon icon, const QString &title)
{
    if (handler()) {
        // A copy, so a handler may replace itself while it runs.
        const MessageBoxHandler h = handler();
        h({prompt, icon, title});
        return;
    }
    QMessageBox box(toIcon(icon), title, prompt, QMessageBox::Ok, parent);
    box.exec();
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler h)
{
    return std::exchange(handler(), std::move(h));
}
