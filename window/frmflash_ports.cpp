// The port selector: which of COM1 to COM8 open, and the user's choice.

#include "window/frmflash.h"

#include "serial/portfacts.h"
#include "serial/portnames.h"
#include "serial/portnumbering.h"
#include "serial/ports.h"
#include "settings/appsettings.h"
#include "window/messagebox.h"

#include <QComboBox>

void frmFlash::FindCommPorts()
{
    const QString text = CmbCommSelect->currentText();
    CmbCommSelect->clear();
    MSComm1.setLowLatency(false); // only looking: leave every driver as it is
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
    MSComm1.setLowLatency(true);
    // Filling the list must not change the text: Qt would show the first entry.
    ShowInSelector(CmbCommSelect, text);
}

QString frmFlash::PortChoiceText() const
{
    return PortText(MSComm1.CommPort());
}

void frmFlash::FindNewCommPorts()
{
    const QList<SerialDevice> devices = CurrentSerialDevices();
    QList<SerialDevice> appeared;
    QStringList nodes;
    for (const SerialDevice &device : devices) {
        nodes.append(DeviceNode(device.path));
        if (!m_seenSerialNodes.contains(nodes.constLast()))
            appeared.append(device);
    }
    m_seenSerialNodes = nodes;
    if (!appeared.isEmpty())
        SaveNumbersOfNewDevices(devices);
    // Numbers to try: those of devices that appeared, and [Ports] entries
    // written since the list was filled (by hand, or by another program).
    QList<int> candidates;
    for (const SerialDevice &device : appeared)
        candidates.append(PortNumberOf(device));
    const PortTable table = PortTable::Load();
    for (auto it = table.entries().cbegin(); it != table.entries().cend(); ++it) {
        if (m_seenPortEntries.value(it.key()) != it.value())
            candidates.append(it.key());
    }
    m_seenPortEntries = table.entries();
    if (candidates.isEmpty())
        return;
    const QString shown = CmbCommSelect->currentText();
    // Tried as discovery tries them, on a control of their own: MSComm1 may
    // hold the chosen port open, and must keep it. Listed ports are not
    // opened again: an open toggles the modem lines, which resets some boards.
    MSComm probe;
    // Only tried, as at start-up: no driver setting is touched.
    probe.setLowLatency(false);
    for (const int n : std::as_const(candidates)) {
        if (n < kFirstPortNumber || CmbCommSelect->findText(PortText(n)) >= 0)
            continue;
        bool opens = MSComm1.PortOpen() && MSComm1.CommPort() == n;
        if (!opens) {
            try {
                probe.setCommPort(static_cast<qint16>(n));
                probe.setPortOpen(true);
                opens = true;
                probe.setPortOpen(false);
            } catch (const CommError &) {
            }
            if (probe.PortOpen())
                probe.setPortOpen(false);
        }
        if (!opens)
            continue;
        int at = 0;
        while (at < CmbCommSelect->count() && CmbCommSelect->itemText(at).mid(3).toInt() < n)
            ++at;
        CmbCommSelect->insertItem(at, PortText(n));
    }
    // Inserting moves the current entry (or makes the first one current).
    ShowInSelector(CmbCommSelect, shown);
}

void frmFlash::SetPortToolTips()
{
    QList<int> numbers;
    for (int i = 0; i < CmbCommSelect->count(); ++i)
        numbers.append(CmbCommSelect->itemText(i).mid(3).toInt());
    const QList<PortFacts> facts = DescribePorts(numbers);
    for (int i = 0; i < facts.size(); ++i)
        CmbCommSelect->setItemData(i, PortTooltip(facts.at(i)), Qt::ToolTipRole);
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
        AppSettings::SavePort(MSComm1.CommPort());
        MSComm1.setPortOpen(true);
    } catch (const CommError &e) {
        if (MSComm1.PortOpen())
            MSComm1.setPortOpen(false);
        MsgBox(this, PortFailureMessage(e), MsgIcon::None, kAppTitle);
        AppSettings::SavePort(std::nullopt);
        // One more try; when that fails too the port stays closed.
        try {
            MSComm1.setPortOpen(true);
        } catch (const CommError &) {
        }
    }
}
