// Whole flash runs: the window against the virtual bootloader over a real
// pseudo-terminal.

#include "hexgen.h"
#include "engine/nativepath.h"
#include "windowsupport.h"
#include "virtualbootloader.h"
#include "window/frmflash.h"

#include <QAbstractTextDocumentLayout>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Drives the real window through whole flash runs and compares what it shows, what its message
// boxes say and what bytes reach the virtual device. A typical test sets the device's behaviour,
// makes a window, fills in the file name and clicks the flash button. That click returns only when
// the run is over, so whatever must happen during a run is arranged beforehand with a timer,
// WhenTrue() or the recorder's onShow. MessageRecorder takes the place of the message boxes and
// keeps their texts. The run does not wait for the device to answer the last line, so tests wait
// for the device before comparing its bytes.
const QString kComplete = QStringLiteral("Flash Complete.");
// Compared as a whole, so the comma after the exclamation mark and the two spaces count.
const QString kTimeout =
    QStringLiteral("Timeout!, Writing PIC  Please check the cable and try again");

// By default a file with CR LF ends, the last line ended too, and 16 data bytes to a record,
// starting at address 0.
QByteArray hexFile(const std::vector<uint8_t> &data, hexgen::LineEnd end = hexgen::LineEnd::CrLf,
                   bool lastLineEnd = true, int perRecord = 16)
{
    return QByteArray::fromStdString(hexgen::makeIntelHex(data, 0, perRecord, end, lastLineEnd));
}

// Counts the CRs, one for each line on the wire. A file with CR LF ends gives its line count as
// well, but one with bare LF ends would give 0, so such files go through ExpectedWire() first.
int lineCount(const QByteArray &wire)
{
    return int(wire.count('\r'));
}

// The window's state once a run has ended through its finishing step.
void verifyReset(frmFlash &w, const QString &file)
{
    // A failed comparison returns from this helper only, not from the test that called it, though
    // the test is still marked as failed. The port is left out because it depends on the ending:
    // it stays open after a completed, cancelled or timed out run, and is closed after a lost
    // device or an empty file.
    QCOMPARE(w.ProgressBar1->value(), 0);
    QCOMPARE(w.Label2->text(), QString());
    // One space after the dash; the captions with a percentage have two.
    QCOMPARE(w.windowTitle(), QStringLiteral("Hexvane - ") + file);
    QCOMPARE(w.Text1->toPlainText(), QString());
    QVERIFY(w.CmbCommSelect->isEnabled());
    QVERIFY(w.CMBPortSpeed->isEnabled());
    QVERIFY(w.CMD_Flash_OK->isEnabled());
    QVERIFY(w.Cmd_Openfile->isEnabled());
    QVERIFY(!w.txt_Filename->isReadOnly());
}

// The bytes of the file up to and with its first lines lines (CR LF ends).
qint64 sentAfterLines(const QByteArray &file, int lines)
{
    // Starting at -1 makes the first search begin at 0, and gives 0 for no lines. For
    // ":00000001FF\r\n" and one line, the LF is at 12 and the result is 13. The file must have at
    // least that many line ends: a failed search gives -1, and the next would begin again at the
    // front.
    qint64 at = -1;
    for (int i = 0; i < lines; ++i)
        at = file.indexOf('\n', at + 1);
    return at + 1;
}

// What the window last painted of control is what control holds now: its
// pixels on the screen (the backing store, offscreen) against the window
// painted afresh.
bool paintedAsHeld(QWidget &window, QWidget *control)
{
    const QRect area(control->mapTo(&window, QPoint()), control->size());
    // Takes the pixels already on the screen, so a control with a paint still pending shows its
    // old contents here, while the grab below paints it anew.
    const QImage shown =
        window.screen()
            ->grabWindow(window.winId(), area.x(), area.y(), area.width(), area.height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    // Both images are brought to the same pixel format, so that only a difference in what is drawn
    // can make them unequal.
    const QImage fresh = window.grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    // A grab that failed gives a null image, which must not pass for a painted control.
    return !shown.isNull() && shown.size() == fresh.size() && shown == fresh;
}

// Calls seen for each event of type that reaches object, before object
// handles it.
class EventWatch : public QObject
{
public:
    EventWatch(QObject *object, QEvent::Type type, std::function<void()> seen)
        : m_type(type), m_seen(std::move(seen))
    {
        object->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == m_type)
            m_seen();
        return false;
    }

private:
    QEvent::Type m_type;
    std::function<void()> m_seen;
};

} // namespace

class FlashRunTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around each test, and around each row of a test that has
    // a _data() function.
    void init();
    void cleanup();

    void crlfFileCompletesWithoutWaitingForLastAck();
    void savedEntryOfThePort_data();
    void savedEntryOfThePort();
    void everyLineEndDeliversEveryLine_data();
    void everyLineEndDeliversEveryLine();
    void progressFiguresAfterEachAck();
    void silentDeviceTimesOutAfterReset();
    void cancelDuringStartPauseSendsNoLine();
    void emptyFileSendsOnlyStartCommand();
    void hangUpMidRunTimesOutWithoutSpinning();
    void messageAtEndingShowsWhatWasSetLast_data();
    void messageAtEndingShowsWhatWasSetLast();
    void eachFrameShowsTheLastLineSent();
    void eachFramePaintsWhatItSets();
    void fileThatCannotBeOpened_data();
    void fileThatCannotBeOpened();
    void portThatCannotBeOpened_data();
    void portThatCannotBeOpened();
    void updateDuringRunIsIgnored();
    void fileNameNotUtf8_data();
    void fileNameNotUtf8();
    void runLocksWhatItUses_data();
    void runLocksWhatItUses();
    void exitDuringRunStopsAtOnce_data();
    void exitDuringRunStopsAtOnce();
    void emptyFileNameDoesNothing();
    void fileWithProblemsAsksFirst_data();
    void fileWithProblemsAsksFirst();

