// The flash run: the start command, then the file line by line, each paced by
// the device's acknowledgement.

#include "window/frmflash.h"

#include "protocol/protocol.h"
#include "engine/progress.h"
#include "window/tickcount.h"
#include "window/messagebox.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTextCursor>
#include <QTextDocument>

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

// What setPlainText leaves (the text, the cursor at the start, no undo
// history, unmodified), but without laying the text out at once: that is left
// to the paint, which comes once a frame, while a line comes once per ACK.
// Text the user has touched goes through setPlainText.
void ShowLine(QPlainTextEdit *box, const QString &text)
{
    QTextDocument *doc = box->document();
    const QTextCursor cursor = box->textCursor();
    if (doc->isEmpty() || cursor.position() != 0 || cursor.hasSelection() ||
        doc->blockCount() != 1 || doc->isModified() || doc->isUndoAvailable() ||
        doc->isRedoAvailable()) {
        box->setPlainText(text);
        return;
    }
    // New text after the old, then the old removed: the box's cursor, at the
    // start, stays there.
    const int oldLength = doc->characterCount() - 1;
    const bool undo = doc->isUndoRedoEnabled();
    doc->setUndoRedoEnabled(false);
    QTextCursor edit(doc);
    edit.beginEditBlock();
    edit.setPosition(oldLength);
    edit.insertText(text);
    edit.setPosition(0);
    edit.setPosition(oldLength, QTextCursor::KeepAnchor);
    edit.removeSelectedText();
    edit.endEditBlock();
    doc->setUndoRedoEnabled(undo);
    doc->setModified(false);
}

// The progress figures the window shows after an acknowledgement. Made ready
// while the device works and made again only when they change, so the
// stretch from an ACK to the next line builds no text.
struct ProgressShown
{
    qint64 percent = -1;
    int bar = 0;
    QString file;
    QString label;
    QString caption;

    void update(qint64 sent, qint64 length, const QString &fileName)
    {
        bar = BarValue(sent, length);
        const qint64 now = WholePercentage(sent, length);
        if (now == percent && fileName == file)
            return;
        percent = now;
        file = fileName;
        label = QString::number(percent) + QStringLiteral("% Done");
        caption = QStringLiteral("Hexvane -  ") + file + QStringLiteral(" - ") +
                  QString::number(percent) + QStringLiteral("%");
    }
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

    // Painting waits for a frame, and for the next line to be on its way.
    RepaintPacer paints(this);

    SendToDevice(kStartCommand);
    qint32 pause = kStartCommandPauseMs;
    SlowDown(pause);

    qint64 sent = 0;
    ProgressShown progress;
    while (!m_hexFile.atEnd()) {
        if (CancelFlash || m_quitRequested) {
            EndFlash();
            if (m_quitRequested)
                MSComm1.setPortOpen(false);
            return;
        }
        GotAck = false;
        const HexLineReader::Line line = m_hexFile.readLine();
        SendToDevice(line.text + kLineEnd);
        const FlashClock::time_point deadline = FlashClock::now() + kAckDeadline;
        paints.LineSent();
        // Shown once the line is out, so the device works meanwhile; no
        // event is handled in between, so nothing ever sees it otherwise.
        ShowLine(Text1, QString::fromLatin1(line.text));
        sent += line.consumed;
        progress.update(sent, fileLength, txt_Filename->text());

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

        paints.AckSeen();
        // The name as it is now: it may have been edited during the wait.
        progress.update(sent, fileLength, txt_Filename->text());
        ProgressBar1->setValue(progress.bar);
        Label2->setText(progress.label);
        setWindowTitle(progress.caption);
        QCoreApplication::processEvents();
    }

    // The file ran out before the counted bytes reached its length taken at
    // the start: it shrank, or could not be read, during the run. That is no
    // completed flash, and the user must not be left thinking it might be.
    const bool incomplete = sent != fileLength || m_hexFile.failed();
    paints.Stop(); // no line follows: the window paints as usual again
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
