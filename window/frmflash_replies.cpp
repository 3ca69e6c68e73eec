// What the bootloader sends back: one notification per character. What a
// reply means to a run is the flash engine's to say; here it is only taken
// from the control, with its errors reported.

#include "window/frmflash.h"

#include "window/messagebox.h"

void frmFlash::MSComm1_OnComm()
{
    try {
        if (MSComm1.CommEvent() == MSComm::comEvReceive)
            ReadReply();
    } catch (const CommError &e) {
        MsgBox(this,
               QStringLiteral("MSComm1_OnComm()!") + e.Description() +
                   QStringLiteral("\r\nError Number: ") + QString::number(e.Number()),
               MsgIcon::Exclamation,
               QStringLiteral("Please email Quellbrook with the error number ") +
                   QStringLiteral(HEXVANE_SUPPORT_EMAIL));
    }
}

void frmFlash::ReadReply()
{
    // One character a notification, so nothing piles up between runs.
    MSComm1.Input();
}