private:
    // Shared by all tests, which get their windows and hex files from it; init() and cleanup() set
    // it up and take it down each time.
    WindowRunFixture m_run;
};

void FlashRunTest::init()
{
    m_run.setUp();
}

void FlashRunTest::cleanup()
{
    m_run.tearDown();
}

void FlashRunTest::crlfFileCompletesWithoutWaitingForLastAck()
{
    const std::vector<uint8_t> data = hexgen::patternData(32 * 1024, 7);
    const QByteArray file = hexFile(data);
    const int lines = lineCount(ExpectedWire(file));

    // The last line (the end record) is never answered: completion must not
    // depend on it.
    vboot::Options options;
    // Silence begins at the last line, so every line before it is answered and the end record is
    // not.
    options.silentFromLine = lines;
    AttachedDevice device(options);
    QVERIFY(device.started());

    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(file);
    w->txt_Filename->setText(path);

    MessageRecorder recorder;
    int barAtMessage = -1;
    QString labelAtMessage, captionAtMessage;
    // The figures have to be read while the message is up: a completed run shows it before the
    // window is reset, and after the click they are gone.
    recorder.onShow = [&](const MessageBoxRequest &) {
        barAtMessage = w->ProgressBar1->value();
        labelAtMessage = w->Label2->text();
        captionAtMessage = w->windowTitle();
    };
    w->CMD_Flash_OK->click();

    QCOMPARE(recorder.prompts(), QStringList{kComplete});
    QVERIFY(recorder.questions.empty()); // a valid file is not questioned
    QCOMPARE(recorder.messages[0].icon, MsgIcon::Information);
    QCOMPARE(recorder.messages[0].title, QStringLiteral("Hexvane"));

    // The display still shows the line before the last one.
    const qint64 beforeLast = file.size() - QByteArray(":00000001FF\r\n").size();
    // The end record is 13 bytes with its CR LF. The data alone takes 65536 hex digits, so the
    // share before that record is above 99.9 and is cut to 99, not rounded to 100.
    const int percent = int(double(beforeLast) / double(file.size()) * 100.0);
    // The bar multiplies before it divides, the percentage divides first. The order matters, as
    // the two can differ by one after the cut; progressFiguresAfterEachAck() has such a case.
    QCOMPARE(barAtMessage, int(double(beforeLast * 100) / double(file.size())));
    QCOMPARE(labelAtMessage, QString::number(percent) + QStringLiteral("% Done"));
    QCOMPARE(captionAtMessage, QStringLiteral("Hexvane -  ") + path + QStringLiteral(" - ") +
                                   QString::number(percent) + QStringLiteral("%"));

    // The run has ended without an answer to the last line, which may still be on its way to the
    // device.
    QVERIFY(device->waitForLines(size_t(lines), 5000));
    QCOMPARE(QByteArray::fromStdString(device->received()), ExpectedWire(file));
    QCOMPARE(device->acksSent(), size_t(lines - 1));
    QVERIFY(device->image() == ImageOf(data));

    verifyReset(*w, path);
    // A completed run leaves the port open, though the run itself is over.
    QVERIFY(w->MSComm1.PortOpen());
    QVERIFY(!w->Flashing());
}

void FlashRunTest::everyLineEndDeliversEveryLine_data()
{
    QTest::addColumn<QByteArray>("file");
    // The same 600 bytes in each row. The test makes them again with seed 3 to compare the
    // device's image, so size and seed must be changed in both places.
    const std::vector<uint8_t> data = hexgen::patternData(600, 3);
    QTest::newRow("lf") << hexFile(data, hexgen::LineEnd::Lf);
    QTest::newRow("lone cr") << hexFile(data, hexgen::LineEnd::Cr);
    // Without an end on the last line, only the end of the file closes the end record.
    QTest::newRow("crlf, no end on last line") << hexFile(data, hexgen::LineEnd::CrLf, false);
    QTest::newRow("lf, no end on last line") << hexFile(data, hexgen::LineEnd::Lf, false);

    QByteArray mixed = hexFile(data);
    // Each piece keeps its CR, and the LF at the end of the file leaves an empty piece last; the
    // loop removes the one and skips the other.
    QList<QByteArray> records = mixed.split('\n');
    mixed.clear();
    const char *ends[] = {"\r\n", "\n", "\r"};
    int i = 0;
    for (QByteArray r : records) {
        r.replace("\r", "");
        if (r.isEmpty())
            continue;
        // The ends take turns: CR LF, LF, CR, then CR LF again. The index moves only for records
        // that are kept. A lone CR is followed by the colon of the next record, so it cannot join
        // with an LF into a CR LF by accident.
        mixed += r + ends[i++ % 3];
    }
    QTest::newRow("mixed") << mixed;
}

