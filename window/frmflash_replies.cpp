// What the bootloader sends back: one notification per character, and only
// ACK has a meaning.

#include "window/frmflash.h"

#include "window/messagebox.h"

namespace {
constexpr char kAck = 0x06;
constexpr char kStx = 0x02;
constexpr char kLf = 0x0A;
constexpr char kXon = 0x11;
constexpr char kXoff = 0x13;
} // namespace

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
    const QByteArray reply = MSComm1.Input();
    if (reply.size() != 1)
        return;
    switch (reply.at(0)) {
    case kStx:
    case kLf:
    case kXon:
    case kXoff:
        break; // flow and framing noise; the run gives it no meaning
    case kAck:
        GotAck = true;
        break;
    default:
        break;
    }
}
