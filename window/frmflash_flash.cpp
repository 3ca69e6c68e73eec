// The flash run: the start command, then the file line by line, each paced by
// the device's acknowledgement.

#include "window/frmflash.h"

#include "engine/attempt.h"
#include "engine/flashoptions.h"
#include "engine/flashsession.h"
#include "engine/progress.h"
#include "window/messagebox.h"
#include "window/repaintpacer.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>

namespace {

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
// history, unmodified) with one layout of the text, where setPlainText lays it
// out twice and moves the box's cursor. Text the user has touched goes
// through setPlainText.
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
    // One edit block, so one layout at its end. A first character the new
    // text shares with the old stays (every record starts with ':'), so the
    // box's cursor, at the start, is not even touched. The rest of the new
    // text goes after the old, then the rest of the old is removed.
    const int kept = !text.isEmpty() && doc->characterAt(0) == text.front() ? 1 : 0;
    const int oldLength = doc->characterCount() - 1;
    const bool undo = doc->isUndoRedoEnabled();
    doc->setUndoRedoEnabled(false);
    QTextCursor edit(doc);
    edit.beginEditBlock();
    edit.setPosition(oldLength);
    if (kept < text.size())
        edit.insertText(text.mid(kept));
    edit.setPosition(kept);
    edit.setPosition(oldLength, QTextCursor::KeepAnchor);
    edit.removeSelectedText();
    edit.endEditBlock();
    doc->setUndoRedoEnabled(undo);
    doc->setModified(false);
}

// The progress figures the window shows after an acknowledgement; the text is
// made again only when the percentage changes.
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
    // One run at a time: a click that reaches here during a run (queued, or
    // from code) must not start a second one inside it.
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
    if (m_session)
        m_session->cancel();
}

void frmFlash::SetRunControls(bool running)
{
    // Nothing the user can change mid-run may seem to apply to it.
    txt_Filename->setReadOnly(running);
    CMD_Flash_OK->setEnabled(!running);
    Cmd_Openfile->setEnabled(!running);
    CmbCommSelect->setEnabled(!running);
    CMBPortSpeed->setEnabled(!running);
}

bool frmFlash::ConfirmFileProblems(const HexCheckResult &check)
{
    // A line the bootloader refuses would only show as a timeout, after part
    // of the file went out: the user hears of it first, and decides.
    QString prompt = tr("The file \"%1\" is not a valid hex file: %2")
                         .arg(txt_Filename->text(), DescribeProblem(check.problems.constFirst()));
    if (const qint64 more = check.problemCount - 1; more > 0)
        prompt += tr(" (and %1 more %2)").arg(more).arg(more == 1 ? tr("problem") : tr("problems"));
    prompt += tr(".\n\nSend it to the device anyway?");
    return MsgBox(this, prompt, MsgIcon::Exclamation, kAppTitle, MsgButtons::YesNo) ==
           MsgAnswer::Yes;
}