void FlashRunTest::everyLineEndDeliversEveryLine()
{
    QFETCH(QByteArray, file);
    AttachedDevice device;
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    w->txt_Filename->setText(m_run.writeHex(file));
    MessageRecorder recorder;
    w->CMD_Flash_OK->click();

    QCOMPARE(recorder.prompts(), QStringList{kComplete});
    const QByteArray wire = ExpectedWire(file);
    QVERIFY(device->waitForLines(size_t(lineCount(wire)), 5000));
    // Whatever ends the file uses, the bytes on the wire have to equal the expected form, in which
    // each line is ended by CR.
    QCOMPARE(QByteArray::fromStdString(device->received()), wire);
    QVERIFY(device->image() == ImageOf(hexgen::patternData(600, 3)));
    QCOMPARE(device->badRecords(), size_t(0));
}

void FlashRunTest::progressFiguresAfterEachAck()
{
    // 100 bytes: a first record of 27 characters and CR LF counts 29; the
    // second line is never answered, so its contents do not matter.
    QByteArray file =
        hexFile(hexgen::patternData(8), hexgen::LineEnd::CrLf, true, 8).split('\n').first() + '\n';
    // An 8-byte record is a colon, 8 digits of length, address and type, 16 of data and 2 of
    // checksum: 27 characters, and 29 with CR LF.
    QCOMPARE(file.size(), 29);
    file += QByteArray(100 - file.size() - 2, 'B') + "\r\n";
    QCOMPARE(file.size(), 100);

    vboot::Options options;
    options.silentFromLine = 2;
    AttachedDevice device(options);
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(file);
    w->txt_Filename->setText(path);

    struct Seen
    {
        QString caption;
        int bar;
        QString label;
    };
    std::vector<Seen> seen;
    // Takes the bar and the label at the moment the caption changes, so the window has to set
    // those two before the caption. It is connected after the file name is set, which leaves the
    // run's first caption change as seen[0].
    connect(w.get(), &QWidget::windowTitleChanged, this, [&](const QString &caption) {
        seen.push_back({caption, w->ProgressBar1->value(), w->Label2->text()});
    });
    MessageRecorder recorder;
    recorder.answerYes = true; // not a valid hex file, sent as it stands
    w->CMD_Flash_OK->click();

    QVERIFY(!seen.empty());
    // 29 of 100 bytes show as 28%: 29.0 / 100.0 * 100.0 comes to just under 29 in double
    // arithmetic and is cut to 28. The bar works out 2900 / 100 and holds exactly 29. A change to
    // the order of the arithmetic, or to rounding, would show here.
    QCOMPARE(seen[0].caption, QStringLiteral("Hexvane -  ") + path + QStringLiteral(" - 28%"));
    QCOMPARE(seen[0].bar, 29);
    QCOMPARE(seen[0].label, QStringLiteral("28% Done"));
    // The second line brings the count to the file's length: complete at
    // once, without its acknowledgement.
    QCOMPARE(recorder.prompts(), QStringList{kComplete});
}

void FlashRunTest::silentDeviceTimesOutAfterReset()
{
    vboot::Options options;
    // Not even the first line is answered, so the run ends on its first wait.
    options.silentFromLine = 1;
    AttachedDevice device(options);
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(hexFile(hexgen::patternData(256)));
    w->txt_Filename->setText(path);

    MessageRecorder recorder;
    bool resetBeforeMessage = false;
    // The reverse of a completed run: on a timeout the window is reset first, and the message
    // comes up over controls that are already free.
    recorder.onShow = [&](const MessageBoxRequest &) {
        resetBeforeMessage = w->ProgressBar1->value() == 0 && w->Label2->text().isEmpty() &&
                             w->CmbCommSelect->isEnabled() && w->CMBPortSpeed->isEnabled() &&
                             w->windowTitle() == QStringLiteral("Hexvane - ") + path;
    };
    QElapsedTimer clock;
    clock.start();
    w->CMD_Flash_OK->click();

    // The whole click has to take at least 2000 + 500 = 2500 ms. There is no upper bound, so a
    // slow machine does not fail the test.
    QVERIFY2(clock.elapsed() >= 2000 + 500, "the 2 s deadline was not honoured");
    QCOMPARE(recorder.prompts(), QStringList{kTimeout});
    QCOMPARE(recorder.messages[0].title, QStringLiteral("Timeout"));
    QCOMPARE(recorder.messages[0].icon, MsgIcon::Critical);
    QVERIFY(resetBeforeMessage);
    // Exactly one line: the unanswered line is neither sent again nor followed by the next.
    QCOMPARE(device->lineCount(), size_t(1));
    QVERIFY(w->MSComm1.PortOpen());
}

void FlashRunTest::cancelDuringStartPauseSendsNoLine()
{
    AttachedDevice device;
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(hexFile(hexgen::patternData(256)));
    w->txt_Filename->setText(path);
    w->CMD_Flash_Cancel->click(); // before the run: cleared by it

    MessageRecorder recorder;
    // The timer can fire only when the run lets events through, so this click falls inside the
    // run, after the button below has started it.
    QTimer::singleShot(0, w->CMD_Flash_Cancel, &QPushButton::click);
    w->CMD_Flash_OK->click();

    QVERIFY(recorder.messages.empty());
    QCOMPARE(device->lineCount(), size_t(0));
    // The start command may reach the device a little after the run has ended, hence the retry.
    QTRY_COMPARE(device->startCommands(), size_t(1));
    // The start command alone, with no part of a line behind it.
    QCOMPARE(QByteArray::fromStdString(device->received()), QByteArray("\x02R"));
    verifyReset(*w, path);
    QVERIFY(w->MSComm1.PortOpen());
}

