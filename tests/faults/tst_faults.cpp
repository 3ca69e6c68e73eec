// The fault matrix: what the user sees, what the device got, and what is left
// open, when the device, the file, the settings or the user misbehave. Each run
// is the window against the virtual bootloader over a real pseudo-terminal.
//
// Cases covered exactly elsewhere, not repeated here:
//   device silent from the first line   tst_flashrun silentDeviceTimesOutAfterReset
//   hang-up mid-run, no spin, new run
//     once the device is back           tst_flashrun hangUpMidRunTimesOutWithoutSpinning
//   device lost, port closed, no spin   tst_mscomm lostDeviceClosesThePortWithoutSpinning
//   last line never acknowledged        tst_flashrun crlfFileCompletesWithoutWaitingForLastAck
//   file missing, a folder, unreadable  tst_flashrun fileThatCannotBeOpened
//   empty file                          tst_flashrun emptyFileSendsOnlyStartCommand
//   no line end on the last line,
//     mixed CR LF / LF / CR             tst_flashrun everyLineEndDeliversEveryLine
//   port missing or in use at Update    tst_flashrun portThatCannotBeOpened
//   Com_Port unparseable, negative,
//     huge, empty; PortSpeed garbage    tst_selectors startUpRestores
//   store: read-only folder, obstacles  tst_savedsettings unwritableStoreKeepsOldContents,
//                                         storeThatCannotBeWritten
//   Update and Open File during a wait  tst_flashrun updateDuringRunIsIgnored
//   Cancel during the start pause       tst_flashrun cancelDuringStartPauseSendsNoLine
//   Exit, close box during a wait       tst_flashrun exitDuringRunStopsAtOnce
//
// The matrix below:
//   device
//     silent from a middle line, ACK at 2.1 s,
//       bad record (ACK withheld)       deviceStopsAnswering
//     ACK at 1.9 s                      ackJustInsideDeadline
//     junk flood                        junkFloodStillCompletes, cancelDuringWait ("junk")
//     two ACKs for one line             doubleAckStillDeliversEveryLine
//   file
//     named pipe, device node           fileThatIsNotRegular
//     binary with NUL bytes             binaryFileIsSentAsIs
//     25 MB                             largeFileCountsPast32BitBound
//     truncated, rewritten, grown,
//       replaced, removed mid-run       fileChangedDuringRun
//   settings
//     config file not valid INI         brokenConfigFile
//     config cannot be written          unwritableConfig
//   user
//     Update twice quickly              updateTwiceQuickly
//     Cancel during a wait              cancelDuringWait
//     Exit, close box during the pause  exitDuringStartPause

#include "hexgen.h"
#include "settings/savedsettings.h"
#include "windowsupport.h"
#include "virtualbootloader.h"
#include "window/frmflash.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const QString kComplete = QStringLiteral("Flash Complete.");
const QString kTimeout =
    QStringLiteral("Timeout!, Writing PIC  Please check the cable and try again");
const QByteArray kEndRecord(":00000001FF\r\n");

QByteArray hexFile(const std::vector<uint8_t> &data, int perRecord = 16)
{
    return QByteArray::fromStdString(
        hexgen::makeIntelHex(data, 0, perRecord, hexgen::LineEnd::CrLf, true));
}

// The lines of a file as the host sends them, without their terminators.
QList<QByteArray> fileLines(const QByteArray &file)
{
    QList<QByteArray> lines = ExpectedWire(file).mid(2).split('\r');
    lines.removeLast(); // after the last CR
    return lines;
}

