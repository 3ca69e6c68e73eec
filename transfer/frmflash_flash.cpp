// The flash run: the start command, then the file line by line, each paced by
// the device's acknowledgement.

#include "window/frmflash.h"

#include "transfer/flashtiming.h"
#include "transfer/progress.h"
#include "transfer/tickcount.h"
#include "window/messagebox.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>

namespace {

const QByteArray kStartCommand("\x02R", 2);
constexpr char kLineEnd = '\r';

// Clears the run's flag on every way out of FlashHexFile.
class FlashingScope
{
public:
    explicit FlashingScope(bool &flag) : m_flag(flag) { m_flag = true; }
    ~FlashingScope() { m_flag = false; }

private:
    bool &m_flag;
};

} // namespace

void frmFlash::CMD_Flash_OK_Click()
{
    // One run at a time: a click during a run is handled by the run's own
    // event processing and must not start a second one inside it.
    if (m_flashing)
        return;
    if (txt_Filename->text().isEmpty())
        return;
    FlashHexFile();
    if (m_quitRequested)
        close();
}

void frmFlash::CMD_Flash_Cancel_Click()
{
    CancelFlash = true;
}

void frmFlash::SendToDevice(const QByteArray &bytes)
{
    // A device lost during the run closes the port under us; the line then
    // simply gets no acknowledgement and the run ends with its timeout.
    if (MSComm1.PortOpen())
        MSComm1.Output(bytes);
}

void frmFlash::FlashHexFile()
{
    ProgressBar1->setMaximum(100);

    QString why;
    if (!m_hexFile.open(txt_Filename->text(), &why)) {
        MsgBox(this, tr("Cannot open the file \"%1\": %2").arg(txt_Filename->text(), why),
               MsgIcon::Critical, kAppTitle);
        return;
    }
    const qint64 fileLength = m_hexFile.length();

    if (!MSComm1.PortOpen()) {
        try {
            MSComm1.setPortOpen(true);
        } catch (const CommError &) {
            m_hexFile.close();
            MsgBox(this, kPortInUseMessage, MsgIcon::None, kAppTitle);
            return;
        }
    }

    const FlashingScope flashing(m_flashing);
    CmbCommSelect->setEnabled(false);
    CMBPortSpeed->setEnabled(false);
    CancelFlash = false;

    SendToDevice(kStartCommand);
    qint32 pause = kStartCommandPauseMs;
    SlowDown(pause);

    qint64 sent = 0;
    while (!m_hexFile.atEnd()) {
        if (CancelFlash || m_quitRequested) {
            EndFlash();
            if (m_quitRequested)
                MSComm1.setPortOpen(false);
            return;
        }
        GotAck = false;
        const HexLineReader::Line line = m_hexFile.readLine();
        Text1->setPlainText(QString::fromLatin1(line.text));
        SendToDevice(line.text + kLineEnd);
        const FlashClock::time_point deadline = FlashClock::now() + kAckDeadline;
        sent += line.consumed;

        for (;;) {
            if (m_quitRequested)
                break; // seen at the top of the loop
            if (GotAck)
                break;
            if (WholePercentage(sent, fileLength) == 100) {
                MsgBox(this, QStringLiteral("Flash Complete."), MsgIcon::Information, kAppTitle);
                EndFlash();
                return;
            }
            if (FlashClock::now() > deadline) {
                EndFlash();
                MsgBox(
                    this,
                    QStringLiteral("Timeout!, Writing PIC  Please check the cable and try again"),
                    MsgIcon::Critical, QStringLiteral("Timeout"));
                return;
            }
            m_eventWait.ProcessEventsUntil(deadline);
        }
        if (m_quitRequested)
            continue;

        const qint64 percent = WholePercentage(sent, fileLength);
        ProgressBar1->setValue(BarValue(sent, fileLength));
        Label2->setText(QString::number(percent) + QStringLiteral("% Done"));
        setWindowTitle(QStringLiteral("Hexvane -  ") + txt_Filename->text() +
                       QStringLiteral(" - ") + QString::number(percent) + QStringLiteral("%"));
        QCoreApplication::processEvents();
    }

    // The file ran out before the counted bytes reached its length taken at
    // the start: it shrank, or could not be read, during the run. That is no
    // completed flash, and the user must not be left thinking it might be.
    const bool incomplete = sent != fileLength || m_hexFile.failed();
    MSComm1.setPortOpen(false);
    EndFlash();
    if (incomplete) {
        MsgBox(this,
               tr("The file \"%1\" changed or could not be read while it was being sent; the "
                  "update is not complete. Please try again.")
                   .arg(txt_Filename->text()),
               MsgIcon::Critical, kAppTitle);
    }
}

void frmFlash::EndFlash()
{
    m_hexFile.close();
    ProgressBar1->setValue(0);
    Label2->setText(QString());
    SetFileCaption();
    Text1->setPlainText(QString());
    CmbCommSelect->setEnabled(true);
    CMBPortSpeed->setEnabled(true);
}

void frmFlash::SlowDown(qint32 &MilliSeconds)
{
    const quint32 start = GetTickCount();
    const auto wakeAt = FlashClock::now() + std::chrono::milliseconds(MilliSeconds);
    while (MilliSeconds > 0 && TicksBetween(start, GetTickCount()) < quint32(MilliSeconds)) {
        if (m_quitRequested)
            return;
        m_eventWait.ProcessEventsUntil(wakeAt);
    }
}