void FlashRunTest::emptyFileSendsOnlyStartCommand()
{
    AttachedDevice device;
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(QByteArray());
    w->txt_Filename->setText(path);
    MessageRecorder recorder;
    recorder.answerYes = true; // not a valid hex file, sent as it stands
    w->CMD_Flash_OK->click();

    // The question about the file goes to the recorder's questions, not its messages; the run
    // itself ends without a word.
    QVERIFY(recorder.messages.empty());
    QTRY_COMPARE(device->startCommands(), size_t(1));
    QCOMPARE(device->lineCount(), size_t(0));
    // Unlike a cancelled run, which leaves the port open, a run with nothing to send closes it.
    QVERIFY(!w->MSComm1.PortOpen());
    verifyReset(*w, path);
}

void FlashRunTest::hangUpMidRunTimesOutWithoutSpinning()
{
    vboot::Options options;
    options.hangUpAfterLine = 3;
    AttachedDevice device(options);
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(hexFile(hexgen::patternData(1024)));
    w->txt_Filename->setText(path);
    MessageRecorder recorder;

    QElapsedTimer wall;
    wall.start();
    // CPU time is taken around the same stretch as the wall clock. A run that waits as it should
    // uses little of it, while a busy loop would come close to the full wall time; the limit is
    // half.
    const double cpuBefore = ProcessCpuSeconds();
    w->CMD_Flash_OK->click();
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double seconds = wall.elapsed() / 1000.0;

    // A lost device is reported to the user with the same text as a silent one.
    QCOMPARE(recorder.prompts(), QStringList{kTimeout});
    QCOMPARE(device->lineCount(), size_t(3));
    // A loop on the lost device's read errors would use a whole core.
    QVERIFY2(cpu < 0.5 * seconds,
             qPrintable(QStringLiteral("%1 s of CPU in %2 s").arg(cpu).arg(seconds)));
    QVERIFY(!w->MSComm1.PortOpen());
    verifyReset(*w, path);

    // The device comes back: the next run works without a restart.
    QVERIFY(device.restart());
    vboot::Options normal;
    device->setOptions(normal);
    // Otherwise the timeout of the first run would still be in the list compared below.
    recorder.messages.clear();
    w->CMD_Flash_OK->click();
    QCOMPARE(recorder.prompts(), QStringList{kComplete});
    QVERIFY(device->image() == ImageOf(hexgen::patternData(1024)));
}

void FlashRunTest::messageAtEndingShowsWhatWasSetLast_data()
{
    // The device's last answer: the ACK of the line before the end record,
    // or that of the line before it hangs up or falls silent; or Cancel is
    // clicked once it has taken line 300. It comes while lines follow each
    // other far faster than frames.
    QTest::addColumn<long>("hangUpAfter");
    QTest::addColumn<long>("silentFrom");
    QTest::addColumn<bool>("cancel");
    QTest::newRow("complete") << 0L << 0L << false;
    QTest::newRow("port lost") << 300L << 0L << false;
    QTest::newRow("timed out") << 0L << 300L << false;
    QTest::newRow("cancelled") << 0L << 0L << true;
}

void FlashRunTest::messageAtEndingShowsWhatWasSetLast()
{
    QFETCH(long, hangUpAfter);
    QFETCH(long, silentFrom);
    QFETCH(bool, cancel);
    const QByteArray file = hexFile(hexgen::patternData(32 * 1024, 5));
    const QList<QByteArray> lines = file.split('\n');
    const bool completes = hangUpAfter == 0 && silentFrom == 0 && !cancel;

    vboot::Options options;
    options.hangUpAfterLine = hangUpAfter;
    options.silentFromLine = silentFrom;
    AttachedDevice device(options);
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(file);
    w->txt_Filename->setText(path);
    const QString reset = QStringLiteral("Hexvane - ") + path;

    QStringList captions, linesShown;
    QByteArray lastSent;
    qint64 lastSentNumber = 0;
    connect(w.get(), &QWidget::windowTitleChanged, this,
            [&](const QString &caption) { captions << caption; });
    connect(w->Text1, &QPlainTextEdit::textChanged, this,
            [&] { linesShown << w->Text1->toPlainText(); });
    connect(w.get(), &frmFlash::LineSent, this, [&](const QByteArray &text, qint64 number) {
        lastSent = text;
        lastSentNumber = number;
    });
    if (cancel)
        WhenTrue([&] { return device->lineCount() >= 300; }, [&] { w->CMD_Flash_Cancel->click(); });
    struct Shown
    {
        QString caption;
        int bar = -1;
        QString label;
        QString line;
        bool asSetPlainTextLeavesIt = false;
        bool painted = false;
    } atMessage;
    MessageRecorder recorder;
    recorder.onShow = [&](const MessageBoxRequest &) {
        const QTextDocument *doc = w->Text1->document();
        const QTextCursor cursor = w->Text1->textCursor();
        atMessage = {w->windowTitle(),
                     w->ProgressBar1->value(),
                     w->Label2->text(),
                     w->Text1->toPlainText(),
                     cursor.position() == 0 && !cursor.hasSelection() && doc->blockCount() == 1 &&
                         !doc->isModified() && !doc->isUndoAvailable(),
                     paintedAsHeld(*w, w->ProgressBar1) && paintedAsHeld(*w, w->Label2) &&
                         paintedAsHeld(*w, w->Text1)};
    };
    w->CMD_Flash_OK->click();

    QCOMPARE(recorder.prompts(), completes ? QStringList{kComplete}
                                 : cancel  ? QStringList()
                                           : QStringList{kTimeout});
    // The run's last line, on its way when the run ended (acknowledged when
    // it was cancelled): the figures are those of the ACK before it.
    QVERIFY(lastSentNumber > 1);
    QCOMPARE(lastSent, lines[lastSentNumber - 1].chopped(1));
    const int lastAcked = int(cancel ? lastSentNumber : lastSentNumber - 1);
    const qint64 sent = sentAfterLines(file, lastAcked);
    const int percent = int(double(sent) / double(file.size()) * 100.0);
    const QString lastCaption = QStringLiteral("Hexvane -  ") + path + QStringLiteral(" - ") +
                                QString::number(percent) + QStringLiteral("%");
    // Whatever the ending, the line box showed the last line sent before
    // anything else happened to it.
    QVERIFY(linesShown.size() >= 2);
    QCOMPARE(linesShown.constLast(), QString());
    QCOMPARE(linesShown[linesShown.size() - 2], QString::fromLatin1(lastSent));
    if (completes) {
        QCOMPARE(lastSentNumber, qint64(lineCount(file)));
        // Nothing the box stands over waits for a paint.
        QVERIFY(atMessage.painted);
        // The figures of the last ACK and the end record after it.
        QCOMPARE(atMessage.caption, lastCaption);
        QCOMPARE(atMessage.bar, int(double(sent * 100) / double(file.size())));
        QCOMPARE(atMessage.label, QString::number(percent) + QStringLiteral("% Done"));
        QCOMPARE(atMessage.line, QString::fromLatin1(lastSent));
        QVERIFY(atMessage.asSetPlainTextLeavesIt);
    } else {
        if (!cancel) {
            QVERIFY(atMessage.painted);
            // The reset, after the figures of the last ACK were set.
            QCOMPARE(atMessage.caption, reset);
            QCOMPARE(atMessage.bar, 0);
            QCOMPARE(atMessage.label, QString());
            QCOMPARE(atMessage.line, QString());
        }
        QVERIFY(captions.size() >= 2);
        QCOMPARE(captions.constLast(), reset);
        QCOMPARE(captions[captions.size() - 2], lastCaption);
    }
}

