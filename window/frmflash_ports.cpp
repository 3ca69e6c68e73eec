// The port selector: which of COM1 to COM8 open, and the user's choice.

#include "window/frmflash.h"

#include "serial/portnames.h"
#include "settings/savedsettings.h"
#include "window/messagebox.h"

#include <QComboBox>

namespace {
void savePort(const QString &value)
{
    SavedSettings::Write(QStringLiteral("Vantrel"), QStringLiteral("AutoSaveSettings"),
                         QStringLiteral("Com_Port"), value);
}
} // namespace

void frmFlash::FindCommPorts()
{
    const QString text = CmbCommSelect->currentText();
    CmbCommSelect->clear();
    for (int n = kFirstPortNumber; n <= kLastPortNumber; ++n) {
        // A port that cannot be had is simply not listed.
        try {
            MSComm1.setCommPort(static_cast<qint16>(n));
            MSComm1.setPortOpen(true);
            CmbCommSelect->addItem(PortText(n));
            MSComm1.setPortOpen(false);
        } catch (const CommError &) {
        }
        if (MSComm1.PortOpen())
            MSComm1.setPortOpen(false);
    }
    // Filling the list must not change the text: Qt would show the first entry.
    CmbCommSelect->setCurrentIndex(-1);
    CmbCommSelect->setEditText(text);
}

void frmFlash::CmbCommSelect_Click()
{
    try {
        if (MSComm1.PortOpen())
            MSComm1.setPortOpen(false);
        bool matched = false;
        for (int n = kFirstPortNumber; n <= kLastPortNumber; ++n) {
            if (CmbCommSelect->currentText() == PortText(n)) {
                MSComm1.setCommPort(static_cast<qint16>(n));
                matched = true;
                break;
            }
        }
        if (!matched)
            MSComm1.setPortOpen(false);
        savePort(QString::number(MSComm1.CommPort()));
        MSComm1.setPortOpen(true);
    } catch (const CommError &) {
        if (MSComm1.PortOpen())
            MSComm1.setPortOpen(false);
        MsgBox(this, kPortInUseMessage, MsgIcon::None, kAppTitle);
        savePort(QString());
        // One more try; when that fails too the port stays closed.
        try {
            MSComm1.setPortOpen(true);
        } catch (const CommError &) {
        }
    }
}