QList<QByteArray> deviceLines(const vboot::VirtualBootloader &device)
{
    QList<QByteArray> lines;
    for (const std::string &line : device.lines())
        lines << QByteArray::fromStdString(line);
    return lines;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// On the clock of the device's timings (CLOCK_MONOTONIC, as steady_clock is
// on Linux).
int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A file by identity, so it is still recognised once renamed or removed.
struct FileId
{
    dev_t dev = 0;
    ino_t ino = 0;
};

FileId idOf(const QString &path)
{
    struct stat st = {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        qFatal("cannot stat %s", qPrintable(path));
    return {st.st_dev, st.st_ino};
}

// How many descriptors of this process lead to the file.
int openHandles(FileId id)
{
    int count = 0;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        qFatal("no /proc/self/fd");
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const QByteArray fd = QByteArray("/proc/self/fd/") + entry->d_name;
        struct stat st = {};
        if (::stat(fd.constData(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino)
            ++count;
    }
    ::closedir(dir);
    return count;
}

// The window once a run has ended: nothing of the run left on show, and every
// control usable again.
void verifyIdle(frmFlash &w, const QString &file)
{
    QVERIFY(!w.Flashing());
    QCOMPARE(w.ProgressBar1->value(), 0);
    QCOMPARE(w.Label2->text(), QString());
    QCOMPARE(w.windowTitle(), QStringLiteral("Hexvane - ") + file);
    QCOMPARE(w.Text1->toPlainText(), QString());
    for (QWidget *control :
         {static_cast<QWidget *>(w.CmbCommSelect), static_cast<QWidget *>(w.CMBPortSpeed),
          static_cast<QWidget *>(w.CMD_Flash_OK), static_cast<QWidget *>(w.CMD_Flash_Cancel),
          static_cast<QWidget *>(w.Cmd_Openfile), static_cast<QWidget *>(w.BtnExit),
          static_cast<QWidget *>(w.txt_Filename)})
        QVERIFY2(control->isEnabled(), control->metaObject()->className());
    QVERIFY(!w.txt_Filename->isReadOnly());
}

// As the user picking an entry from the drop-down list.
void pick(QComboBox *combo, const QString &text)
{
    const int index = combo->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

// A click as the window system delivers it: queued, handled when the event
// loop next runs, so a second one can wait behind the first.
void postClick(QWidget *button)
{
    const QPointF pos = QRectF(button->rect()).center();
    const QPointF global = button->mapToGlobal(pos);
    QCoreApplication::postEvent(button,
                                new QMouseEvent(QEvent::MouseButtonPress, pos, global,
                                                Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(button,
                                new QMouseEvent(QEvent::MouseButtonRelease, pos, global,
                                                Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
}

// Writes to regular files fail with EFBIG for the life of the object, root or
// not, as on a full disk; reads still work.
class NoFileGrowth
{
public:
    NoFileGrowth()
    {
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = m_previous;
        none.rlim_cur = 0;
        m_active = ::setrlimit(RLIMIT_FSIZE, &none) == 0;
    }
    ~NoFileGrowth()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }
    bool active() const { return m_active; }

private:
    rlimit m_previous{};
    void (*m_previousHandler)(int) = nullptr;
    bool m_active = false;
};

// Sets the file system's immutable flag on a folder for the life of the
// object: nothing can be created, renamed or removed in it, even by root.
class ImmutableFolder
{
public:
    explicit ImmutableFolder(const QString &path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY))
    {
        int flags = 0;
        if (m_fd >= 0 && ::ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
            m_flags = flags;
            flags |= FS_IMMUTABLE_FL;
            m_active = ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    ~ImmutableFolder()
    {
        if (m_active)
            ::ioctl(m_fd, FS_IOC_SETFLAGS, &m_flags);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool active() const { return m_active; }

private:
    int m_fd;
    int m_flags = 0;
    bool m_active = false;
};

} // namespace

class FaultMatrixTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void deviceStopsAnswering_data();
    void deviceStopsAnswering();
    void ackJustInsideDeadline();
    void junkFloodStillCompletes();
    void doubleAckStillDeliversEveryLine_data();
    void doubleAckStillDeliversEveryLine();

    void fileThatIsNotRegular_data();
    void fileThatIsNotRegular();
    void binaryFileIsSentAsIs();
    void largeFileCountsPast32BitBound();
    void fileChangedDuringRun_data();
    void fileChangedDuringRun();

    void brokenConfigFile_data();
    void brokenConfigFile();
    void unwritableConfig_data();
    void unwritableConfig();

    void updateTwiceQuickly();
    void cancelDuringWait_data();
    void cancelDuringWait();
    void exitDuringStartPause_data();
    void exitDuringStartPause();

private:
    WindowRunFixture m_run;
};

void FaultMatrixTest::init()
{
    m_run.setUp();
}

void FaultMatrixTest::cleanup()
{
    m_run.tearDown();
}

// ---- device ----------------------------------------------------------------

void FaultMatrixTest::deviceStopsAnswering_data()
{
    QTest::addColumn<int>("silentFromLine");
    QTest::addColumn<int>("ackDelayMs");
    QTest::addColumn<int>("badLine"); // 1-based; 0 for none
    QTest::addColumn<int>("linesSent");
    QTest::newRow("silent from a middle line") << 4 << 0 << 0 << 4;
    QTest::newRow("ACK at 2.1 s") << 0 << 2100 << 0 << 1;
    QTest::newRow("bad record, ACK withheld") << 0 << 0 << 3 << 3;
}

void FaultMatrixTest::deviceStopsAnswering()
{
    QFETCH(int, silentFromLine);
    QFETCH(int, ackDelayMs);
    QFETCH(int, badLine);
    QFETCH(int, linesSent);

    const std::vector<uint8_t> data = hexgen::patternData(96, 5);
    QByteArray file = hexFile(data); // six data records and the end record
    if (badLine > 0) {
        QList<QByteArray> lines = file.split('\n');
        QByteArray &bad = lines[badLine - 1];
        bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0'; // checksum digit
        file = lines.join('\n');
    }
    const QList<QByteArray> lines = fileLines(file);

    vboot::Options options;
    options.silentFromLine = silentFromLine;
    options.ackDelayMs = ackDelayMs;
    AttachedDevice device(options);
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(file);
    const FileId id = idOf(path);
    w->txt_Filename->setText(path);

    MessageRecorder recorder;
    recorder.answerYes = true; // not a valid hex file, sent as it stands
    int64_t messageAt = 0;
    bool idleBehindMessage = false;
    recorder.onShow = [&](const MessageBoxRequest &) {
        messageAt = monotonicNs();
        idleBehindMessage = w->ProgressBar1->value() == 0 && w->Label2->text().isEmpty() &&
                            w->CmbCommSelect->isEnabled() && w->CMBPortSpeed->isEnabled();
    };
    w->CMD_Flash_OK->click();

    QCOMPARE(recorder.prompts(), QStringList{kTimeout});
    QCOMPARE(recorder.messages[0].title, QStringLiteral("Timeout"));
    QCOMPARE(recorder.messages[0].icon, MsgIcon::Critical);
    QVERIFY(idleBehindMessage);
    // Exactly the lines up to the one left unanswered, each once.
    QCOMPARE(deviceLines(*device), lines.mid(0, linesSent));
    QCOMPARE(device->startCommands(), size_t(1));
    QCOMPARE(device->badRecords(), size_t(badLine > 0 ? 1 : 0));
    // The host gave the last line its full two seconds.
    // (The device counts the line a moment after the host's clock starts.)
    const int64_t waited = messageAt - device->timings().back().completeNs;
    QVERIFY2(waited >= 1'995'000'000LL, qPrintable(QString::number(waited / 1e6) + " ms"));
    verifyIdle(*w, path);
    QVERIFY(w->MSComm1.PortOpen());
    QCOMPARE(openHandles(id), 0);

    if (badLine > 0)
        return; // the file itself is at fault
    // A late ACK, if one comes, belongs to no run.
    if (ackDelayMs > 0)
        QVERIFY(device->waitForAcks(1, 5000));
    // The device answers again: the next run starts from the first line.
    device->setOptions(vboot::Options{});
    recorder.messages.clear();
    w->CMD_Flash_OK->click();
    QCOMPARE(recorder.prompts(), QStringList{kComplete});
    QVERIFY(device->waitForLines(size_t(linesSent + lines.size()), 5000));
    QCOMPARE(deviceLines(*device), lines.mid(0, linesSent) + lines);
    QVERIFY(device->image() == ImageOf(data));
}

void FaultMatrixTest::ackJustInsideDeadline()
{
    // Three lines; the last is not waited for, so two waits of 1.9 s each:
    // more than one deadline in all, so each line must get its own.
    const std::vector<uint8_t> data = hexgen::patternData(32, 9);
    const QByteArray file = hexFile(data);
    const QList<QByteArray> lines = fileLines(file);
    QCOMPARE(lines.size(), 3);

    vboot::Options options;
    options.ackDelayMs = 1900;
    AttachedDevice device(options);
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(file);
    const FileId id = idOf(path);
    w->txt_Filename->setText(path);
    MessageRecorder recorder;
    w->CMD_Flash_OK->click();

    QCOMPARE(recorder.prompts(), QStringList{kComplete});
    QCOMPARE(recorder.messages[0].icon, MsgIcon::Information);
    QVERIFY(device->waitForLines(size_t(lines.size()), 5000));
    QCOMPARE(deviceLines(*device), lines);
    QVERIFY(device->image() == ImageOf(data));
    // Each next line went only after the late ACK.
    const std::vector<vboot::LineTiming> t = device->timings();
    for (int i = 0; i + 1 < lines.size(); ++i) {
        QVERIFY(t[size_t(i)].ackWrittenNs - t[size_t(i)].completeNs >= 1'900'000'000LL);
        QVERIFY(t[size_t(i) + 1].firstByteNs > t[size_t(i)].ackWrittenNs);
    }
    verifyIdle(*w, path);
    QVERIFY(w->MSComm1.PortOpen());
    QCOMPARE(openHandles(id), 0);
}

void FaultMatrixTest::junkFloodStillCompletes()
{
    const std::vector<uint8_t> data = hexgen::patternData(2048, 11);
    const QByteArray file = hexFile(data);
    vboot::Options options;
    options.junk = true;
    options.writeTimeMs = 2; // junk keeps coming while each line is written
    AttachedDevice device(options);
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(file);
    const FileId id = idOf(path);
    w->txt_Filename->setText(path);
    int characters = 0;
    connect(&w->MSComm1, &MSComm::OnComm, this, [&] { ++characters; });
    MessageRecorder recorder;
    w->CMD_Flash_OK->click();

    QCOMPARE(recorder.prompts(), QStringList{kComplete});
    const QList<QByteArray> lines = fileLines(file);
    QVERIFY(device->waitForLines(size_t(lines.size()), 5000));
    QCOMPARE(deviceLines(*device), lines);
    QCOMPARE(device->badRecords(), size_t(0));
    QVERIFY(device->image() == ImageOf(data));
    // The flood did reach the host: far more than the three replies per line.
    QVERIFY2(characters > 10 * lines.size(), qPrintable(QString::number(characters)));
    verifyIdle(*w, path);
    QVERIFY(w->MSComm1.PortOpen());
    QCOMPARE(openHandles(id), 0);
}

void FaultMatrixTest::doubleAckStillDeliversEveryLine_data()
{
    QTest::addColumn<int>("baud");
    // Unpaced, both ACKs arrive in one read; paced, the second follows one
    // character time after the first.
    QTest::newRow("unpaced") << 0;
    QTest::newRow("115200 baud") << 115200;
    QTest::newRow("9600 baud") << 9600;
}

void FaultMatrixTest::doubleAckStillDeliversEveryLine()
{
    QFETCH(int, baud);
    const std::vector<uint8_t> data = hexgen::patternData(baud == 9600 ? 256 : 1024, 13);
    const QByteArray file = hexFile(data);
    const QList<QByteArray> lines = fileLines(file);
    if (baud > 0) // host and device at one speed, as on a real line
        TestConfigDir::save(QStringLiteral("PortSpeed"), QStringLiteral("%1,n,8,1").arg(baud));
    vboot::Options options;
    options.extraAcks = 1;
    options.baud = baud;
    AttachedDevice device(options);
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(file);
    w->txt_Filename->setText(path);
    MessageRecorder recorder;
    w->CMD_Flash_OK->click();

    QCOMPARE(recorder.prompts(), QStringList{kComplete});
    QVERIFY(device->waitForLines(size_t(lines.size()), 5000));
    QCOMPARE(deviceLines(*device), lines);
    QCOMPARE(QByteArray::fromStdString(device->received()), ExpectedWire(file));
    // A spare ACK can arrive after the next line went out and then counts as
    // that line's: the host may run one line ahead of a device that answers
    // twice. XON and XOFF carry no meaning for the run, so nothing tells the
    // two ACKs apart; what is promised is that every line still arrives once,
    // in order, and the image is whole.
    QVERIFY(device->image() == ImageOf(data));
    verifyIdle(*w, path);
}

// ---- file ------------------------------------------------------------------

void FaultMatrixTest::fileThatIsNotRegular_data()
{
    QTest::addColumn<QString>("kind");
    // Opened for reading, either would block or never end.
    QTest::newRow("named pipe") << QStringLiteral("fifo");
    QTest::newRow("device node") << QStringLiteral("device");
}

void FaultMatrixTest::fileThatIsNotRegular()
{
    QFETCH(QString, kind);
    QString path = QStringLiteral("/dev/zero");
    if (kind == QLatin1String("fifo")) {
        path = m_run.files->filePath(QStringLiteral("pipe.hex"));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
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
    QCOMPARE(device->received(), std::string());
    QVERIFY(!w->MSComm1.PortOpen());
    if (kind == QLatin1String("fifo"))
        QCOMPARE(openHandles(idOf(path)), 0); // refused before opening: no wait for a writer
    QCOMPARE(w->windowTitle(), QStringLiteral("Hexvane"));
    QVERIFY(w->CmbCommSelect->isEnabled());
    QVERIFY(!w->Flashing());
}

void FaultMatrixTest::binaryFileIsSentAsIs()
{
    // Sent anyway after the check's question, the host does not judge
    // records; the device refuses the first line, and the user is told as
    // for any unanswered line.
    const char firstLine[] = "\0\0\x7f\xff:10\0\x80\x01garbage\0";
    const QByteArray first(firstLine, sizeof firstLine - 1);
    QByteArray file = first + "\r\n" + QByteArray("\xfe\0\0\x13\x11", 5) + "\n";
    file += QByteArray(3000, '\0') + "\r";
    AttachedDevice device;
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(file);
    const FileId id = idOf(path);
    w->txt_Filename->setText(path);
    MessageRecorder recorder;
    recorder.answerYes = true; // not a valid hex file, sent as it stands
    w->CMD_Flash_OK->click();

    QCOMPARE(recorder.prompts(), QStringList{kTimeout});
    // Every byte of the line went, NULs included, and nothing after it.
    QCOMPARE(QByteArray::fromStdString(device->received()), QByteArray("\x02R") + first + "\r");
    QCOMPARE(device->badRecords(), size_t(1));
    verifyIdle(*w, path);
    QCOMPARE(openHandles(id), 0);
}

void FaultMatrixTest::largeFileCountsPast32BitBound()
{
    // Past 21 474 836 bytes, sent * 100 no longer fits 32 bits. The image is
    // kept small by writing the same 64 KiB again and again, different data
    // each time; only the last copy keeps its end record.
    QByteArray file;
    std::vector<uint8_t> last;
    for (uint32_t seed = 1; file.size() < 25'000'000; ++seed) {
        last = hexgen::patternData(64 * 1024, seed);
        file += QByteArray::fromStdString(hexgen::makeIntelHex(last, 0, 255)).chopped(13);
    }
    file += kEndRecord;
    QVERIFY(file.size() > 21'474'836 + 3'000'000);
    const QList<QByteArray> lines = fileLines(file);

    AttachedDevice device;
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(file, QStringLiteral("large.hex"));
    const FileId id = idOf(path);
    w->txt_Filename->setText(path);

    const QString prefix = QStringLiteral("Hexvane -  ") + path + QStringLiteral(" - ");
    QList<int> percents;
    bool barInStep = true;
    int lastBar = 0;
    connect(w.get(), &QWidget::windowTitleChanged, this, [&](const QString &caption) {
        if (!caption.startsWith(prefix))
            return;
        const int percent = caption.mid(prefix.size()).chopped(1).toInt();
        percents << percent;
        const int bar = w->ProgressBar1->value();
        // The two figures may differ by one, never more; neither goes back.
        barInStep = barInStep && (bar == percent || bar == percent + 1) && bar >= lastBar &&
                    w->Label2->text() == QString::number(percent) + QStringLiteral("% Done");
        lastBar = bar;
    });
    MessageRecorder recorder;
    recorder.answerYes = true; // not a valid hex file, sent as it stands
    QElapsedTimer clock;
    clock.start();
    w->CMD_Flash_OK->click();
    qInfo("25 MB run: %lld ms, %d lines", qint64(clock.elapsed()), int(lines.size()));

    QCOMPARE(recorder.prompts(), QStringList{kComplete});
    // Every whole percentage once, in order.
    QList<int> expected;
    for (int p = 0; p < 100; ++p)
        expected << p;
    QCOMPARE(percents, expected);
    QVERIFY(barInStep);
    QVERIFY(device->waitForLines(size_t(lines.size()), 10000));
    QVERIFY(deviceLines(*device) == lines);
    QCOMPARE(device->badRecords(), size_t(0));
    QVERIFY(device->image() == ImageOf(last));
    verifyIdle(*w, path);
    QCOMPARE(openHandles(id), 0);
}

void FaultMatrixTest::fileChangedDuringRun_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("dataBytes");
    // Large: several of the reader's 64 KiB chunks, so some are read after
    // the change. Small: read whole at the start, as most PIC images are.
    const std::pair<const char *, QString> changes[] = {
        {"cut short", QStringLiteral("truncate")},
        {"rewritten in place, same length", QStringLiteral("rewrite")},
        {"appended to", QStringLiteral("append")},
        {"replaced by another file", QStringLiteral("replace")},
        {"removed", QStringLiteral("remove")},
    };
    for (const auto &[size, dataBytes] : {std::pair{"large", 96 * 1024}, {"small", 2 * 1024}}) {
        for (const auto &[what, change] : changes)
            QTest::addRow("%s, %s", size, what) << change << dataBytes;
    }
}

void FaultMatrixTest::fileChangedDuringRun()
{
    QFETCH(QString, change);
    QFETCH(int, dataBytes);
    const QByteArray file = hexFile(hexgen::patternData(size_t(dataBytes), 17));
    const QByteArray other = hexFile(hexgen::patternData(size_t(dataBytes), 18));
    QCOMPARE(other.size(), file.size());
    const bool large = file.size() > 3 * 64 * 1024;
    const QList<QByteArray> lines = fileLines(file);

    AttachedDevice device;
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(file);
    const FileId id = idOf(path);
    w->txt_Filename->setText(path);
    MessageRecorder recorder;
    bool changed = false;
    WhenTrue([&] { return device->lineCount() >= 5; },
             [&] {
                 if (change == QLatin1String("truncate")) {
                     changed = QFile::resize(path, large ? 100'000 : file.size() / 2);
                 } else if (change == QLatin1String("rewrite")) {
                     changed = WriteFile(path, other);
                 } else if (change == QLatin1String("append")) {
                     QFile f(path);
                     changed = f.open(QIODevice::Append) && f.write(kEndRecord) > 0;
                 } else if (change == QLatin1String("replace")) {
                     const QString temp = m_run.files->filePath(QStringLiteral("new.hex"));
                     changed = WriteFile(temp, other) &&
                               ::rename(QFile::encodeName(temp).constData(),
                                        QFile::encodeName(path).constData()) == 0;
                 } else {
                     changed = QFile::remove(path);
                 }
             });
    w->CMD_Flash_OK->click();

    QVERIFY(changed);
    QCOMPARE(recorder.messages.size(), size_t(1));
    QVERIFY2(recorder.messages[0].prompt != kComplete, "a changed file was reported complete");
    QVERIFY2(recorder.messages[0].prompt.contains(QStringLiteral("changed")) &&
                 recorder.messages[0].prompt.contains(path),
             qPrintable(recorder.messages[0].prompt));
    QCOMPARE(recorder.messages[0].icon, MsgIcon::Critical);
    // What went is the start of the file as it was, in whole lines: nothing of
    // the new contents, no line cut in two.
    const QList<QByteArray> got = deviceLines(*device);
    // A small file was read whole before the change: all of it may go, but
    // it is still no completed flash.
    QVERIFY(got.size() >= 5 && (large ? got.size() < lines.size() : got.size() <= lines.size()));
    QVERIFY(got == lines.mid(0, got.size()));
    QCOMPARE(device->badRecords(), size_t(0));
    verifyIdle(*w, path);
    QVERIFY(!w->MSComm1.PortOpen());
    QCOMPARE(openHandles(id), 0);
}

// ---- settings --------------------------------------------------------------

void FaultMatrixTest::brokenConfigFile_data()
{
    QTest::addColumn<QByteArray>("contents"); // @DEV@ stands for the device's path
    QTest::addColumn<QString>("portText");
    QTest::addColumn<QString>("speedText");
    QTest::addColumn<bool>("portOpens");

    QByteArray binary;
    for (int i = 0; i < 600; ++i)
        binary += char((i * 37 + 11) & 0xff);
    QTest::newRow("binary garbage") << binary << "COM8"
                                    << "600bps" << false;
    QTest::newRow("half a group header")
        << QByteArray("[AutoSave\nCom_Port=1\nPortSpeed=9600,n,8,1\n") << "COM8"
        << "600bps" << false;
    QTest::newRow("lines without '='")
        << QByteArray("[AutoSaveSettings]\nCom_Port 1\nPortSpeed 9600,n,8,1\n") << "COM8"
        << "600bps" << false;
    const char nuls[] = "[AutoSaveSettings]\nCom_Port=1\0\nPortSpeed=9600,n\0,8,1\n";
    QTest::newRow("NUL bytes in the values") << QByteArray(nuls, sizeof nuls - 1) << "COM8"
                                             << "600bps" << false;
    QTest::newRow("quote left open")
        << QByteArray("[AutoSaveSettings]\nPortSpeed=\"9600,n,8,1\nCom_Port=1\n") << "COM8"
        << "600bps" << false;
    // What can be read is still used, and the port still works.
    QTest::newRow("good groups, then half a header")
        << QByteArray("[Ports]\nCOM1=@DEV@\n[AutoSaveSettings]\nCom_Port=1\n"
                      "PortSpeed=9600,n,8,1\n[Extra\nkey=value\n")
        << "COM1"
        << "9600bps" << true;
}

void FaultMatrixTest::brokenConfigFile()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, portText);
    QFETCH(QString, speedText);
    QFETCH(bool, portOpens);
    // Not attached through the store: the store may not take the entry.
    vboot::VirtualBootloader device;
    QVERIFY(device.start());
    contents.replace("@DEV@", QByteArray::fromStdString(device.devicePath()));
    QVERIFY(WriteFile(m_run.config->confFile(), contents));

    MessageRecorder recorder;
    frmFlash w;
    QCOMPARE(w.CmbCommSelect->currentText(), portText);
    QCOMPARE(w.CMBPortSpeed->currentText(), speedText);
    QVERIFY(recorder.messages.empty());

    // A choice still applies to the port for this session...
    pick(w.CMBPortSpeed, QStringLiteral("19200bps"));
    QCOMPARE(w.MSComm1.Settings(), QStringLiteral("19200,n,8,1"));
    QCOMPARE(w.MSComm1.PortOpen(), portOpens);
    // The port the store could not give a device: the second line says so.
    const QString message =
        kPortInUseMessage +
        QStringLiteral("\n%1: not present: no device recorded for it in [Ports]").arg(portText);
    QCOMPARE(recorder.prompts(), portOpens ? QStringList() : QStringList{message});
    // ...but the file, which the store cannot fully read, is left as it was.
    QCOMPARE(readAll(m_run.config->confFile()), contents);
    QCOMPARE(QDir(m_run.config->path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("Vantrel.conf")});
}

void FaultMatrixTest::unwritableConfig_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("portWorks");
    QTest::newRow("read-only folder") << QStringLiteral("read-only") << true << true;
    QTest::newRow("folder read-only to root too") << QStringLiteral("immutable") << true << true;
    // The port's lock file cannot be written either: the port will not open.
    QTest::newRow("writes fail, as on a full disk") << QStringLiteral("full") << true << false;
    QTest::newRow("Vantrel.conf is a folder") << QStringLiteral("folder") << false << false;
}

void FaultMatrixTest::unwritableConfig()
{
    QFETCH(QString, obstacle);
    QFETCH(bool, readable);
    QFETCH(bool, portWorks);
    if (obstacle == QLatin1String("read-only") && ::geteuid() == 0)
        QSKIP("root writes into read-only folders; the row after this one blocks root");
    AttachedDevice device(1);
    QVERIFY(device.started());
    const QString conf = m_run.config->confFile();
    const QByteArray before = readAll(conf);

    std::unique_ptr<ImmutableFolder> immutable;
    if (obstacle == QLatin1String("read-only")) {
        QVERIFY(QFile::setPermissions(conf, QFileDevice::ReadOwner));
        QVERIFY(QFile::setPermissions(m_run.config->path(),
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    } else if (obstacle == QLatin1String("immutable")) {
        immutable = std::make_unique<ImmutableFolder>(m_run.config->path());
        if (!immutable->active())
            QSKIP("this file system, or this user, cannot make a folder immutable");
    } else if (obstacle == QLatin1String("folder")) {
        QVERIFY(QFile::remove(conf));
        QVERIFY(QDir(m_run.config->path()).mkdir(QStringLiteral("Vantrel.conf")));
    }

    MessageRecorder recorder;
    {
        frmFlash w;
        QCOMPARE(w.CmbCommSelect->currentText(),
                 readable ? QStringLiteral("COM1") : QStringLiteral("COM8"));
        QCOMPARE(w.CMBPortSpeed->currentText(),
                 readable ? QStringLiteral("115200bps") : QStringLiteral("600bps"));

        // The choice applies to the port for this session either way.
        bool limited = false;
        {
            // Only around the choice: test output to a file would fail too.
            std::unique_ptr<NoFileGrowth> noGrowth;
            if (obstacle == QLatin1String("full"))
                noGrowth = std::make_unique<NoFileGrowth>();
            limited = noGrowth && noGrowth->active();
            pick(w.CMBPortSpeed, QStringLiteral("19200bps"));
        }
        QCOMPARE(limited, obstacle == QLatin1String("full"));
        QCOMPARE(w.MSComm1.Settings(), QStringLiteral("19200,n,8,1"));
        QCOMPARE(w.MSComm1.PortOpen(), portWorks);
        // Without a lock file QSerialPort will not open it; with the file
        // unreadable no device is known for the port.
        const QString cause =
            obstacle == QLatin1String("full")
                ? QStringLiteral("COM1 (%1): cannot be opened: its lock file cannot be written")
                      .arg(QString::fromStdString(device->devicePath()))
                : QStringLiteral("COM8: not present: no device recorded for it in [Ports]");
        QCOMPARE(recorder.prompts(),
                 portWorks ? QStringList()
                           : QStringList{kPortInUseMessage + QLatin1Char('\n') + cause});
        if (portWorks) {
            pick(w.CmbCommSelect, QStringLiteral("COM1"));
            QVERIFY(recorder.messages.empty());
            QVERIFY(w.MSComm1.PortOpen());
        }
        if (readable) {
            // Not kept, and nothing of the file lost. (In this process the
            // store may still report the choice: QSettings keeps a change it
            // could not write, see the report. Hence the bytes.)
            QCOMPARE(readAll(conf), before);
        } else {
            QVERIFY(QFileInfo(conf).isDir());
        }
        w.BtnExit->click();
    }
    immutable.reset();
    QFile::setPermissions(m_run.config->path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Nothing was left behind in the folder: no temporary or lock file.
    QCOMPARE(QDir(m_run.config->path())
                 .entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("Vantrel.conf")});
}

// ---- user ------------------------------------------------------------------

void FaultMatrixTest::updateTwiceQuickly()
{
    AttachedDevice device;
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QByteArray file = hexFile(hexgen::patternData(512, 19));
    const QString path = m_run.writeHex(file);
    w->txt_Filename->setText(path);
    QSignalSpy clicks(w->CMD_Flash_OK, &QPushButton::clicked);
    MessageRecorder recorder;
    // Both clicks queued before the first is handled; the second reaches the
    // window while the first run is in its start pause.
    postClick(w->CMD_Flash_OK);
    postClick(w->CMD_Flash_OK);
    QTRY_COMPARE(recorder.messages.size(), size_t(1));
    QCoreApplication::processEvents();

    // The second click finds Update disabled by the run it started.
    QCOMPARE(clicks.count(), 1);
    QCOMPARE(recorder.prompts(), QStringList{kComplete});
    QVERIFY(device->waitForLines(size_t(fileLines(file).size()), 5000));
    QCOMPARE(device->startCommands(), size_t(1));
    QCOMPARE(QByteArray::fromStdString(device->received()), ExpectedWire(file));
    verifyIdle(*w, path);
}

void FaultMatrixTest::cancelDuringWait_data()
{
    QTest::addColumn<bool>("junk");
    QTest::newRow("quiet device") << false;
    QTest::newRow("junk flood") << true;
}

void FaultMatrixTest::cancelDuringWait()
{
    QFETCH(bool, junk);
    vboot::Options options;
    options.ackDelayMs = 300; // the click lands while the run waits for an ACK
    options.junk = junk;
    AttachedDevice device(options);
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QByteArray file = hexFile(hexgen::patternData(512, 23));
    const QList<QByteArray> lines = fileLines(file);
    const QString path = m_run.writeHex(file);
    const FileId id = idOf(path);
    w->txt_Filename->setText(path);
    MessageRecorder recorder;
    QString shownAtClick;
    bool disabledAtClick = false;
    // Clicked once the line box has moved on from line 2: it is set at the
    // window's next frame, which comes well within the device's delay.
    WhenTrue(
        [&] {
            return device->lineCount() >= 3 &&
                   w->Text1->toPlainText() != QString::fromLatin1(lines[1]);
        },
        [&] {
            shownAtClick = w->Text1->toPlainText();
            disabledAtClick = !w->CmbCommSelect->isEnabled() && !w->CMBPortSpeed->isEnabled();
            w->CMD_Flash_Cancel->click();
        });
    w->CMD_Flash_OK->click();

    QVERIFY(recorder.messages.empty());
    QVERIFY(disabledAtClick);
    // The line on show when Cancel was clicked was the last one sent, not
    // one after it nor an empty box.
    QCOMPARE(shownAtClick, QString::fromLatin1(lines[2]));
    QCOMPARE(deviceLines(*device), lines.mid(0, 3));
    verifyIdle(*w, path);
    QVERIFY(w->MSComm1.PortOpen());
    QCOMPARE(openHandles(id), 0);

    // Cancel is for one run only.
    device->setOptions(vboot::Options{});
    w->CMD_Flash_OK->click();
    QCOMPARE(recorder.prompts(), QStringList{kComplete});
    QVERIFY(device->waitForLines(size_t(3 + lines.size()), 5000));
    QCOMPARE(deviceLines(*device), lines.mid(0, 3) + lines);
}

void FaultMatrixTest::exitDuringStartPause_data()
{
    QTest::addColumn<bool>("closeBox");
    QTest::newRow("Exit") << false;
    QTest::newRow("close box") << true;
}

void FaultMatrixTest::exitDuringStartPause()
{
    QFETCH(bool, closeBox);
    AttachedDevice device;
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(hexFile(hexgen::patternData(512, 29)));
    const FileId id = idOf(path);
    w->txt_Filename->setText(path);
    MessageRecorder recorder;
    bool inPause = false;
    WhenTrue([&] { return device->startCommands() >= 1; },
             [&] {
                 inPause = w->Flashing() && device->lineCount() == 0;
                 if (closeBox)
                     w->close();
                 else
                     w->BtnExit->click();
             });
    w->CMD_Flash_OK->click();

    QVERIFY(inPause);
    QVERIFY(recorder.messages.empty());
    QVERIFY(!w->Flashing());
    QVERIFY(!w->isVisible());
    QVERIFY(!w->MSComm1.PortOpen());
    QCOMPARE(openHandles(id), 0);
    QCOMPARE(device->lineCount(), size_t(0));
    QCOMPARE(QByteArray::fromStdString(device->received()), QByteArray("\x02R"));
}

QTEST_MAIN(FaultMatrixTest)
#include "tst_faults.moc"