void FlashRunTest::eachFrameShowsTheLastLineSent()
{
    // Records of 32 data bytes, wider than the box, answered a few
    // milliseconds apart: several lines to a frame.
    const QByteArray file = hexFile(hexgen::patternData(8192, 9), hexgen::LineEnd::CrLf, true, 32);
    vboot::Options options;
    options.ackDelayMs = 5;
    AttachedDevice device(options);
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    w->txt_Filename->setText(m_run.writeHex(file));

    struct Frame
    {
        QString shown;
        QString sent;
        int firstRowStart = -1;
        int firstRowLength = 0;
    };
    QList<Frame> frames;
    QString lastSent;
    qint64 linesSent = 0;
    connect(w.get(), &frmFlash::LineSent, this, [&](const QByteArray &text, qint64 number) {
        lastSent = QString::fromLatin1(text);
        linesSent = number;
    });
    // The window's paints during the run: its frames.
    EventWatch paints(w.get(), QEvent::UpdateRequest, [&] {
        if (!w->Flashing() || linesSent == 0)
            return;
        // Laid out as the paint that follows lays it out.
        const QTextBlock block = w->Text1->document()->firstBlock();
        w->Text1->document()->documentLayout()->blockBoundingRect(block);
        const QTextLayout *layout = block.layout();
        const QTextLine row = layout && layout->lineCount() > 0 ? layout->lineAt(0) : QTextLine();
        frames.append({w->Text1->toPlainText(), lastSent, row.isValid() ? row.textStart() : -1,
                       row.isValid() ? row.textLength() : 0});
    });
    MessageRecorder recorder;
    w->CMD_Flash_OK->click();

    QCOMPARE(recorder.prompts(), QStringList{kComplete});
    QCOMPARE(linesSent, qint64(lineCount(file)));
    // Lines came some times faster than frames, and the last frame came at
    // the end.
    QVERIFY2(frames.size() >= 3, qPrintable(QString::number(frames.size())));
    QCOMPARE(frames.constLast().sent, lastSent);
    for (const Frame &frame : std::as_const(frames)) {
        QCOMPARE(frame.shown, frame.sent);
        // Its one visible row starts with the line's start, not a lone ':'.
        QCOMPARE(frame.firstRowStart, 0);
        QVERIFY2(frame.firstRowLength > 1 || frame.shown.size() <= 1, qPrintable(frame.shown));
    }
}

void FlashRunTest::eachFramePaintsWhatItSets()
{
    // 2560 lines answered a few milliseconds apart: the bar moves a step or
    // two a frame, narrower than the steps it paints by itself.
    const QByteArray file = hexFile(hexgen::patternData(40 * 1024, 11));
    vboot::Options options;
    options.ackDelayMs = 5;
    AttachedDevice device(options);
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    w->txt_Filename->setText(m_run.writeHex(file));

    // Right after each frame, while the run goes on, the screen holds what
    // the widgets hold: nothing set at a frame waits for a later one.
    QList<bool> painted;
    QList<int> bars;
    // A look still queued when the test ends dies with this, not with the test.
    QObject looks;
    EventWatch frames(w.get(), QEvent::UpdateRequest, [&] {
        if (!w->Flashing())
            return;
        QTimer::singleShot(0, &looks, [&] {
            if (!w->Flashing() || painted.size() >= 6)
                return;
            bars.append(w->ProgressBar1->value());
            painted.append(paintedAsHeld(*w, w->ProgressBar1) && paintedAsHeld(*w, w->Label2) &&
                           paintedAsHeld(*w, w->Text1));
            if (painted.size() == 6)
                w->CMD_Flash_Cancel->click();
        });
    });
    MessageRecorder recorder;
    w->CMD_Flash_OK->click();

    QVERIFY(recorder.messages.empty());
    QCOMPARE(painted.size(), 6);
    QVERIFY2(!painted.contains(false), qPrintable(QStringLiteral("bars %1").arg([&] {
        QStringList values;
        for (const int bar : std::as_const(bars))
            values << QString::number(bar);
        return values.join(u' ');
    }())));
}

