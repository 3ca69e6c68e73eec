/*
 * Puts each message either to an installed handler or to a modal QMessageBox, and returns the
 * outcome as a MsgAnswer. MsgBox first has the parent window's active RepaintPacer, if there is
 * one, paint what is pending, then consults the one handler the whole process shares.
 */
#include "window/messagebox.h"

#include "window/repaintpacer.h"

#include <QMessageBox>

namespace {
MessageBoxHandler &handler()
{
    // Built on first use, so it does not depend on the order in which static objects are
    // initialised.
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

MsgAnswer MsgBox(QWidget *parent, const QString &prompt, MsgIcon icon, const QString &title,
                 MsgButtons buttons)
{
    // A run's window shows what it set before a box goes over it.
    if (RepaintPacer *pacer = RepaintPacer::Of(parent))
        pacer->Flush();
    if (handler()) {
        // A copy, so a handler may replace itself while it runs.
        const MessageBoxHandler h = handler();
        return h({prompt, icon, title, buttons});
    }
    if (buttons == MsgButtons::Ok) {
        QMessageBox box(toIcon(icon), title, prompt, QMessageBox::Ok, parent);
        box.exec();
        return MsgAnswer::Ok;
    }
    QMessageBox box(toIcon(icon), title, prompt, QMessageBox::Yes | QMessageBox::No, parent);
    // Enter defaults to No and Escape also means No, so agreeing takes a deliberate choice of Yes.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes ? MsgAnswer::Yes : MsgAnswer::No;
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler h)
{
    return std::exchange(handler(), std::move(h));
}
