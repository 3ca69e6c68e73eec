// What the bootloader sends back: one notification per character, and only
// ACK has a meaning.

#include "window/frmflash.h"

#include "engine/flashengine.h"
#include "protocol/protocol.h"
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
    const QByteArray reply = MSComm1.Input();
    if (reply.size() != 1)
        return;
    // XON, XOFF, STX, LF and the rest are flow and framing noise.
    if (protocol::ClassifyReply(reply.at(0)) != protocol::Reply::Ack)
        return;
    GotAck = true;
    if (m_engine)
        m_engine->acknowledge();
}