void FlashRunTest::fileThatCannotBeOpened_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << QStringLiteral("missing");
    QTest::newRow("folder") << QStringLiteral("folder");
    QTest::newRow("no permission") << QStringLiteral("no permission");
}

void FlashRunTest::fileThatCannotBeOpened()
{
    QFETCH(QString, kind);
    QString path;
    if (kind == QLatin1String("missing")) {
        // Only the path is made; no such file is written.
        path = m_run.files->filePath(QStringLiteral("absent.hex"));
    } else if (kind == QLatin1String("folder")) {
        path = m_run.files->path();
    } else {
        // For root the open would succeed, and the run would go ahead instead of failing.
        if (::geteuid() == 0)
            QSKIP("root reads files whatever their permissions");
        path = m_run.writeHex(hexFile(hexgen::patternData(64)));
        QFile::setPermissions(path, QFileDevice::Permissions());
    }
    AttachedDevice device;
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    w->txt_Filename->setText(path);
    MessageRecorder recorder;
    w->CMD_Flash_OK->click();

    QCOMPARE(recorder.messages.size(), size_t(1));
    QVERIFY2(recorder.messages[0].prompt.contains(path), qPrintable(recorder.messages[0].prompt));
    QCOMPARE(recorder.messages[0].icon, MsgIcon::Critical);
    // Not even the start command: a file that cannot be opened stops the run before anything goes
    // to the device.
    QCOMPARE(device->received(), std::string());
    // The plain caption, without a file name, unlike the one a finished run leaves.
    QCOMPARE(w->windowTitle(), QStringLiteral("Hexvane"));
    QVERIFY(w->CmbCommSelect->isEnabled());
    QVERIFY(!w->MSComm1.PortOpen());
}

void FlashRunTest::portThatCannotBeOpened_data()
{
    QTest::addColumn<bool>("busy");
    QTest::newRow("not present") << false;
    QTest::newRow("in use") << true;
}

void FlashRunTest::portThatCannotBeOpened()
{
    QFETCH(bool, busy);
    AttachedDevice device;
    QVERIFY(device.started());
    // A second handle on the device's own path. Opened in the "in use" row, it keeps the port
    // taken by this very process; in the other row it stays closed.
    QSerialPort other(QString::fromStdString(device->devicePath()));
    if (busy)
        QVERIFY(other.open(QIODevice::ReadWrite));
    else
        TestConfigDir::save(QStringLiteral("Com_Port"), QStringLiteral("5"));
    // Made after the setting above is saved, so the window tries COM5, for which no device is
    // recorded.
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(hexFile(hexgen::patternData(64)));
    w->txt_Filename->setText(path);
    MessageRecorder recorder;
    w->CMD_Flash_OK->click();

    // The second line names the port, its device and why. The port is held
    // by this process, as the system names it (15 bytes of its file name).
    const QString holder =
        QStringLiteral("%1 (pid %2)")
            .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName().left(15))
            .arg(QCoreApplication::applicationPid());
    // The two causes are told apart in full: a taken port names its device and the process that
    // holds it, an absent one the missing entry in the settings.
    const QString cause =
        busy ? QStringLiteral("COM1 (%1): busy: held by %2")
                   .arg(QString::fromStdString(device->devicePath()), holder)
             : QStringLiteral("COM5: not present: no device recorded for it in [Ports]");
    QCOMPARE(recorder.prompts(), QStringList{kPortInUseMessage + QLatin1Char('\n') + cause});
    // No icon here, where a file that cannot be opened gets the critical one.
    QCOMPARE(recorder.messages[0].icon, MsgIcon::None);
    QCOMPARE(device->received(), std::string());
    QCOMPARE(w->windowTitle(), QStringLiteral("Hexvane"));
    QVERIFY(w->CmbCommSelect->isEnabled());
    QVERIFY(!w->Flashing());

    // Nothing was left half-done: with the port free the same file flashes.
    if (busy) {
        // Only this row can be tried again, as COM5 would still have no device. The same window is
        // used, to show that the failed attempt left nothing locked.
        other.close();
        recorder.messages.clear();
        w->CMD_Flash_OK->click();
        QCOMPARE(recorder.prompts(), QStringList{kComplete});
    }
}

void FlashRunTest::updateDuringRunIsIgnored()
{
    vboot::Options options;
    // Slows the device down, so that the run is still going when the clicks below arrive after the
    // third line.
    options.writeTimeMs = 5;
    AttachedDevice device(options);
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QByteArray file = hexFile(hexgen::patternData(512));
    w->txt_Filename->setText(m_run.writeHex(file));
    MessageRecorder recorder;
    // Has to be set up before the click that starts the run, because that click does not return
    // until the run is over.
    WhenTrue([&] { return device->lineCount() >= 3; },
             [&] {
                 // The button is disabled during a run, so this click has no effect; the queued
                 // calls below go round that.
                 w->CMD_Flash_OK->click();
                 w->Cmd_Openfile->click(); // would block in the file dialog if it ran
                 // Past the disabled buttons, as a queued or programmatic
                 // call reaches them: only the procedures' own guards hold.
                 QMetaObject::invokeMethod(w.get(), "CMD_Flash_OK_Click", Qt::QueuedConnection);
                 QMetaObject::invokeMethod(w.get(), "Cmd_Openfile_Click", Qt::QueuedConnection);
             });
    w->CMD_Flash_OK->click();

    QCOMPARE(recorder.prompts(), QStringList{kComplete});
    // The last line is not waited for by the run; let the device take it in.
    QVERIFY(device->waitForLines(size_t(lineCount(ExpectedWire(file))), 5000));
    // A second run would have sent a second start command, and its lines would show in the
    // received bytes too.
    QCOMPARE(device->startCommands(), size_t(1));
    QCOMPARE(QByteArray::fromStdString(device->received()), ExpectedWire(file));
}