void frmFlash::FlashHexFile()
{
    ProgressBar1->setMaximum(100);
    const FlashingScope flashing(m_flashing);

    FlashSession session;
    // The window keeps no receipt; its endings are the recorder's all the same.
    AttemptRecorder record(session);
    session.setFile(txt_Filename->text());
    session.setLineSettings(MSComm1.ParsedSettings());
    session.setProblemPolicy(FlashSession::ProblemPolicy::Ask,
                             [this](const HexCheckResult &check) { return ConfirmFileProblems(check); });
    // The window's own port: opened here if a choice has not opened it, and
    // left open after the run unless the run ends with a close.
    session.setPortOpener([this](QString *) -> SerialLink * {
        if (!MSComm1.PortOpen()) {
            try {
                MSComm1.setPortOpen(true);
            } catch (const CommError &e) {
                MsgBox(this, PortFailureMessage(e), MsgIcon::None, kAppTitle);
                return nullptr;
            }
        }
        return &MSComm1.Link();
    });
    // A port with a [Reset] entry is reset (or sent its enter text) first;
    // without one nothing changes.
    QString entryWhy;
    const int number = MSComm1.CommPort();
    const std::optional<EntryPlan> entry =
        EntryPlanFor(FlashOptions{}, PortTarget{PortText(number), number, QString(), {}},
                     CurrentPortTable(), &entryWhy);
    if (entry)
        session.setEntry(*entry);
    else
        session.setPortOpener([&entryWhy](QString *cause) -> SerialLink * {
            *cause = entryWhy;
            return nullptr;
        });
    session.setClosesPort([](FlashSession::Outcome outcome) {
        using O = FlashSession::Outcome;
        return outcome == O::Stopped || outcome == O::FileFailed || outcome == O::NothingToSend ||
               outcome == O::PortLost;
    });
    if (!session.prepare()) {
        if (record.result().outcome == FlashSession::Outcome::PortFailed &&
            !record.result().cause.isEmpty())
            MsgBox(this, record.result().cause, MsgIcon::Critical, kAppTitle);
        if (record.result().outcome == FlashSession::Outcome::FileFailed)
            MsgBox(this,
                   tr("Cannot open the file \"%1\": %2")
                       .arg(txt_Filename->text(), session.result().why),
                   MsgIcon::Critical, kAppTitle);
        return;
    }
    const qint64 fileLength = session.fileLength();
    SetRunControls(true);

    // What a run shows reaches the widgets at the next frame, with its paint:
    // a line comes once per ACK, far more often than a user can read it, and
    // a caption is a window property that the window manager answers. The
    // line box shows the line last handed to the port; the figures of every
    // ACK that changed them are set in turn, so nothing that watches them
    // misses one. Every ending and message box is preceded by a flush.
    RepaintPacer paints(this);
    ProgressShown progress;
    QList<qint64> figuresDue; // the counts sent at the ACKs that changed them
    int barDue = -1;
    qint64 percentDue = -1;
    QByteArray lineDue;
    bool lineChanged = false;
    paints.SetShow([&] {
        for (const qint64 sent : std::as_const(figuresDue)) {
            progress.update(sent, fileLength, txt_Filename->text());
            ProgressBar1->setValue(progress.bar);
            Label2->setText(progress.label);
            setWindowTitle(progress.caption);
        }
        // The bar skips a paint for a step narrower than its chunk, which a
        // frame's step can be: the frame shows the value set.
        if (!figuresDue.isEmpty())
            ProgressBar1->update();
        figuresDue.clear();
        // After the figures: the line went out after the ACK they came with.
        if (lineChanged)
            ShowLine(Text1, QString::fromLatin1(lineDue));
        lineChanged = false;
    });

    QEventLoop loop;
    connect(&session, &FlashSession::lineSent, this,
            [&](const QByteArray &text, qint64 line, qint64, qint64) {
                lineDue = text;
                lineChanged = true;
                paints.Changed();
                paints.LineSent();
                emit LineSent(text, line);
            });
    connect(&session, &FlashSession::acknowledged, this, [&](qint64, qint64 sent, qint64) {
        paints.AckSeen();
        const int bar = BarValue(sent, fileLength);
        const qint64 percent = WholePercentage(sent, fileLength);
        if (bar == barDue && percent == percentDue)
            return;
        barDue = bar;
        percentDue = percent;
        figuresDue.append(sent);
        paints.Changed();
    });
    connect(&session, &FlashSession::finished, &loop, &QEventLoop::quit);

    m_session = &session;
    session.run();
    if (m_quitRequested)
        session.stop();
    // Exit and the close box stop the run; the application quitting (its
    // last window closed) ends this loop as well.
    if (!session.ended())
        loop.exec();
    session.stop();
    // Stopped by the application's end: its port closes with the window.
    if (!session.ended() && MSComm1.PortOpen())
        MSComm1.setPortOpen(false);
    m_session = nullptr;
    // Every ending starts from what the run set last, on the screen.
    paints.Flush();

    using O = FlashSession::Outcome;
    // A message comes after the pacer has painted what it stands over.
    // Stopped by the application's end, the session has not finished.
    const FlashSession::Outcome outcome =
        record.hasEnded() ? record.result().outcome : FlashSession::Outcome::Stopped;
    switch (outcome) {
    case O::Completed:
        paints.Stop();
        MsgBox(this, QStringLiteral("Flash Complete."), MsgIcon::Information, kAppTitle);
        EndFlash();
        return;
    case O::TimedOut:
    case O::PortLost:
        // A pulled cable is what the timeout message names.
        EndFlash();
        paints.Stop();
        MsgBox(this, QStringLiteral("Timeout!, Writing PIC  Please check the cable and try again"),
               MsgIcon::Critical, QStringLiteral("Timeout"));
        return;
    case O::Cancelled:
    case O::Stopped:
        paints.Stop();
        EndFlash();
        return;
    case O::FileFailed:
        EndFlash();
        paints.Stop();
        // A file that ran out before the counted bytes reached its length is
        // no completed flash, and the user must not be left thinking it might be.
        MsgBox(this,
               tr("The file \"%1\" changed or could not be read while it was being sent; the "
                  "update is not complete. Please try again.")
                   .arg(txt_Filename->text()),
               MsgIcon::Critical, kAppTitle);
        return;
    case O::PortFailed:
        // The way into the bootloader failed before the start command.
        paints.Stop();
        EndFlash();
        if (!record.result().cause.isEmpty())
            MsgBox(this, record.result().cause, MsgIcon::Critical, kAppTitle);
        return;
    case O::NothingToSend:
    case O::FileRefused:
        // The end of the file: the session has closed the port.
        paints.Stop();
        EndFlash();
        return;
    }
}

void frmFlash::EndFlash()
{
    // The file went with the run's session.
    ProgressBar1->setValue(0);
    Label2->setText(QString());
    SetFileCaption();
    Text1->setPlainText(QString());
    SetRunControls(false);
}