void FlashRunTest::fileNameNotUtf8_data()
{
    QTest::addColumn<bool>("relative");
    QTest::newRow("by its whole path") << false;
    QTest::newRow("by its name, in its folder") << true;
}

void FlashRunTest::fileNameNotUtf8()
{
    // `hexvane FILE` with a name that is no valid UTF-8: the box holds it as
    // the system gave it, and Update opens that very file.
    QFETCH(bool, relative);
    AttachedDevice device;
    QVERIFY(device.started());
    const QByteArray file = hexFile(hexgen::patternData(64));
    const QByteArray name = QFile::encodeName(m_run.files->path()) + "/bad\xff" "name.hex";
    {
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, file.constData(), size_t(file.size())), ssize_t(file.size()));
        ::close(fd);
    }
    // QTemporaryDir cannot remove a name that is no valid UTF-8.
    const QString folder = QDir::currentPath();
    const auto restore = qScopeGuard([&] {
        ::unlink(name.constData());
        QDir::setCurrent(folder);
    });
    const QByteArray given = relative ? QByteArray("bad\xff"
                                                   "name.hex")
                                      : name;
    if (relative)
        QVERIFY(QDir::setCurrent(m_run.files->path()));
    auto w = m_run.makeWindow();
    w->OpenFileFromCommandLine(DecodeNativePath(given));
    QCOMPARE(EncodeNativePath(w->txt_Filename->text()), given);
    MessageRecorder recorder;
    w->CMD_Flash_OK->click();
    QCOMPARE(recorder.prompts(), QStringList{kComplete});
    QVERIFY(device->waitForLines(size_t(lineCount(ExpectedWire(file))), 5000));
    QCOMPARE(QByteArray::fromStdString(device->received()), ExpectedWire(file));
}

void FlashRunTest::runLocksWhatItUses_data()
{
    // Both endings are tried, since each has its own path back to the unlocked window.
    QTest::addColumn<bool>("complete");
    QTest::newRow("completed run") << true;
    QTest::newRow("timed out run") << false;
}

void FlashRunTest::runLocksWhatItUses()
{
    QFETCH(bool, complete);
    vboot::Options options;
    options.writeTimeMs = 5;
    if (!complete)
        options.silentFromLine = 4;
    AttachedDevice device(options);
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    // A hidden line edit does not take the focus, which the typing below needs.
    w->show();
    const QByteArray file = hexFile(hexgen::patternData(512));
    const QString path = m_run.writeHex(file);
    w->txt_Filename->setText(path);
    MessageRecorder recorder;
    // A failed check inside the action leaves only the action, not the test. The flag is set on
    // its last line, so it stays false if the action did not run or stopped early.
    bool checked = false;
    WhenTrue([&] { return device->lineCount() >= 3; },
             [&] {
                 // The file being sent, and the commands that would start
                 // another, are shown as out of reach; Cancel and Exit are not.
                 QVERIFY(w->txt_Filename->isReadOnly());
                 QVERIFY(!w->CMD_Flash_OK->isEnabled());
                 QVERIFY(!w->Cmd_Openfile->isEnabled());
                 QVERIFY(w->CMD_Flash_Cancel->isEnabled());
                 QVERIFY(w->BtnExit->isEnabled());
                 w->txt_Filename->setFocus();
                 QTest::keyClicks(w->txt_Filename, QStringLiteral("x"));
                 QTest::keyClick(w->txt_Filename, Qt::Key_Backspace);
                 QCOMPARE(w->txt_Filename->text(), path);
                 checked = true;
             });
    w->CMD_Flash_OK->click();

    QVERIFY(checked);
    QCOMPARE(recorder.prompts().size(), 1);
    // One comparison for both rows: the timeout text has to be there exactly when the run was not
    // meant to complete.
    QCOMPARE(recorder.prompts().constFirst().startsWith(QStringLiteral("Timeout!")), !complete);
    verifyReset(*w, path);
}

void FlashRunTest::exitDuringRunStopsAtOnce_data()
{
    QTest::addColumn<bool>("closeBox");
    QTest::newRow("Exit") << false;
    QTest::newRow("close box") << true;
}

void FlashRunTest::exitDuringRunStopsAtOnce()
{
    QFETCH(bool, closeBox);
    // Silent from the second line: the run sits in a 2 s wait when asked to stop.
    vboot::Options options;
    options.silentFromLine = 2;
    AttachedDevice device(options);
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(hexFile(hexgen::patternData(512)));
    w->txt_Filename->setText(path);
    MessageRecorder recorder;
    // With two lines at the device and the second left unanswered, the run is inside its wait when
    // it is told to stop.
    WhenTrue([&] { return device->lineCount() >= 2; },
             [&] {
                 if (closeBox)
                     w->close();
                 else
                     w->BtnExit->click();
             });
    w->CMD_Flash_OK->click();

    // Had the run waited for its deadline, the timeout message would show.
    QVERIFY(recorder.messages.empty());
    QVERIFY(!w->Flashing());
    QVERIFY(!w->isVisible());
    QVERIFY(!w->MSComm1.PortOpen());
    // No further line goes out after the request to stop.
    QCOMPARE(device->lineCount(), size_t(2));
}

void FlashRunTest::emptyFileNameDoesNothing()
{
    // There is a working device, so a run started by mistake would show in the bytes it received.
    AttachedDevice device;
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    MessageRecorder recorder;
    w->CMD_Flash_OK->click();
    QVERIFY(recorder.messages.empty());
    QVERIFY(!w->MSComm1.PortOpen());
    QCOMPARE(device->received(), std::string());
}

void FlashRunTest::fileWithProblemsAsksFirst_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("No: nothing sent") << false;
    QTest::newRow("Yes: sent as it stands") << true;
}

void FlashRunTest::fileWithProblemsAsksFirst()
{
    // 64 bytes make four data records, then come the end record and an empty piece after the last
    // LF: six pieces, each of the first five with its CR still on.
    QFETCH(bool, yes);
    // A merge left in the file: three marker lines, the first on line 3.
    const QList<QByteArray> records = hexFile(hexgen::patternData(64)).split('\n');
    QByteArray file = records[0] + '\n' + records[1] + '\n' + "<<<<<<< HEAD\r\n" + records[2] +
                      '\n' + "=======\r\n" + records[3] + '\n' + ">>>>>>> fw-2\r\n";
    // Adds the end record, index 4, and stops before the empty piece at index 5.
    for (qsizetype i = 4; i < records.size() - 1; ++i)
        file += records[i] + '\n';

    AttachedDevice device;
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(file);
    w->txt_Filename->setText(path);
    // Taken before the click, so that the "No" row can tell that the caption was left alone.
    const QString caption = w->windowTitle();
    MessageRecorder recorder;
    recorder.answerYes = yes;
    w->CMD_Flash_OK->click();

    QCOMPARE(recorder.questions.size(), size_t(1));
    const QString question = recorder.questions[0].prompt;
    QVERIFY2(question.contains(path) && question.contains(QStringLiteral("line 3")) &&
                 question.contains(QStringLiteral("2 more problems")),
             qPrintable(question));
    QCOMPARE(recorder.questions[0].buttons, MsgButtons::YesNo);
    if (!yes) {
        // The window as it was: no port opened, nothing sent.
        QVERIFY(recorder.messages.empty());
        QVERIFY(!w->MSComm1.PortOpen());
        QCOMPARE(device->received(), std::string());
        QCOMPARE(w->windowTitle(), caption);
        QVERIFY(w->CMD_Flash_OK->isEnabled() && w->CmbCommSelect->isEnabled());
        return;
    }
    // The device refuses the marker line; the run ends as the device makes it.
    QCOMPARE(recorder.prompts(), QStringList{kTimeout});
    QVERIFY(device->waitForLines(3, 5000));
    // Index 2 is the third line: the marker was sent as it stands, not skipped or corrected.
    QCOMPARE(QByteArray::fromStdString(device->lines()[2]), QByteArray("<<<<<<< HEAD"));
}

// A port with a [Reset] entry gets it on Update; the window asks nothing
// and shows nothing else for it.
void FlashRunTest::savedEntryOfThePort_data()
{
    QTest::addColumn<QByteArray>("conf");
    QTest::addColumn<QByteArray>("before"); // what precedes the start command; empty: refused
    QTest::addColumn<QString>("message");
    QTest::newRow("enter text") << QByteArray("\n[Reset]\nCOM1.enter=BOOT\\r\nCOM2=dtr\n")
                                << QByteArray("BOOT\r") << kComplete;
    QTest::newRow("reset on a pty")
        << QByteArray("\n[Reset]\nCOM1=rts\n") << QByteArray() << QStringLiteral("cannot set RTS");
}

void FlashRunTest::savedEntryOfThePort()
{
    QFETCH(QByteArray, conf);
    QFETCH(QByteArray, before);
    QFETCH(QString, message);
    AttachedDevice device;
    QVERIFY(device.started());
    {
        QFile f(m_run.config->confFile());
        QVERIFY(f.open(QIODevice::Append));
        f.write(conf);
    }
    const QByteArray file = hexFile(hexgen::patternData(64, 2));
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(file);
    w->txt_Filename->setText(path);
    MessageRecorder recorder;
    w->CMD_Flash_OK->click();
    QCOMPARE(recorder.messages.size(), size_t(1));
    QVERIFY2(recorder.prompts().first().contains(message),
             qPrintable(recorder.prompts().join('\n')));
    QVERIFY(recorder.questions.empty());
    if (before.isEmpty()) {
        // Refused as the port opened, as a port that cannot be opened is.
        QCOMPARE(device->received(), std::string());
        QVERIFY(w->CMD_Flash_OK->isEnabled());
        return;
    }
    QVERIFY(device->waitForLines(size_t(lineCount(ExpectedWire(file))) + 1, 5000));
    QCOMPARE(QByteArray::fromStdString(device->received()), before + ExpectedWire(file));
    verifyReset(*w, path);
}

// The tests use real widgets, so this needs the main function with a QApplication, not the one
// without a GUI.
QTEST_MAIN(FlashRunTest)
#include "tst_flashrun.moc"
