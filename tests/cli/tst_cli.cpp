// The command line as a user runs it: the real `hexvane` executable as a
// child process with no display, against virtual bootloaders on real
// pseudo-terminals.

#include "hexgen.h"
#include "settings/savedsettings.h"
#include "testsupport.h"
#include "virtualbootloader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A generous bound on any one command; the runs here take a few seconds.
constexpr int kRunBound = 60000;

// A path that is expected not to exist. Tests use it directly as a port and, through
// setPortsEntry, as the device behind a COM number, so that opening fails with the system's own
// reason.
const QString kAbsentDevice = QStringLiteral("/dev/hexvane-test-absent");

// Builds Intel HEX text from address 0 with 16 data bytes to a record. 160 bytes give ten data
// records and the end record, 11 lines. With CR LF a full data line is 45 bytes (colon, 42 hex
// digits, two for the line end) and the end record 13, so 4000 bytes make 250 * 45 + 13 = 11263
// bytes of file. The counts in the tests below rest on these sizes.
QByteArray hexFile(const std::vector<uint8_t> &data, hexgen::LineEnd end = hexgen::LineEnd::CrLf,
                   bool lastLineEnd = true)
{
    return QByteArray::fromStdString(hexgen::makeIntelHex(data, 0, 16, end, lastLineEnd));
}

// The file's lines as the run sends them, without their terminators.
QList<QByteArray> wireLines(const QByteArray &file)
{
    // The first two bytes are the start command and are cut off. Each line on the wire ends in CR,
    // so splitting ":A\r:B\r" gives ":A", ":B" and an empty piece, which the next statement drops.
    // A blank line in the file stays in the list as an empty entry.
    QList<QByteArray> lines = ExpectedWire(file).mid(2).split('\r');
    lines.removeLast(); // after the last CR
    return lines;
}

// The start command and the first n lines, as the device should get them.
QByteArray wirePrefix(const QByteArray &file, qsizetype n)
{
    // R is not a hex digit, so the \x escape ends after 02 and the literal is exactly the two
    // bytes of the command; the explicit length keeps it at two.
    QByteArray wire("\x02R", 2);
    // With n = 0 the result is the start command alone, and an n beyond the last line gives the
    // whole file. Lines go out with a bare CR whatever line end the file uses.
    for (const QByteArray &line : wireLines(file).mid(0, n))
        wire += line + '\r';
    return wire;
}

// Bytes of the file up to and including the terminator of line n (CR LF, CR
// or LF), as the run counts them sent.
qint64 bytesThroughLine(const QByteArray &file, qsizetype n)
{
    // The count is of line ends seen so far. For "A\r\nB\r\n" and n = 1, i stops at the CR, steps
    // on to the LF, and 3 is returned; for n = 2 the answer is 6.
    qsizetype ends = 0;
    for (qsizetype i = 0; i < file.size(); ++i) {
        // Stepping over the CR of a CR LF pair makes the pair count as one line end, and puts i on
        // its last byte, so that i + 1 below takes in both. A lone CR or a lone LF counts by
        // itself.
        if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n')
            ++i;
        if ((file[i] == '\r' || file[i] == '\n') && ++ends == n)
            return i + 1;
    }
    // Reached when the last line has no terminator, and also for n of 0 or less, since the count
    // starts at 1 on the first line end. The exitCodes rows with -1 get the full size this way,
    // and their patterns do not use it.
    return file.size();
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened and an empty file look the same to the caller. Comparisons of
    // the settings before and after a run therefore treat "no file" and "empty file" as equal.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// This is the path the child opens, that settledReceived opens later, and that messages name. It
// holds characters such as '/', so a caller that puts it into a pattern escapes it first.
QString ptyOf(AttachedDevice &device)
{
    return QString::fromStdString(device->devicePath());
}

// What the child is given: no window system at all, and the test's own
// settings folder.
QProcessEnvironment childEnvironment(const QString &configDir)
{
    // The child starts from the test's own environment, so things like the search path still hold.
    // QT_QPA_PLATFORM goes as well as the two display variables, so that a platform plugin chosen
    // for the test run does not reach the child.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    // This is the variable Qt looks to for the settings folder, so the child reads the
    // configuration the test prepared and not the one of the user who runs the tests.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir);
    // Only the devices a test makes: the machine's own ports stay untouched.
    env.insert(QStringLiteral("HEXVANE_DEVICE_LIST"), QString());
    return env;
}

// What one run of the command left behind. A default-constructed one stands for a child that did
// not start: finished is false and the code is -1, so the usual check "finished and code ==
// expected" fails on it.
struct CliResult
{
    bool finished = false; // on its own, within the bound, and not by a signal
    int code = -1;
    QByteArray out, err;
    // Taken from the caller's clock, which is started just before the child is.
    qint64 ms = 0;
    QString describe() const
    {
        // The code is put in first and the two outputs together in a second call. The two-argument
        // form replaces both places in one pass, so a "%3" that happens to be in the child's
        // stdout is not replaced by its stderr.
        return QStringLiteral("exit %1\nstdout:\n%2\nstderr:\n%3")
            .arg(code)
            .arg(QString::fromLocal8Bit(out), QString::fromLocal8Bit(err));
    }
};

// Waits for a started child and gathers its result. Call it while QProcess still counts the child
// as running: waitForFinished returns false for a process it already knows to be finished, and the
// result would then read as not finished.
CliResult collect(QProcess &p, const QElapsedTimer &clock)
{
    CliResult r;
    r.finished = p.waitForFinished(kRunBound) && p.exitStatus() == QProcess::NormalExit;
    // Read before the kill below, so that a run which exceeds the bound shows the bound and not
    // the time it took to end it.
    r.ms = clock.elapsed();
    // A child past the bound is killed, so that it lets go of its port and QProcess can be
    // destroyed or started again. Whether the run finished was settled above, so the kill cannot
    // turn it into a good one; its output so far is still read for the failure message.
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
    }
    r.code = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Every line of out as a JSON object; false (and why) for one that is not.
bool parseJsonLines(const QByteArray &out, QList<QJsonObject> *objects, QString *why)
{
    // The list is emptied first, so the caller may reuse it. When false is returned it can still
    // hold the objects that came before the bad line.
    objects->clear();
    // Output that ends in a line end leaves an empty last piece; anything else there means the
    // last line was cut short. Empty output also passes, with no objects, so true alone does not
    // say that there were events.
    QList<QByteArray> lines = out.split('\n');
    if (lines.isEmpty() || !lines.last().isEmpty()) {
        *why = QStringLiteral("the output does not end with a line end");
        return false;
    }
    lines.removeLast();
    for (const QByteArray &line : lines) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        // Each line has to be a complete object by itself. A blank line between events, an array,
        // or an object spread over several lines is refused, and the offending line goes into the
        // reason.
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            *why = QStringLiteral("not a JSON object: ") + QString::fromUtf8(line);
            return false;
        }
        objects->push_back(doc.object());
    }
    return true;
}

// The closing CR makes it a whole line to the device, and it is no hex record, so it cannot be
// mistaken for part of a file.
const QByteArray kMarker = QByteArrayLiteral("HEXVANE-TEST-MARKER\r");

// Everything the device received while the child ran. Once the child is
// gone, a marker line goes to the device through the same pseudo-terminal:
// whatever the child wrote is in before the marker is, and a line cut short
// would run into it.
bool settledReceived(vboot::VirtualBootloader &device, QByteArray *received)
{
    // The port is opened a second time here, so whoever held it must have let go: the child has
    // ended, or the test has closed its own holder. A device that hung up cannot be asked this
    // way. The marker stays in what the device has recorded, so a second call for the same device
    // would return the first marker as if the child had sent it.
    QSerialPort port(QString::fromStdString(device.devicePath()));
    if (!port.open(QIODevice::ReadWrite) || port.write(kMarker) != kMarker.size() ||
        !port.waitForBytesWritten(5000))
        return false;
    const bool seen = QTest::qWaitFor(
        [&] { return QByteArray::fromStdString(device.received()).endsWith(kMarker); }, 10000);
    // Closed before the outcome is looked at, so the port is free on both ways out. The caller's
    // buffer is written only on success.
    port.close();
    if (!seen)
        return false;
    *received = QByteArray::fromStdString(device.received());
    received->chop(kMarker.size());
    return true;
}

// Placeholders of the tables: {file}, {pty} and friends.
QString filled(QString text, const QMap<QString, QString> &values, bool forRegex)
{
    // The keys are replaced one after another over the whole text, in the map's order. With
    // forRegex a value is escaped as it goes in, so "/dev/pts/5" matches only itself, while the
    // pattern around it keeps its meaning. Text that holds no placeholder comes back as it was.
    for (auto it = values.begin(); it != values.end(); ++it)
        text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'),
                     forRegex ? QRegularExpression::escape(it.value()) : it.value());
    return text;
}

// The form for command-line arguments: values go in as they are, since escaping would change the
// paths the child is given.
QStringList filled(QStringList list, const QMap<QString, QString> &values)
{
    for (QString &s : list)
        s = filled(s, values, false);
    return list;
}

bool matchesWhole(const QByteArray &text, const QString &pattern)
{
    // The pattern must cover the text from its first to its last character, final line end
    // included. As '.' also matches a line end here, patterns that mean "the rest of this line"
    // write [^\n]+ instead. An invalid pattern counts as no match.
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern),
                                QRegularExpression::DotMatchesEverythingOption);
    return re.isValid() && re.match(QString::fromLocal8Bit(text)).hasMatch();
}

// The file as git leaves it after a merge conflict from line 3 on: the same
// record on both sides, so the three marker lines are the only faults.
QByteArray conflictFile(const QByteArray &file)
{
    // Splitting at LF leaves the CR on each piece, which is why the inserted lines carry their own
    // CR. The file must have CR LF line ends and at least three lines.
    QList<QByteArray> lines = file.split('\n');
    const QByteArray third = lines[2];
    lines.insert(2, "<<<<<<< HEAD\r");
    lines.insert(4, "=======\r");
    lines.insert(5, third);
    lines.insert(6, ">>>>>>> feature\r");
    return lines.join('\n');
}

// The checksum a record needs (the record without its terminator).
quint8 recordChecksum(const QByteArray &record)
{
    // The middle part drops the colon and the two checksum digits. For ":0100000011EE" the bytes
    // 01 00 00 00 11 add up to 0x12, and 0x100 - 0x12 = 0xEE. A sum of 0 gives 0x100, which the
    // cast turns back into 0.
    quint8 sum = 0;
    for (char c : QByteArray::fromHex(record.mid(1, record.size() - 3)))
        sum = quint8(sum + quint8(c));
    return quint8(0x100 - sum);
}

QByteArray withChecksum(QByteArray record, quint8 checksum)
{
    // Overwrites the last two characters, so the record must come without its terminator. The
    // padding keeps two digits: 5 is written as "05".
    return record.replace(record.size() - 2, 2,
                          QByteArray::number(checksum, 16).rightJustified(2, '0').toUpper());
}

// The process's name as the system keeps it (at most 15 characters).
QString processName()
{
    // The ports command names the holder of a busy device by this name, so the expectation is
    // shortened the same way. A name of 15 characters or fewer stays as it is.
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName().left(15);
}

// Virtual bootloaders attached as COM1 to COM<count>, each with the options
// made for its number.
struct Boards
{
    // Numbers run from 1 and indexes from 0: COM3 is devices[2] and ports[2]. The options callback
    // gets the COM number, not the index.
    Boards(int count, const std::function<vboot::Options(int)> &options)
    {
        for (int n = 1; n <= count; ++n) {
            devices.push_back(std::make_unique<AttachedDevice>(options(n), n));
            ports << QStringLiteral("COM%1").arg(n);
        }
    }
    bool started() const
    {
        // Check this before using the boards; it holds only if each one of them started.
        return std::all_of(devices.begin(), devices.end(),
                           [](const auto &d) { return d->started(); });
    }
    size_t size() const { return devices.size(); }
    // Gives the owning pointer, so two dereferences lead to the device: *devices[i] is the
    // AttachedDevice and **devices[i] the VirtualBootloader it attaches.
    std::unique_ptr<AttachedDevice> &operator[](size_t i) { return devices[i]; }
    auto begin() { return devices.begin(); }
    auto end() { return devices.end(); }

    // Held by pointer so that a device keeps its address while the vector grows. The entry at an
    // index belongs to the port name at the same index.
    std::vector<std::unique_ptr<AttachedDevice>> devices;
    QStringList ports;
};

} // namespace

// Qt Test calls each private slot as a test, once for every row its _data function adds, with init
// before and cleanup after each row. Rows therefore share no settings, files or devices. The usual
// course of a test is to attach a device, write a file through m_run, run the child to its end,
// check its exit code, stdout and stderr, and then check what the device received.
class CliTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void flashCompletes_data();
    void flashCompletes();
    void exitCodes_data();
    void exitCodes();
    void speedsAndPorts_data();
    void speedsAndPorts();
    void timeoutNamesTheSpeed_data();
    void timeoutNamesTheSpeed();
    void quietPrintsNothing();
    void jsonEvents();
    void interruptStopsAtOnce_data();
    void interruptStopsAtOnce();
    void fileChangedMidRun();
    void fileEditedInPlaceMidRun();
    void sparesOnAnUnpacedLinkAreTold();
    void closedOutputDoesNotCutTheFlash();
    void receiptCheckedBeforeAnythingIsSent();
    void receiptLostAfterDelivery();
    void progressOnATerminal_data();
    void progressOnATerminal();
    void severalBoards_data();
    void severalBoards();
    void firstFailingBoardInOrder_data();
    void firstFailingBoardInOrder();
    void checkNamesThePlantedFault_data();
    void checkNamesThePlantedFault();
    void checkPassesValidFiles_data();
    void checkPassesValidFiles();
    void checkRefuses_data();
    void checkRefuses();
    void portsTellsWhatOpens();
    void helpAndVersion_data();
    void helpAndVersion();
    void jsonAlwaysEndsPerBoard_data();
    void jsonAlwaysEndsPerBoard();
    void settingsNeverWritten();
    void oneDeviceUnderTwoNames();
    void barePortName_data();
    void barePortName();
    void waitSeesPortsChange_data();
    void waitSeesPortsChange();
    void fileNameNotUtf8();

private:
    // Does not wait for the start. A caller that needs the process id, or that goes on to collect,
    // calls waitForStarted first.
    void startCli(QProcess &p, const QStringList &args);
    CliResult runCli(const QStringList &args);
    // This helper and the next one check with QVERIFY, which returns from the helper only. A
    // failure marks the running test as failed, but the test goes on after the call.
    void setPortsEntry(int number, const QString &device);
    // Lets the child number the machine's own serial devices once, so that
    // from then on the settings file only changes if a command writes it.
    void numberMachinePorts();

    // Holds the settings folder and the working folder of the current row. Both are replaced for
    // the next row, so paths taken from it must not outlive the test.
    RunFixture m_run;
};

void CliTest::init()
{
    m_run.setUp();
}

// Qt Test calls this after a failed row too, so a failure leaves nothing behind for the next one.
void CliTest::cleanup()
{
    m_run.tearDown();
}

// Everything is set before the start, as later changes would not reach the child. Its stdin is the
// null device, so it cannot sit waiting for input. Its working folder is the test's file folder,
// so relative names such as "new/" or "gone/r.json" in the arguments resolve there.
void CliTest::startCli(QProcess &p, const QStringList &args)
{
    p.setProcessEnvironment(childEnvironment(m_run.config->path()));
    p.setStandardInputFile(QProcess::nullDevice());
    p.setWorkingDirectory(m_run.files->path());
    p.start(QStringLiteral(HEXVANE_EXECUTABLE), args);
}

// Runs a command to its end and blocks meanwhile. Tests that must act during the run, to send a
// signal or change a file, use startCli and collect themselves.
CliResult CliTest::runCli(const QStringList &args)
{
    QProcess p;
    QElapsedTimer clock;
    clock.start();
    startCli(p, args);
    if (!p.waitForStarted())
        return {};
    return collect(p, clock);
}

// Makes COM<number> stand for the given path in the settings the child reads. The path need not
// exist, which is how tests get a numbered port that cannot be opened.
void CliTest::setPortsEntry(int number, const QString &device)
{
    QVERIFY(SavedSettings::Write(QStringLiteral("Vantrel"), QStringLiteral("Ports"),
                                 QStringLiteral("COM%1").arg(number), device));
}

void CliTest::numberMachinePorts()
{
    // Callers run this after writing their own entries and before they take the copy of the
    // settings that they compare with afterwards.
    const CliResult r = runCli({QStringLiteral("ports")});
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
}

// --- flash ---------------------------------------------------------------

void CliTest::flashCompletes_data()
{
    // The rows with CR LF, LF and CR hold the same records and differ only in their line ends,
    // which must make no difference on the wire. 2000 bytes are 125 data records, so with the end
    // record 126 lines go out.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("sent"); // the lines that go out; empty: all of file
    const int size = 2000;
    const std::vector<uint8_t> data = hexgen::patternData(size, 5);
    QTest::newRow("crlf") << hexFile(data) << size << QByteArray();
    QTest::newRow("lf") << hexFile(data, hexgen::LineEnd::Lf) << size << QByteArray();
    QTest::newRow("lone cr") << hexFile(data, hexgen::LineEnd::Cr) << size << QByteArray();
    QTest::newRow("crlf, no end on the last line")
        << hexFile(data, hexgen::LineEnd::CrLf, false) << size << QByteArray();
    // A device that restarts on the end record would never answer the blank line.
    QTest::newRow("tool chain: a blank line after the end record")
        << hexFile(data) + "\r\n" << size << hexFile(data);
}

void CliTest::flashCompletes()
{
    QFETCH(QByteArray, file);
    QFETCH(int, size);
    QFETCH(QByteArray, sent);
    // An empty cell means that the whole file goes out. Only the row with a blank line after the
    // end record expects less than the file holds.
    if (sent.isEmpty())
        sent = file;
    // Without arguments the device is COM1 and answers every line. It has to be there before the
    // child starts, since the child looks COM1 up in the settings.
    AttachedDevice device;
    QVERIFY(device.started());
    const QString path = m_run.writeHex(file);

    const CliResult r = runCli({"flash", "-p", "COM1", "-s", "115200", path});
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    // The time varies from run to run, so it is matched as digits. The line count is of lines
    // sent, so the blank line after the end record is not in it.
    const QString summary =
        QStringLiteral("Flash complete: fw\\.hex to COM1 \\(%1\\) at 115200 bps, %2 lines in "
                       "\\d+\\.\\d s\n")
            .arg(QRegularExpression::escape(ptyOf(device)))
            .arg(wireLines(sent).size());
    QVERIFY2(matchesWhole(r.out, summary), r.out.constData());
    // Not a terminal: nothing redrawn, nothing at all.
    QCOMPARE(r.err, QByteArray());

    QByteArray received;
    // Both views of the device are checked: the raw bytes against the file, and the memory image
    // it built from them against the original data. The pattern's size and seed must be those the
    // data function used.
    QVERIFY(settledReceived(*device, &received));
    QCOMPARE(received, ExpectedWire(sent));
    QCOMPARE(device->startCommands(), size_t(1));
    QVERIFY(device->image() == ImageOf(hexgen::patternData(size_t(size), 5)));
}

// The expected exit codes are 1 for a device that stops answering, 2 for a usage error, 3 for a
// missing or empty file, 4 for a port that cannot be opened and 5 for a file with problems. Apart
// from code 1, no row lets a single byte reach the device.
void CliTest::exitCodes_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("fileKind"); // good, conflict, missing, empty
    // The line from which the device stops answering; with 0 it is not told to fall silent at any
    // line.
    QTest::addColumn<int>("silentFrom");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("stderrPattern"); // the whole of stderr
    QTest::addColumn<int>("linesReceived");     // -1: not even the start command

    const QStringList com1 = {"flash", "-p", "COM1", "-s", "115200"};
    // The patterns in this table are regular expressions, hence the escaped parentheses. The
    // placeholders in braces are filled in by the test, since the paths are known only then.
    const QString usage = QStringLiteral("hexvane: usage: %1 \\(see hexvane --help\\)\n");

    QTest::newRow("silent device")
        << com1 + QStringList{"{file}"} << "good" << 5 << 1
        << "hexvane: COM1 \\({pty}\\): the device stopped answering at line 5 "
           "\\({sent} of {length} bytes sent\\) at 115200 bps\n"
        << 5;
    QTest::newRow("missing file") << com1 + QStringList{"{file}"} << "missing" << 0 << 3
                                  << "hexvane: {file}: [^\n]+\n"
                                  << -1;
    // Nothing to send: told before the port is opened, and --force changes nothing.
    QTest::newRow("empty file") << com1 + QStringList{"{file}"} << "empty" << 0 << 3
                                << "hexvane: {file}: the file is empty; nothing was sent\n"
                                << -1;
    QTest::newRow("empty file, --force")
        << com1 + QStringList{"--force", "{file}"} << "empty" << 0 << 3
        << "hexvane: {file}: the file is empty; nothing was sent\n"
        << -1;
    QTest::newRow("absent COM number") << QStringList{"flash", "-p", "COM5", "{file}"} << "good"
                                       << 0 << 4 << "hexvane: COM5 \\({absent}\\): [^\n]+\n"
                                       << -1;
    // A port given by its path is named by that path alone; a COM number is followed by its path
    // in parentheses. The reason after it is the system's text, so any text on that line will do.
    QTest::newRow("absent device path") << QStringList{"flash", "-p", kAbsentDevice, "{file}"}
                                        << "good" << 0 << 4 << "hexvane: {absent}: [^\n]+\n"
                                        << -1;
    QTest::newRow("unknown speed") << QStringList{"flash", "-s", "12345", "{file}"} << "good" << 0
                                   << 2 << usage.arg("unknown speed '12345'") << -1;
    QTest::newRow("speed that is no number")
        << QStringList{"flash", "--speed=fast", "{file}"} << "good" << 0 << 2
        << usage.arg("unknown speed 'fast'") << -1;
    QTest::newRow("unknown option") << QStringList{"flash", "--frobnicate", "{file}"} << "good" << 0
                                    << 2 << usage.arg("unknown option '--frobnicate'") << -1;
    // Not taken for --speed, with 9600 as its value.
    QTest::newRow("a long option's near miss")
        << QStringList{"flash", "--speedy", "9600", "{file}"} << "good" << 0 << 2
        << usage.arg("unknown option '--speedy'") << -1;
    QTest::newRow("no file") << QStringList{"flash", "-p", "COM1"} << "good" << 0 << 2
                             << usage.arg("no file to flash") << -1;
    QTest::newRow("two files") << QStringList{"flash", "{file}", "{file}"} << "good" << 0 << 2
                               << usage.arg("flash takes one file") << -1;
    // Its arguments hold --json, so the test expects the usage error on stdout as an event too,
    // besides the line on stderr.
    QTest::newRow("-q with --json") << QStringList{"flash", "-q", "--json", "{file}"} << "good" << 0
                                    << 2 << usage.arg("-q and --json do not go together") << -1;
    QTest::newRow("-p with no port") << QStringList{"flash", "{file}", "-p"} << "good" << 0 << 2
                                     << usage.arg("-p needs a port") << -1;
    QTest::newRow("COM9") << QStringList{"flash", "-p", "COM9", "{file}"} << "good" << 0 << 2
                          << usage.arg("'COM9' is not a port: COM1 to COM8, or a device path")
                          << -1;
    QTest::newRow("COM0") << QStringList{"flash", "-p", "COM0", "{file}"} << "good" << 0 << 2
                          << usage.arg("'COM0' is not a port: COM1 to COM8, or a device path")
                          << -1;
    QTest::newRow("the same port twice")
        << QStringList{"flash", "-p", "COM1,COM1", "{file}"} << "good" << 0 << 2
        << usage.arg("COM1 is given twice") << -1;
    QTest::newRow("file with problems")
        << com1 + QStringList{"{file}"} << "conflict" << 0 << 5
        << "hexvane: {file}: 3 problems; nothing was sent \\(--force sends it anyway\\)\n"
           "  line 3: not a record[^\n]*\n"
           "  line 5: not a record[^\n]*\n"
           "  line 7: not a record[^\n]*\n"
        << -1;
    // The device refuses the marker line, as a bootloader would.
    QTest::newRow("file with problems, --force")
        << com1 + QStringList{"--force", "{file}"} << "conflict" << 0 << 1
        << "hexvane: {file}: 3 problems; sent anyway \\(--force\\)\n"
           "hexvane: COM1 \\({pty}\\): the device stopped answering at line 3 "
           "\\({sent} of {length} bytes sent\\) at 115200 bps\n"
        << 3;
}

void CliTest::exitCodes()
{
    QFETCH(QStringList, args);
    QFETCH(QString, fileKind);
    QFETCH(int, silentFrom);
    QFETCH(int, code);
    QFETCH(QString, stderrPattern);
    QFETCH(int, linesReceived);

    vboot::Options options;
    options.silentFromLine = silentFrom;
    AttachedDevice device(options);
    QVERIFY(device.started());
    // Done for every row, though only the COM5 row uses it. It has to come before the copy of the
    // settings below.
    setPortsEntry(5, kAbsentDevice);

    QByteArray file = hexFile(hexgen::patternData(1000, 9));
    if (fileKind == QLatin1String("conflict"))
        file = conflictFile(file);
    if (fileKind == QLatin1String("empty"))
        file.clear();
    // Nothing is written under this name, so the file is missing. The other kinds are written to
    // disk, an empty one included.
    const QString path = fileKind == QLatin1String("missing") ? m_run.files->filePath("gone.hex")
                                                              : m_run.writeHex(file);
    const QMap<QString, QString> values{
        {"file", path},
        {"pty", ptyOf(device)},
        {"absent", kAbsentDevice},
        {"sent", QString::number(bytesThroughLine(file, linesReceived))},
        {"length", QString::number(file.size())},
    };

    numberMachinePorts();
    // Taken right before the run and compared after it: neither a failed nor a refused command may
    // change the saved settings.
    const QByteArray config = readAll(m_run.config->confFile());

    const CliResult r = runCli(filled(args, values));
    QVERIFY2(r.finished, qPrintable(r.describe()));
    QVERIFY2(r.code == code, qPrintable(r.describe()));
    QCOMPARE(readAll(m_run.config->confFile()), config);
    QVERIFY2(matchesWhole(r.err, filled(stderrPattern, values, true)), r.err.constData());
    if (args.contains(QStringLiteral("--json"))) {
        // --json is given: the usage error is its one end event.
        QList<QJsonObject> events;
        QString why;
        QVERIFY2(parseJsonLines(r.out, &events, &why), qPrintable(why));
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].value("outcome").toString(), QStringLiteral("usage-error"));
        QCOMPARE(events[0].value("exit_code").toInt(), code);
    } else {
        QCOMPARE(r.out, QByteArray());
    }

    QByteArray received;
    QVERIFY(settledReceived(*device, &received));
    // An empty result shows that not even the start command went out. Otherwise the device must
    // hold exactly the start command and that many whole lines; in the conflict row the third of
    // them is the marker line itself.
    if (linesReceived < 0) {
        QCOMPARE(received, QByteArray());
    } else {
        QCOMPARE(received, wirePrefix(file, linesReceived));
        QCOMPARE(device->startCommands(), size_t(1));
    }
}

void CliTest::speedsAndPorts_data()
{
    QTest::addColumn<QStringList>("args");
    // The saved port is the bare number, as in "2". In the rows where a port or speed is given as
    // well as saved, the two differ, so a run that took the saved one by mistake would fail or
    // print another speed.
    QTest::addColumn<QString>("savedPort");  // empty: none saved
    QTest::addColumn<QString>("savedSpeed"); // empty: none saved
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("baud");

    // The label as the summary shows it, with {pty} filled in at run time. For a port given as a
    // path the label is the path alone, and "com1" is still shown as COM1.
    const QString com1 = QStringLiteral("COM1 ({pty})");
    QTest::newRow("-s 115200") << QStringList{"-p", "COM1", "-s", "115200"} << "2"
                               << "19200,n,8,1" << com1 << 115200;
    QTest::newRow("-s 115200bps") << QStringList{"-p", "COM1", "-s", "115200bps"} << "2"
                                  << "19200,n,8,1" << com1 << 115200;
    QTest::newRow("--speed=9600") << QStringList{"-p", "COM1", "--speed=9600"} << ""
                                  << "115200,n,8,1" << com1 << 9600;
    QTest::newRow("--port=COM1 --speed 57600")
        << QStringList{"--port=COM1", "--speed", "57600"} << ""
        << "" << com1 << 57600;
    QTest::newRow("-p com1, lower case") << QStringList{"-p", "com1", "-s", "1200"} << "2"
                                         << "" << com1 << 1200;
    QTest::newRow("-p device path") << QStringList{"-p", "{pty}", "-s", "38400"} << "1"
                                    << "1200,n,8,1" << QStringLiteral("{pty}") << 38400;
    QTest::newRow("saved port and speed") << QStringList{} << "1"
                                          << "2400,n,8,1" << com1 << 2400;
    // With no speed given and none saved the run uses 600.
    QTest::newRow("saved port, no saved speed: 600") << QStringList{} << "1"
                                                     << "" << com1 << 600;
    QTest::newRow("saved port, speed given") << QStringList{"-s", "19200bps"} << "1"
                                             << "4800,n,8,1" << com1 << 19200;
    QTest::newRow("port given, saved speed") << QStringList{"-p", "COM1"} << "3"
                                             << "4800,n,8,1" << com1 << 4800;
}

void CliTest::speedsAndPorts()
{
    QFETCH(QStringList, args);
    QFETCH(QString, savedPort);
    QFETCH(QString, savedSpeed);
    QFETCH(QString, label);
    QFETCH(int, baud);

    AttachedDevice device;
    QVERIFY(device.started());
    // The saved choices exactly as the row has them, and nothing else.
    QByteArray conf = "[AutoSaveSettings]\n";
    if (!savedPort.isEmpty())
        conf += "Com_Port=" + savedPort.toUtf8() + '\n';
    // The value holds commas, and Qt's INI reader would take an unquoted one for a list. The
    // quotes keep "2400,n,8,1" one string.
    if (!savedSpeed.isEmpty())
        conf += "PortSpeed=\"" + savedSpeed.toUtf8() + "\"\n";
    // The settings file is written whole here, so COM1's entry has to be among its lines or the
    // child would not find the device.
    conf += "\n[Ports]\nCOM1=" + ptyOf(device).toUtf8() + '\n';
    QVERIFY(WriteFile(m_run.config->confFile(), conf));
    numberMachinePorts();
    const QByteArray before = readAll(m_run.config->confFile());

    const QByteArray file = hexFile(hexgen::patternData(700, 2));
    const QString path = m_run.writeHex(file);
    const QMap<QString, QString> values{{"pty", ptyOf(device)}};
    const CliResult r = runCli(QStringList{"flash"} + filled(args, values) + QStringList{path});
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    // The label is filled with plain values and then escaped once as a whole, which also covers
    // its parentheses. Filling it with escaped values first would escape the path twice, and it
    // would no longer match.
    const QString summary = QStringLiteral("Flash complete: fw\\.hex to %1 at %2 bps, %3 lines in "
                                           "\\d+\\.\\d s\n")
                                .arg(QRegularExpression::escape(filled(label, values, false)))
                                .arg(baud)
                                .arg(wireLines(file).size());
    QVERIFY2(matchesWhole(r.out, summary), qPrintable(r.describe()));

    QByteArray received;
    QVERIFY(settledReceived(*device, &received));
    QCOMPARE(received, ExpectedWire(file));
    // The command line reads the saved choices and never writes them.
    QCOMPARE(readAll(m_run.config->confFile()), before);
}

void CliTest::timeoutNamesTheSpeed_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("savedSpeed"); // empty: none saved
    QTest::addColumn<QString>("speed");      // as the cause names it
    QTest::newRow("given") << QStringList{"-s", "9600"} << "19200,n,8,1"
                           << "at 9600 bps";
    QTest::newRow("saved") << QStringList{} << "19200,n,8,1"
                           << "at 19200 bps, the saved speed";
    QTest::newRow("none given or saved") << QStringList{} << ""
                                         << "at 600 bps, the default speed (none given or saved)";
}

// A device that never answers: the likeliest cause is a wrong speed, so the
// error says which speed was used and where it came from.
void CliTest::timeoutNamesTheSpeed()
{
    QFETCH(QStringList, args);
    QFETCH(QString, savedSpeed);
    QFETCH(QString, speed);

    vboot::Options options;
    options.silentFromLine = 1;
    AttachedDevice device(options);
    QVERIFY(device.started());
    QByteArray conf = "[AutoSaveSettings]\n";
    if (!savedSpeed.isEmpty())
        conf += "PortSpeed=\"" + savedSpeed.toUtf8() + "\"\n";
    conf += "\n[Ports]\nCOM1=" + ptyOf(device).toUtf8() + '\n';
    QVERIFY(WriteFile(m_run.config->confFile(), conf));
    numberMachinePorts();

    const QByteArray file = hexFile(hexgen::patternData(64, 3));
    const QString path = m_run.writeHex(file);
    const QString cause = QStringLiteral("the device stopped answering at line 1 (%1 of %2 bytes "
                                         "sent) %3")
                              .arg(bytesThroughLine(file, 1))
                              .arg(file.size())
                              .arg(speed);
    const CliResult r = runCli(QStringList{"flash", "-p", "COM1"} + args + QStringList{path});
    QVERIFY2(r.finished && r.code == 1, qPrintable(r.describe()));
    // Compared as plain text and not as a pattern, so the parentheses need no escaping.
    QCOMPARE(QString::fromLocal8Bit(r.err),
             QStringLiteral("hexvane: COM1 (%1): %2\n").arg(ptyOf(device), cause));

    const CliResult j =
        runCli(QStringList{"flash", "--json", "-p", "COM1"} + args + QStringList{path});
    QVERIFY2(j.finished && j.code == 1, qPrintable(j.describe()));
    QList<QJsonObject> objects;
    QString why;
    QVERIFY2(parseJsonLines(j.out, &objects, &why), qPrintable(why));
    QCOMPARE(objects.last().value("event").toString(), QStringLiteral("end"));
    QCOMPARE(objects.last().value("error").toString(), cause);
}

void CliTest::quietPrintsNothing()
{
    AttachedDevice device;
    QVERIFY(device.started());
    const std::vector<uint8_t> data = hexgen::patternData(1500, 4);
    const QString path = m_run.writeHex(hexFile(data));

    const CliResult r = runCli({"flash", "-q", "-p", "COM1", path});
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(r.err, QByteArray());
    // The image is compared only after the device has counted every line of the file, so the check
    // does not depend on which side gets there first.
    QVERIFY(device->waitForLines(size_t(wireLines(hexFile(data)).size()), 5000));
    QVERIFY(device->image() == ImageOf(data));
}

void CliTest::jsonEvents()
{
    AttachedDevice device;
    QVERIFY(device.started());
    const std::vector<uint8_t> data = hexgen::patternData(4000, 6);
    const QByteArray file = hexFile(data);
    const QString path = m_run.writeHex(file);
    const qint64 lines = wireLines(file).size();

    const CliResult r = runCli({"flash", "--json", "-p", "COM1", "-s", "57600", path});
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    QCOMPARE(r.err, QByteArray());
    QList<QJsonObject> events;
    QString why;
    QVERIFY2(parseJsonLines(r.out, &events, &why), qPrintable(why));
    // A start, at least one progress and an end. The checks below take the first and last events
    // apart and need them to be different ones.
    QVERIFY(events.size() >= 3);

    const QJsonObject start = events.first();
    QCOMPARE(start.value("event").toString(), QStringLiteral("start"));
    QCOMPARE(start.value("file").toString(), path);
    QCOMPARE(start.value("port").toString(), QStringLiteral("COM1"));
    QCOMPARE(start.value("device").toString(), ptyOf(device));
    QCOMPARE(start.value("speed").toInteger(), 57600);
    QCOMPARE(start.value("lines").toInteger(), lines);
    QCOMPARE(start.value("bytes").toInteger(), file.size());

    const QJsonObject end = events.last();
    QCOMPARE(end.value("event").toString(), QStringLiteral("end"));
    QCOMPARE(end.value("port").toString(), QStringLiteral("COM1"));
    QCOMPARE(end.value("outcome").toString(), QStringLiteral("completed"));
    QCOMPARE(end.value("exit_code").toInteger(), 0);
    QCOMPARE(end.value("line").toInteger(), lines);
    QCOMPARE(end.value("bytes_sent").toInteger(), file.size());
    // The start command's pause comes first.
    QVERIFY(end.value("seconds").toDouble() >= 0.5);

    qint64 percent = -1, line = 0;
    // Everything between the first and the last event; a second start or an early end would fail
    // the first check in the loop.
    for (const QJsonObject &e : events.mid(1, events.size() - 2)) {
        QCOMPARE(e.value("event").toString(), QStringLiteral("progress"));
        QVERIFY2(e.value("percent").toInteger() > percent, qPrintable(QJsonDocument(e).toJson()));
        QVERIFY(e.value("line").toInteger() > line);
        percent = e.value("percent").toInteger();
        line = e.value("line").toInteger();
        QCOMPARE(e.value("bytes_sent").toInteger(), bytesThroughLine(file, line));
    }
    // The last progress is 100 percent. One line of 251 is about 0.4 percent, so no whole
    // percentage can be skipped, and 0 to 100 makes the 101 events counted below.
    QCOMPARE(percent, 100);
    // 250 data lines over 100 percents: every whole percent is told.
    QCOMPARE(events.size() - 2, 101);

    QVERIFY(device->waitForLines(size_t(lines), 5000));
    QVERIFY(device->image() == ImageOf(data));
}

void CliTest::interruptStopsAtOnce_data()
{
    // The three signals share one expectation: the child ends by itself with code 130 and a full
    // report, rather than being ended by the signal.
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("boards");
    QTest::newRow("SIGINT") << int(SIGINT) << 1;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 1;
    QTest::newRow("SIGHUP: the terminal closed") << int(SIGHUP) << 1;
    QTest::newRow("SIGINT, 3 boards") << int(SIGINT) << 3;
}

void CliTest::interruptStopsAtOnce()
{
    QFETCH(int, signal);
    QFETCH(int, boards);
    // 20 ms a line: some 5 s for the whole file.
    vboot::Options options;
    // The time the device takes over each line. It has to be long enough that the file is still
    // going out when the signal arrives: 251 lines at 20 ms.
    options.writeTimeMs = 20;
    Boards devices(boards, [&](int) { return options; });
    QVERIFY(devices.started());
    const QStringList &ports = devices.ports;
    const QByteArray file = hexFile(hexgen::patternData(4000, 8));
    const QString path = m_run.writeHex(file);
    const qsizetype total = wireLines(file).size();

    QProcess p;
    QElapsedTimer clock;
    clock.start();
    // The closing '/' makes this a folder, in which each board gets a file named after its port,
    // such as COM2.receipt.json.
    const QString receipts = m_run.files->filePath(QStringLiteral("receipts/"));
    startCli(p, {"flash", "-p", ports.join(','), "-s", "115200", "--receipt", receipts, path});
    QVERIFY(p.waitForStarted());
    // Each board has 20 lines before the signal goes out, so all of them are interrupted in the
    // middle of the file and none before its start.
    for (const auto &device : devices)
        QVERIFY((**device).waitForLines(20, kRunBound));
    // Started before the signal is sent, so the measured time can only be a little too long, not
    // too short.
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    QCOMPARE(::kill(pid_t(p.processId()), signal), 0);
    const CliResult r = collect(p, clock);
    const qint64 toExit = sinceSignal.elapsed();
    qInfo("signal %d to exit: %lld ms (%d board(s))", signal, static_cast<long long>(toExit),
          boards);
    // finished also requires a normal exit, so a child that died of the signal would fail here
    // whatever its code. 130 is the shell's usual 128 + 2 for SIGINT, and it is expected for the
    // other two signals as well.
    QVERIFY2(r.finished && r.code == 130, qPrintable(r.describe()));
    // At once: the run does not wait for the line's ACK, let alone the file.
    QVERIFY2(toExit < 2000, qPrintable(QString::number(toExit)));

    // One line per board and nothing else. Their order is not checked; each board's own line is
    // looked up in the list below.
    const QStringList errors = QString::fromLocal8Bit(r.err).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(errors.size(), boards);
    for (int i = 0; i < boards; ++i) {
        AttachedDevice &device = *devices[size_t(i)];
        QByteArray received;
        QVERIFY(settledReceived(*device, &received));
        // Whole lines only, the file's, in order, after one start command.
        const qsizetype got = received.count('\r');
        // The CRs received are the lines received, as the start command has none. At least 20 were
        // waited for, and fewer than the total shows that the run really was cut. A partial line
        // at the end would make the comparison with wirePrefix fail.
        QVERIFY2(got >= 20 && got < total, qPrintable(QString::number(got)));
        QCOMPARE(received, wirePrefix(file, got));
        QCOMPARE(device->startCommands(), size_t(1));
        // The error names what the device has: the run counted no line it
        // did not send whole.
        const QString error =
            QStringLiteral("hexvane: COM%1 (%2): interrupted after line %3 (%4 of %5 bytes sent; "
                           "whole lines only)")
                .arg(i + 1)
                .arg(ptyOf(device))
                .arg(got)
                .arg(bytesThroughLine(file, got))
                .arg(file.size());
        QVERIFY2(errors.contains(error), qPrintable(r.describe()));
        // Its receipt says the same.
        const QJsonObject receipt =
            QJsonDocument::fromJson(
                readAll(receipts + QStringLiteral("COM%1.receipt.json").arg(i + 1)))
                .object();
        // The receipt lists as many lines as the device got, so the error text, the receipt and
        // the device are all held to the same count.
        QCOMPARE(receipt.value("outcome").toString(), QStringLiteral("interrupted"));
        QCOMPARE(receipt.value("exit_code").toInt(), 130);
        QCOMPARE(receipt.value("lines").toArray().size(), got);
    }
    // A single board that was interrupted prints no summary at all, while several end with the
    // count of those completed, here "0 of 3".
    if (boards == 1)
        QCOMPARE(r.out, QByteArray());
    else
        QVERIFY2(r.out.endsWith(QByteArray("Flashed fw.hex to 0 of ") + QByteArray::number(boards) +
                                " boards\n"),
                 r.out.constData());
}

// | head -2: once the reader of stdout has gone, the flash still runs to its
// end, with its receipt and its exit code.
void CliTest::closedOutputDoesNotCutTheFlash()
{
    vboot::Options options;
    // 3000 bytes make 189 lines, about a second at 5 ms each. head has gone after two events, so
    // most of the run writes to a pipe that nobody reads.
    options.writeTimeMs = 5;
    AttachedDevice device(options);
    QVERIFY(device.started());
    const std::vector<uint8_t> data = hexgen::patternData(3000, 2);
    const QByteArray file = hexFile(data);
    const QString path = m_run.writeHex(file);
    const QString receipt = m_run.files->filePath(QStringLiteral("r.json"));

    // As a shell runs it: head reads the start event and one progress, and goes.
    QProcess p;
    QElapsedTimer clock;
    clock.start();
    p.setProcessEnvironment(childEnvironment(m_run.config->path()));
    p.setStandardInputFile(QProcess::nullDevice());
    p.setWorkingDirectory(m_run.files->path());
    // Bash puts the first argument after the script into $0 and the rest into "$@", so paths need
    // no quoting. PIPESTATUS[0] is the exit status of the flash and not that of head; it exists in
    // bash but not in plain sh. A child ended by SIGPIPE would show here as 141.
    p.start(QStringLiteral("/bin/bash"),
            {"-c", "\"$0\" \"$@\" | head -2 >/dev/null; exit ${PIPESTATUS[0]}",
             QStringLiteral(HEXVANE_EXECUTABLE), "flash", "--json", "-p", "COM1", "-s", "115200",
             "--receipt", receipt, path});
    QVERIFY(p.waitForStarted());
    const CliResult r = collect(p, clock);
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    QVERIFY(device->waitForLines(size_t(wireLines(file).size()), 5000));
    QVERIFY(device->image() == ImageOf(data));
    const QJsonObject written = QJsonDocument::fromJson(readAll(receipt)).object();
    QCOMPARE(written.value("outcome").toString(), QStringLiteral("delivered"));
    QCOMPARE(written.value("exit_code").toInt(), 0);
    // The bytes it records as sent are those the file sends.
    const CliResult verified = runCli({"receipt", "verify", receipt, path});
    QVERIFY2(verified.finished && verified.code == 0, qPrintable(verified.describe()));
}

// A receipt that cannot be written stops the run before the start command;
// a name ending in '/' is a folder, made.
void CliTest::receiptCheckedBeforeAnythingIsSent()
{
    vboot::Options options;
    AttachedDevice device(options);
    QVERIFY(device.started());
    const std::vector<uint8_t> data = hexgen::patternData(600, 2);
    const QString path = m_run.writeHex(hexFile(data));

    for (const bool json : {false, true}) {
        // fw.hex is the firmware file itself, so no folder of that name can be made and the
        // receipt has nowhere to go.
        QStringList args{"flash", "-p", "COM1", "-s", "115200", "--receipt", "fw.hex/r.json", path};
        if (json)
            args.insert(1, "--json");
        const CliResult r = runCli(args);
        QVERIFY2(r.finished && r.code == 3, qPrintable(r.describe()));
        QVERIFY2(r.err.contains("hexvane: fw.hex/r.json: cannot make the folder"),
                 qPrintable(r.describe()));
        QVERIFY2(r.err.contains("nothing was sent"), qPrintable(r.describe()));
        // Counted over both passes, since the device lives through the loop: neither run may have
        // sent a start command.
        QCOMPARE(device->startCommands(), size_t(0));
        if (json) {
            QList<QJsonObject> events;
            QString why;
            QVERIFY2(parseJsonLines(r.out, &events, &why), qPrintable(why));
            // The end event comes alone. There is no start event, as the run is refused before it
            // begins.
            QCOMPARE(events.size(), 1);
            QCOMPARE(events[0].value("event").toString(), QStringLiteral("end"));
            QCOMPARE(events[0].value("exit_code").toInt(), 3);
        } else {
            QCOMPARE(r.out, QByteArray());
        }
    }

    // The folder does not exist yet. The run makes it and names the receipt after the port.
    const CliResult r = runCli({"flash", "-p", "COM1", "-s", "115200", "--receipt", "new/", path});
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    const QJsonObject receipt =
        QJsonDocument::fromJson(readAll(m_run.files->filePath("new/COM1.receipt.json"))).object();
    QCOMPARE(receipt.value("outcome").toString(), QStringLiteral("delivered"));
}

// Delivered, but its receipt could not be written after all (the folder
// went, the disk filled): both are told, and the run fails.
void CliTest::receiptLostAfterDelivery()
{
    vboot::Options options;
    // 1500 bytes make 95 lines, about a second at 10 ms each, which leaves time to remove the
    // folder while the run is on.
    options.writeTimeMs = 10;
    AttachedDevice device(options);
    QVERIFY(device.started());
    const std::vector<uint8_t> data = hexgen::patternData(1500, 2);
    const QByteArray file = hexFile(data);
    const QString path = m_run.writeHex(file);
    const QString folder = m_run.files->filePath("gone");
    QVERIFY(QDir().mkpath(folder));

    for (const bool json : {false, true}) {
        // The pass before removed the folder. It must exist when the run starts, or the check made
        // before sending would refuse it and the case tested here would not arise.
        QVERIFY(QDir().mkpath(folder));
        QProcess p;
        QElapsedTimer clock;
        clock.start();
        QStringList args{"flash", "-p", "COM1", "-s", "115200", "--receipt", "gone/r.json", path};
        if (json)
            args.insert(1, "--json");
        startCli(p, args);
        QVERIFY(p.waitForStarted());
        // The device counts the lines of both runs.
        const size_t before = json ? size_t(wireLines(file).size()) : 0;
        QVERIFY(device->waitForLines(before + 10, kRunBound));
        QVERIFY(QDir(folder).removeRecursively());
        const CliResult r = collect(p, clock);
        QVERIFY2(r.finished && r.code == 3, qPrintable(r.describe()));
        QVERIFY2(r.err.contains("hexvane: gone/r.json: cannot create a file in"),
                 qPrintable(r.describe()));
        QVERIFY2(r.err.contains("the flash completed, but its receipt is missing"),
                 qPrintable(r.describe()));
        if (json) {
            QList<QJsonObject> events;
            QString why;
            QVERIFY2(parseJsonLines(r.out, &events, &why), qPrintable(why));
            const QJsonObject end = events.last();
            QCOMPARE(end.value("event").toString(), QStringLiteral("end"));
            // The outcome and the exit code part ways here: the flash itself completed, while the
            // code is 3 because of the receipt.
            QCOMPARE(end.value("outcome").toString(), QStringLiteral("completed"));
            QCOMPARE(end.value("exit_code").toInt(), 3);
            QVERIFY(end.value("receipt_error").toString().contains("cannot create a file in"));
        } else {
            QVERIFY2(
                matchesWhole(r.out, QStringLiteral("Flash complete: fw.hex to COM1 \\(.*\\) at "
                                                   "115200 bps, \\d+ lines in [0-9.]+ s; "
                                                   "the receipt is missing\n")),
                r.out.constData());
        }
        // Ends the pass only when the device has counted all its lines, 95 and then 190. The
        // threshold of the next pass relies on that count.
        QVERIFY(device->waitForLines(size_t(wireLines(file).size()) * (json ? 2 : 1), 5000));
    }
}

void CliTest::fileChangedMidRun()
{
    vboot::Options options;
    options.writeTimeMs = 10;
    AttachedDevice device(options);
    QVERIFY(device.started());
    const QByteArray file = hexFile(hexgen::patternData(3000, 3));
    const QString path = m_run.writeHex(file);

    QProcess p;
    QElapsedTimer clock;
    clock.start();
    startCli(p, {"flash", "-p", "COM1", "-s", "115200", path});
    QVERIFY(p.waitForStarted());
    // The run must have begun to read and send the first version before the file is replaced, or
    // it would simply send the second.
    QVERIFY(device->waitForLines(20, kRunBound));
    // Rebuilt under the run: the same size, other contents.
    QVERIFY(WriteFile(path, hexFile(hexgen::patternData(3000, 4))));
    // With the same number of data bytes the new file has the same length, so a comparison of
    // sizes would not notice it.
    const CliResult r = collect(p, clock);
    QVERIFY2(r.finished && r.code == 3, qPrintable(r.describe()));
    // How far the run got before it noticed is not fixed, so the bytes sent are matched as any
    // number; the total is that of the file as first written.
    QVERIFY2(matchesWhole(r.err, QStringLiteral("hexvane: COM1 \\(%1\\): %2 changed or could not "
                                                "be read while it was being sent; the flash is "
                                                "not complete \\(\\d+ of %3 bytes sent\\)\n")
                                     .arg(QRegularExpression::escape(ptyOf(device)),
                                          QRegularExpression::escape(path))
                                     .arg(file.size())),
             qPrintable(r.describe()));
    QCOMPARE(r.out, QByteArray());
}

// Edited in place under the run, its size and modification time put back
// (as a tool that keeps them would): what went out is not what was checked,
// and the run must not end as complete.
void CliTest::fileEditedInPlaceMidRun()
{
    vboot::Options options;
    options.writeTimeMs = 1;
    AttachedDevice device(options);
    QVERIFY(device.started());
    // Beyond the reader's first 64 KiB, so the edit is read from the disk.
    const QByteArray file = hexFile(hexgen::patternData(40000, 3));
    // 40000 bytes make 2500 data lines and the end record, 112513 bytes of file. The check keeps
    // the edit near the end well past the part that was read first.
    QVERIFY(file.size() > 100000);
    const QString path = m_run.writeHex(file);
    struct stat before
    {
    };
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);

    QProcess p;
    QElapsedTimer clock;
    clock.start();
    startCli(p, {"flash", "-p", "COM1", "-s", "115200", path});
    QVERIFY(p.waitForStarted());
    QVERIFY(device->waitForLines(20, kRunBound));
    // Two data bytes of a line near the end swapped in place: a record as
    // valid as before (the same sum), which the device takes.
    const qint64 at = file.lastIndexOf(':', file.size() - 200) + 9;
    // In a record the data starts nine characters after its colon: two digits of length, four of
    // address and two of type come between. The two pairs of digits from there are two bytes, and
    // swapping them changes the content but not the sum, so the checksum still fits.
    const QByteArray swapped = file.mid(at + 2, 2) + file.mid(at, 2);
    // If the two bytes were equal, the swap would change nothing and the test would prove nothing.
    QVERIFY(swapped != file.mid(at, 4));
    // Opened without truncating, so four bytes change inside the same file and its size and
    // identity stay.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY);
    QVERIFY(fd >= 0);
    QCOMPARE(::pwrite(fd, swapped.constData(), 4, at), ssize_t(4));
    // Must follow the write, which sets a new modification time. Access and modification time go
    // back to what they were; the system's own status change time cannot be set by this call.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    QCOMPARE(::futimens(fd, times), 0);
    ::close(fd);
    struct stat after
    {
    };
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
    // These two checks make sure of the test's own setup: the edited file really has the old size
    // and time.
    QCOMPARE(after.st_size, before.st_size);
    QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    const CliResult r = collect(p, clock);
    QVERIFY2(r.finished && r.code == 3, qPrintable(r.describe()));
    QVERIFY2(r.err.contains("changed or could not be read while it was being sent; the flash is "
                            "not complete"),
             qPrintable(r.describe()));
    QCOMPARE(r.out, QByteArray());
}

// A device that answers every line twice, on a pty (not paced): the run
// cannot tell whether the device kept up, and says so where a reader looks.
void CliTest::sparesOnAnUnpacedLinkAreTold()
{
    vboot::Options options;
    // One more ACK for each line than it needs.
    options.extraAcks = 1;
    AttachedDevice device(options);
    QVERIFY(device.started());
    const QString path = m_run.writeHex(hexFile(hexgen::patternData(800, 4)));
    const QString receipt = m_run.files->filePath(QStringLiteral("r.json"));
    const CliResult r = runCli({"flash", "-p", "COM1", "-s", "115200", "--receipt", receipt, path});
    // Spare ACKs do not fail the run. The doubt is told in the summary line and in the receipt's
    // statement, and the receipt also counts them.
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    QVERIFY2(
        matchesWhole(r.out, QStringLiteral("Flash complete: fw.hex to COM1 \\(.*\\) at 115200 bps, "
                                           "\\d+ lines in [0-9.]+ s; \\d+ spare ACKs? came; on "
                                           "this unpaced link Hexvane cannot tell whether the "
                                           "device kept up with every line \\(for a UART, "
                                           "flash again with --link paced\\)\n")),
        qPrintable(r.describe()));
    const QJsonObject written = QJsonDocument::fromJson(readAll(receipt)).object();
    const QString statement = written.value("statement").toString();
    QVERIFY2(statement.contains("cannot tell whether it kept up with every line") &&
                 statement.contains("--link paced"),
             qPrintable(statement));
    QVERIFY(written.value("summary").toObject().value("duplicate_acks").toInt() > 0);
}

void CliTest::progressOnATerminal_data()
{
    QTest::addColumn<int>("boards");
    QTest::addColumn<bool>("interrupt");
    QTest::newRow("one board") << 1 << false;
    QTest::newRow("3 boards") << 3 << false;
    QTest::newRow("3 boards, Ctrl+C") << 3 << true;
}

void CliTest::progressOnATerminal()
{
    QFETCH(int, boards);
    QFETCH(bool, interrupt);
    // 5 ms a line: about 2 s for the file, some 20 redraws.
    vboot::Options options;
    options.writeTimeMs = 5;
    Boards devices(boards, [&](int) { return options; });
    QVERIFY(devices.started());
    const QStringList &ports = devices.ports;
    const QByteArray file = hexFile(hexgen::patternData(4000, 14));
    const QString path = m_run.writeHex(file);
    const qsizetype lines = wireLines(file).size();

    // The child's stderr is a terminal of the test's; stdout stays a pipe.
    int master = -1, slave = -1;
    // A raw terminal passes the bytes on as written. In its usual mode it would turn each "\n"
    // into "\r\n", and the checks for a line end right after the erase sequence would fail.
    termios raw{};
    cfmakeraw(&raw);
    QCOMPARE(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    QByteArray shown;
    // Reads until nothing is left. The master side is non-blocking, so the loop ends with an error
    // return instead of waiting for more.
    const auto drain = [&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0)
            shown.append(buffer, n);
    };
    // Empties the terminal while the child runs. If nobody read it, its buffer could fill and the
    // child would block on its own progress display.
    QSocketNotifier notifier(master, QSocketNotifier::Read);
    connect(&notifier, &QSocketNotifier::activated, this, drain);

    QProcess p;
    // Runs in the child between fork and exec, and puts the terminal in the place of the stderr
    // pipe that QProcess made. The copy that dup2 makes stays open across exec, while the original
    // descriptor is marked to close.
    p.setChildProcessModifier([slave] { ::dup2(slave, STDERR_FILENO); });
    QElapsedTimer clock;
    clock.start();
    startCli(p, {"flash", "-p", ports.join(','), "-s", "115200", path});
    QVERIFY(p.waitForStarted());
    if (interrupt) {
        for (const auto &device : devices)
            QVERIFY((**device).waitForLines(60, kRunBound));
        QCOMPARE(::kill(pid_t(p.processId()), SIGINT), 0);
    }
    // Waits with the event loop running, as the notifier needs it. waitForFinished, as collect
    // uses it, would block the loop and leave the terminal unread.
    QTRY_VERIFY_WITH_TIMEOUT(p.state() == QProcess::NotRunning, kRunBound);
    const qint64 ms = clock.elapsed();
    // The last bytes may have come after the notifier last fired. They are read before both ends
    // are closed.
    drain();
    ::close(slave);
    ::close(master);
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // The first estimate of the time left is of the run's order, not ten
    // times it: it comes from the wire until lines have been measured.
    const QRegularExpressionMatch left =
        QRegularExpression(QStringLiteral("  ([0-9.]+) s left")).match(QString::fromLatin1(shown));
    QVERIFY2(left.hasMatch(), shown.constData());
    // The first match is the earliest estimate shown. A run of 2 s allows at most 7 s; the extra
    // second keeps very short runs from failing.
    QVERIFY2(left.captured(1).toDouble() < 3.0 * double(ms) / 1000 + 1, shown.constData());
    if (interrupt) {
        // The block drawn in place, once more at the end, then one error
        // line per board below it: no copy of the block after an error.
        QCOMPARE(p.exitCode(), 130);
        const qsizetype firstError = shown.indexOf("hexvane: ");
        QVERIFY2(firstError > 0, shown.constData());
        // An erase sequence after the first error would mean that the progress block was drawn
        // again below it.
        QVERIFY2(shown.indexOf("\x1b[K", firstError) < 0, shown.constData());
        QCOMPARE(shown.mid(firstError).count("hexvane: "), boards);
        return;
    }
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(p.readAllStandardOutput().startsWith(boards == 1 ? "Flash complete: " : "COM1 ("));

    // Each drawing of the board lines ends each line with "erase to the end
    // of the line", and the last one with a line end.
    const qsizetype draws = shown.count("\x1b[K") / boards;
    qInfo("%lld redraws in %lld ms", static_cast<long long>(draws), static_cast<long long>(ms));
    QVERIFY2(draws >= 5, shown.constData());                             // live
    // A run of 2000 ms may draw at most 23 times.
    QVERIFY2(draws <= ms / 100 + 3, qPrintable(QString::number(draws))); // ~10 a second at most
    QVERIFY(shown.endsWith("\x1b[K\n"));
    // The last drawing: every board at 100%, on lines of their own.
    const qsizetype last = boards == 1
                               ? shown.lastIndexOf('\r')
                               : shown.lastIndexOf("\x1b[" + QByteArray::number(boards - 1) + 'A');
    // The last drawing starts at the last CR for one board. For several it starts where the cursor
    // moves up by one line less than there are boards, "\x1b[2A" for three.
    QVERIFY(last >= 0);
    const QList<QByteArray> finalLines = shown.mid(last).split('\n');
    // The text ends in a line end, so the split gives one piece per board and an empty one.
    QCOMPARE(finalLines.size(), boards + 1);
    for (int n = 1; n <= boards; ++n) {
        const QString head = boards == 1 ? QString() : QStringLiteral("COM%1  ").arg(n);
        // Only the first line of the block carries the cursor movement, so that part is optional.
        // The arguments fill only the last literal and not the head before it. For 4000 bytes of
        // data the size is 11263 / 1024, shown as 11.0.
        const QString pattern =
            QStringLiteral("(\r|\r?\x1b\\[\\d+A)?") + head +
            QStringLiteral("100%  %1/%1 lines  %2/%2 KiB  [0-9.]+ KiB/s(  .*)?\x1b\\[K")
                .arg(lines)
                .arg(QRegularExpression::escape(QString::number(file.size() / 1024.0, 'f', 1)));
        QVERIFY2(matchesWhole(finalLines[n - 1], pattern), finalLines[n - 1].constData());
    }
}

void CliTest::severalBoards_data()
{
    QTest::addColumn<bool>("commaList");
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("faultCom"); // hangs up after line 40; 0: none
    QTest::newRow("-p repeated, COM5 hangs up") << false << false << 5;
    QTest::newRow("-p COM1,...,COM8, COM5 hangs up") << true << false << 5;
    QTest::newRow("--json, COM5 hangs up") << true << true << 5;
    QTest::newRow("-p repeated, all complete") << false << false << 0;
    QTest::newRow("--json, all complete") << false << true << 0;
}

void CliTest::severalBoards()
{
    QFETCH(bool, commaList);
    QFETCH(bool, json);
    QFETCH(int, faultCom);
    // As many boards as there are COM numbers, so each one is in use at the same time.
    constexpr int kBoards = 8;
    constexpr int kHangUpAfter = 40;
    // With faultCom 0 no number matches, and all eight devices run to the end.
    Boards devices(kBoards, [&](int n) {
        vboot::Options options;
        if (n == faultCom)
            options.hangUpAfterLine = kHangUpAfter;
        return options;
    });
    QVERIFY(devices.started());
    const QStringList &ports = devices.ports;
    QStringList args{"flash", "-s", "115200"};
    if (commaList) {
        args << "-p" << ports.join(',');
    } else {
        for (const QString &port : ports)
            args << "-p" << port;
    }
    if (json)
        args << "--json";
    const std::vector<uint8_t> data = hexgen::patternData(4000, 11);
    const QByteArray file = hexFile(data);
    const qsizetype lines = wireLines(file).size();
    args << m_run.writeHex(file);

    const CliResult r = runCli(args);
    // A board whose device hangs up ends at once, as a port that went away.
    QVERIFY2(r.finished && r.code == (faultCom ? 4 : 0), qPrintable(r.describe()));

    // Takes the COM number and hides the step from 1-based numbers to 0-based indexes.
    const auto device = [&](int n) -> vboot::VirtualBootloader & {
        return **devices[size_t(n - 1)];
    };
    for (int n = 1; n <= kBoards; ++n) {
        if (n == faultCom) {
            // The device may notice its own hang-up a little after the child has ended, so this is
            // polled. Its pseudo-terminal is gone, so the marker cannot be sent; the line count
            // stands in for the comparison of bytes.
            QTRY_VERIFY(device(n).hungUp());
            QCOMPARE(device(n).lineCount(), size_t(kHangUpAfter));
            continue;
        }
        QByteArray received;
        QVERIFY(settledReceived(device(n), &received));
        QCOMPARE(received, ExpectedWire(file));
        QVERIFY(device(n).image() == ImageOf(data));
    }

    const auto pty = [&](int n) { return ptyOf(*devices[size_t(n - 1)]); };
    if (json) {
        QList<QJsonObject> events;
        QString why;
        QVERIFY2(parseJsonLines(r.out, &events, &why), qPrintable(why));
        // The boards run side by side and their events may be mixed, so the order is checked for
        // each port by itself: one start, progress that rises, one end, and nothing after it. A
        // port not yet in a map counts as 0.
        QMap<QString, int> starts, ends;
        QMap<QString, qint64> percents;
        for (const QJsonObject &e : events) {
            const QString port = e.value("port").toString();
            QVERIFY2(ports.contains(port), qPrintable(QJsonDocument(e).toJson()));
            const QString event = e.value("event").toString();
            if (event == QLatin1String("start")) {
                QCOMPARE(ends.value(port), 0);
                ++starts[port];
                // The number after "COM" picks the device, which ties each start event to the
                // right pseudo-terminal.
                QCOMPARE(e.value("device").toString(), pty(port.mid(3).toInt()));
                percents[port] = -1;
            } else if (event == QLatin1String("progress")) {
                QCOMPARE(starts.value(port), 1);
                QCOMPARE(ends.value(port), 0);
                QVERIFY(e.value("percent").toInteger() > percents[port]);
                percents[port] = e.value("percent").toInteger();
            } else {
                QCOMPARE(event, QStringLiteral("end"));
                ++ends[port];
                // With no faulty board this compares with "COM0", which no port is called, so
                // every board is expected to complete.
                const bool fails = port == QStringLiteral("COM%1").arg(faultCom);
                QCOMPARE(e.value("outcome").toString(),
                         fails ? QStringLiteral("port-lost") : QStringLiteral("completed"));
                QCOMPARE(e.value("exit_code").toInteger(), fails ? 4 : 0);
                QCOMPARE(e.value("line").toInteger(), fails ? kHangUpAfter : lines);
            }
        }
        for (const QString &port : ports) {
            QCOMPARE(starts.value(port), 1);
            QCOMPARE(ends.value(port), 1);
        }
        return;
    }

    // One summary line per board, in the order given, then the count.
    const QStringList summary = QString::fromLocal8Bit(r.out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(summary.size(), kBoards + 1);
    for (int n = 1; n <= kBoards; ++n) {
        const QString head =
            QStringLiteral("COM%1 \\(%2\\): ").arg(n).arg(QRegularExpression::escape(pty(n)));
        // The failing board's line names both where and how far: 40 lines of 45 bytes are 1800 of
        // 11263 bytes. The arguments fill only the literal and not the head, whose path is already
        // in place.
        const QString pattern =
            n == faultCom
                ? head + QStringLiteral("port-lost, %1 lines, \\d+\\.\\d s: the port went "
                                        "away at line %1 \\(%2 of %3 bytes sent\\)")
                             .arg(kHangUpAfter)
                             .arg(bytesThroughLine(file, kHangUpAfter))
                             .arg(file.size())
                : head + QStringLiteral("completed, %1 lines, \\d+\\.\\d s").arg(lines);
        QVERIFY2(matchesWhole(summary[n - 1].toLocal8Bit(), pattern), qPrintable(r.describe()));
    }
    QCOMPARE(
        summary.last(),
        QStringLiteral("Flashed fw.hex to %1 of 8 boards").arg(faultCom ? kBoards - 1 : kBoards));
    // The failing board's error on stderr, and nothing else.
    if (faultCom)
        QVERIFY2(matchesWhole(r.err, QStringLiteral("hexvane: COM5 \\(%1\\): the port went away "
                                                    "at line 40 [^\n]+\n")
                                         .arg(QRegularExpression::escape(pty(5)))),
                 qPrintable(r.describe()));
    else
        QCOMPARE(r.err, QByteArray());
}

void CliTest::firstFailingBoardInOrder_data()
{
    QTest::addColumn<QString>("ports");
    // The comment on this column gives the line; the column itself holds the COM number. COM3
    // stands after the absent port in one row and before it in another.
    QTest::addColumn<int>("hangUpCom"); // COM3 hangs up after line 40; 0: no
    QTest::addColumn<int>("code");
    // COM2 is absent in every row.
    QTest::newRow("absent port among good ones") << "COM1,COM2,COM3" << 0 << 4;
    QTest::newRow("absent port before a hang-up") << "COM1,COM2,COM3" << 3 << 4;
    QTest::newRow("hang-up before an absent port") << "COM3,COM2,COM1" << 3 << 4;
}

void CliTest::firstFailingBoardInOrder()
{
    QFETCH(QString, ports);
    QFETCH(int, hangUpCom);
    QFETCH(int, code);
    AttachedDevice com1(1);
    vboot::Options options;
    if (hangUpCom == 3)
        options.hangUpAfterLine = 40;
    // When COM3 is the one that hangs up, it has to be cut off without disturbing COM1, which must
    // still receive the whole file.
    AttachedDevice com3(options, 3);
    QVERIFY(com1.started() && com3.started());
    setPortsEntry(2, kAbsentDevice);
    const std::vector<uint8_t> data = hexgen::patternData(3000, 12);
    const QByteArray file = hexFile(data);

    const CliResult r = runCli({"flash", "-p", ports, "-s", "115200", m_run.writeHex(file)});
    QVERIFY2(r.finished && r.code == code, qPrintable(r.describe()));
    // The others are not disturbed.
    QByteArray received;
    QVERIFY(settledReceived(*com1, &received));
    QCOMPARE(received, ExpectedWire(file));
    QVERIFY(com1->image() == ImageOf(data));
    // Only a COM3 that stayed connected can be asked with the marker.
    if (hangUpCom == 0) {
        QVERIFY(settledReceived(*com3, &received));
        QCOMPARE(received, ExpectedWire(file));
    }

    // The absent port is named, with the system's reason, on stderr and in
    // its summary line.
    const QStringList errors = QString::fromLocal8Bit(r.err).split('\n', Qt::SkipEmptyParts);
    const QString absent = QStringLiteral("COM2 (%1): ").arg(kAbsentDevice);
    // Looked up anywhere in stderr, as the order of the errors is not part of the check. Their
    // number is: one for the absent port and one more if COM3 hung up.
    QVERIFY2(std::any_of(errors.begin(), errors.end(),
                         [&](const QString &e) {
                             return e.startsWith(QStringLiteral("hexvane: ") + absent);
                         }),
             qPrintable(r.describe()));
    QCOMPARE(errors.size(), hangUpCom ? 2 : 1);
    const QStringList summary = QString::fromLocal8Bit(r.out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(summary.size(), 4);
    // The summary follows the order given to -p, not the numbers, so "COM3,COM2,COM1" must come
    // back in that order, with the count as the fourth line.
    const QStringList order = ports.split(',');
    for (int i = 0; i < 3; ++i) {
        QVERIFY2(summary[i].startsWith(order[i] + QStringLiteral(" (")), qPrintable(r.describe()));
        const bool good = order[i] == QLatin1String("COM1") ||
                          (order[i] == QLatin1String("COM3") && hangUpCom == 0);
        if (order[i] == QLatin1String("COM2"))
            QVERIFY2(summary[i].startsWith(absent + QStringLiteral("port-error, 0 lines")),
                     qPrintable(summary[i]));
        else
            QVERIFY2(summary[i].contains(good ? QStringLiteral("): completed, ")
                                              : QStringLiteral("): port-lost, 40 lines")),
                     qPrintable(summary[i]));
    }
    QCOMPARE(summary.last(),
             QStringLiteral("Flashed fw.hex to %1 of 3 boards").arg(hangUpCom ? 1 : 2));
}

// --- check ---------------------------------------------------------------

void CliTest::checkNamesThePlantedFault_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("problem");

    // 10 data lines and the end record.
    const QByteArray good = hexFile(hexgen::patternData(160, 1));
    const QList<QByteArray> lines = wireLines(good);
    QCOMPARE(lines.size(), 11);
    const auto joined = [](const QList<QByteArray> &l) { return l.join("\r\n") + "\r\n"; };

    QTest::newRow("git conflict markers") << conflictFile(good) << 3 << "not a record";
    QList<QByteArray> checksum = lines;
    // One more than the right checksum is wrong for any record; the cast makes FF wrap to 00.
    checksum[3] = withChecksum(checksum[3], quint8(recordChecksum(checksum[3]) + 1));
    QTest::newRow("bad checksum") << joined(checksum) << 4 << "bad checksum";
    QTest::newRow("no end record") << joined(lines.mid(0, 10)) << 10 << "no end record";
    QTest::newRow("record after the end record")
        << joined(lines + QList<QByteArray>{lines[2]}) << 12 << "after the end record";
    // Line 11 writes line 2's address with the data of line 3.
    QByteArray other = lines[2];
    other.replace(3, 4, lines[1].mid(3, 4));
    QList<QByteArray> overlap = lines;
    overlap.insert(10, withChecksum(other, recordChecksum(other)));
    QTest::newRow("overlap") << joined(overlap) << 11
                             << "writes different data to an address already written by line 2";
    // LF CR line ends: an empty line after every record, each sent as a lone CR.
    QTest::newRow("LF CR line ends") << lines.join("\n\r") + "\n\r" << 2
                                     << "blank line before the end record";
    QList<QByteArray> spaces = lines;
    spaces.insert(5, " \t");
    QTest::newRow("white space before the end record") << joined(spaces) << 6
                                                       << "blank line before the end record";
}

void CliTest::checkNamesThePlantedFault()
{
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QString, problem);
    const QString path = m_run.writeHex(file);

    const CliResult r = runCli({"check", path});
    QVERIFY2(r.finished && r.code == 5, qPrintable(r.describe()));
    const QStringList out = QString::fromLocal8Bit(r.out).split('\n', Qt::SkipEmptyParts);
    const QString named = QStringLiteral("line %1: %2").arg(line).arg(problem);
    // Only the start of the line is compared, as details may follow. Other problems may be listed
    // too, so any line of the output can be the one.
    QVERIFY2(
        std::any_of(out.begin(), out.end(), [&](const QString &l) { return l.startsWith(named); }),
        qPrintable(r.describe()));
    QVERIFY2(out.last().startsWith(path + QStringLiteral(": ")) &&
                 out.last().contains(QRegularExpression(QStringLiteral(": \\d+ problems?$"))),
             qPrintable(out.last()));

    // The same file in the other form: one object, whose problems must include one with the
    // planted line number, a kind, and the same wording as the text output.
    const CliResult j = runCli({"check", "--json", path});
    QVERIFY2(j.finished && j.code == 5, qPrintable(j.describe()));
    QList<QJsonObject> objects;
    QString why;
    QVERIFY2(parseJsonLines(j.out, &objects, &why), qPrintable(why));
    QCOMPARE(objects.size(), 1);
    const QJsonObject o = objects.first();
    QCOMPARE(o.value("event").toString(), QStringLiteral("check"));
    QCOMPARE(o.value("file").toString(), path);
    QVERIFY(o.value("problem_count").toInteger() >= 1);
    const QJsonArray problems = o.value("problems").toArray();
    QVERIFY(std::any_of(problems.begin(), problems.end(), [&](const QJsonValue &p) {
        return p.toObject().value("line").toInteger() == line &&
               !p.toObject().value("kind").toString().isEmpty() &&
               p.toObject().value("problem").toString().startsWith(named);
    }));
}

void CliTest::checkPassesValidFiles_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("blankLine");
    const std::vector<uint8_t> data = hexgen::patternData(2000, 13);
    QTest::newRow("hexgen, crlf") << hexFile(data) << false;
    QTest::newRow("hexgen, lf") << hexFile(data, hexgen::LineEnd::Lf) << false;
    QTest::newRow("hexgen, lone cr") << hexFile(data, hexgen::LineEnd::Cr) << false;
    QTest::newRow("tool chain: a blank line after the end record") << hexFile(data) + "\r\n"
                                                                   << true;
}

void CliTest::checkPassesValidFiles()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, blankLine);
    const QString path = m_run.writeHex(file);
    // All lines of the file, a blank one after the end record included: 126 for 2000 bytes, and
    // 127 with the blank line, of which 126 are sent and are records.
    const qsizetype lines = wireLines(file).size();

    const CliResult r = runCli({"check", path});
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    QCOMPARE(r.err, QByteArray());
    // The whole output, line by line. The range is inclusive, so 2000 bytes from address 0 end at
    // 1999, which is 0x7CF.
    QStringList expected{
        QStringLiteral("%1: %2 lines (%3 to send), %4 records, 2000 data bytes, end record")
            .arg(path)
            .arg(lines)
            .arg(lines - (blankLine ? 1 : 0))
            .arg(lines - (blankLine ? 1 : 0)),
        QStringLiteral("  0x00000000-0x000007CF (2000 bytes)"),
    };
    if (blankLine)
        expected << QStringLiteral(
            "note: 1 blank line after the end record, which the run does not send");
    expected << path + QStringLiteral(": no problems");
    QCOMPARE(QString::fromLocal8Bit(r.out).split('\n', Qt::SkipEmptyParts), expected);

    const CliResult j = runCli({"check", "--json", path});
    QVERIFY2(j.finished && j.code == 0, qPrintable(j.describe()));
    QList<QJsonObject> objects;
    QString why;
    QVERIFY2(parseJsonLines(j.out, &objects, &why), qPrintable(why));
    QCOMPARE(objects.size(), 1);
    const QJsonObject o = objects.first();
    QCOMPARE(o.value("problem_count").toInteger(), 0);
    QCOMPARE(o.value("data_bytes").toInteger(), 2000);
    QCOMPARE(o.value("lines").toInteger(), lines);
    QCOMPARE(o.value("lines_to_send").toInteger(), lines - (blankLine ? 1 : 0));
    QCOMPARE(o.value("end_record").toBool(), true);
    QCOMPARE(o.value("blank_lines").toInteger(), blankLine ? 1 : 0);
    const QJsonArray ranges{QJsonObject{{"first", 0}, {"last", 1999}}};
    QCOMPARE(o.value("ranges").toArray(), ranges);
}

void CliTest::checkRefuses_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("stderrPattern");
    QTest::newRow("missing file") << QStringList{"check", "{missing}"} << 3
                                  << "hexvane: {missing}: [^\n]+\n";
    // With --json the error is still told on stderr, and stdout stays empty.
    QTest::newRow("missing file, --json")
        << QStringList{"check", "--json", "{missing}"} << 3 << "hexvane: {missing}: [^\n]+\n";
    QTest::newRow("no file") << QStringList{"check"} << 2
                             << "hexvane: usage: no file to check \\(see hexvane --help\\)\n";
    QTest::newRow("two files") << QStringList{"check", "{file}", "{file}"} << 2
                               << "hexvane: usage: check takes one file \\(see hexvane --help\\)\n";
    QTest::newRow("unknown option") << QStringList{"check", "--frobnicate", "{file}"} << 2
                                    << "hexvane: usage: unknown option '--frobnicate' \\(see "
                                       "hexvane --help\\)\n";
}

void CliTest::checkRefuses()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, stderrPattern);
    const QMap<QString, QString> values{
        {"file", m_run.writeHex(hexFile(hexgen::patternData(100)))},
        {"missing", m_run.files->filePath("gone.hex")},
    };
    const CliResult r = runCli(filled(args, values));
    QVERIFY2(r.finished && r.code == code, qPrintable(r.describe()));
    QVERIFY2(matchesWhole(r.err, filled(stderrPattern, values, true)), r.err.constData());
    QCOMPARE(r.out, QByteArray());
}

// --- ports ---------------------------------------------------------------

void CliTest::portsTellsWhatOpens()
{
    AttachedDevice com1(1), com2(2);
    QVERIFY(com1.started() && com2.started());
    setPortsEntry(3, kAbsentDevice);
    // The test itself keeps COM2's device open, so the command must find it busy and name this
    // process and its id as the holder.
    QSerialPort holder(ptyOf(com2));
    QVERIFY(holder.open(QIODevice::ReadWrite)); // COM2 busy

    const CliResult r = runCli({"ports"});
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    QCOMPARE(r.err, QByteArray());
    const QStringList rows = QString::fromLocal8Bit(r.out).split('\n', Qt::SkipEmptyParts);
    // The space after the name is part of the search, so the row of "COM1" is not mistaken for
    // that of a longer name that begins the same. A port without a row gives an empty string,
    // which no pattern below matches.
    const auto row = [&](const QString &port) {
        for (const QString &line : rows) {
            if (line.startsWith(port + QLatin1Char(' ')))
                return line;
        }
        return QString();
    };
    const QString held = QStringLiteral("busy: held by %1 (pid %2)")
                             .arg(processName())
                             .arg(QCoreApplication::applicationPid());
    QVERIFY2(matchesWhole(row("COM1").toLocal8Bit(),
                          QStringLiteral("COM1 +%1 +openable  \\(no DTR/RTS\\)")
                              .arg(QRegularExpression::escape(ptyOf(com1)))),
             qPrintable(r.describe()));
    QVERIFY2(
        matchesWhole(row("COM2").toLocal8Bit(), QStringLiteral("COM2 +%1 +%2")
                                                    .arg(QRegularExpression::escape(ptyOf(com2)),
                                                         QRegularExpression::escape(held))),
        qPrintable(r.describe()));
    QVERIFY2(matchesWhole(row("COM3").toLocal8Bit(),
                          QStringLiteral("COM3 +%1 +not present: no such device")
                              .arg(QRegularExpression::escape(kAbsentDevice))),
             qPrintable(r.describe()));

    const CliResult j = runCli({"ports", "--json"});
    QVERIFY2(j.finished && j.code == 0, qPrintable(j.describe()));
    QList<QJsonObject> objects;
    QString why;
    QVERIFY2(parseJsonLines(j.out, &objects, &why), qPrintable(why));
    // Other ports may be listed as well, so the three of interest are picked out by name and not
    // by position.
    QMap<QString, QJsonObject> byPort;
    for (const QJsonObject &o : objects) {
        QVERIFY(o.value("port").toString().startsWith(QLatin1String("COM")));
        QVERIFY(!o.value("device").toString().isEmpty());
        QVERIFY(!o.value("state").toString().isEmpty());
        byPort.insert(o.value("port").toString(), o);
    }
    QCOMPARE(byPort.value("COM1").value("device").toString(), ptyOf(com1));
    QCOMPARE(byPort.value("COM1").value("state").toString(), QStringLiteral("openable"));
    QCOMPARE(byPort.value("COM1").value("present").toBool(), true);
    // A port that can be opened carries no reason; the key is left out rather than empty.
    QVERIFY(!byPort.value("COM1").contains("why"));
    QCOMPARE(byPort.value("COM2").value("device").toString(), ptyOf(com2));
    QCOMPARE(byPort.value("COM2").value("state").toString(), QStringLiteral("busy"));
    QCOMPARE(byPort.value("COM2").value("why").toString(), held);
    QCOMPARE(byPort.value("COM3").value("device").toString(), kAbsentDevice);
    QCOMPARE(byPort.value("COM3").value("state").toString(), QStringLiteral("missing"));
    QCOMPARE(byPort.value("COM3").value("present").toBool(), false);
    QCOMPARE(byPort.value("COM3").value("why").toString(),
             QStringLiteral("not present: no such device"));

    // Looking opens and closes only: the devices got nothing.
    holder.close();
    QByteArray received;
    // The holder had to be closed first only for COM2; the marker goes to COM1, which the test did
    // not hold open.
    QVERIFY(settledReceived(*com1, &received));
    QCOMPARE(received, QByteArray());

    const CliResult bad = runCli({"ports", "--frobnicate"});
    QVERIFY2(bad.finished && bad.code == 2, qPrintable(bad.describe()));
}

// --- help and version ----------------------------------------------------

void CliTest::helpAndVersion_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("help");
    QTest::newRow("--help") << QStringList{"--help"} << true;
    QTest::newRow("-h") << QStringList{"-h"} << true;
    QTest::newRow("help") << QStringList{"help"} << true;
    // A command's own help: tst_cli_usage.
    QTest::newRow("--version") << QStringList{"--version"} << false;
    QTest::newRow("-V") << QStringList{"-V"} << false;
}

void CliTest::helpAndVersion()
{
    QFETCH(QStringList, args);
    QFETCH(bool, help);
    const CliResult r = runCli(args);
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    QCOMPARE(r.err, QByteArray());
    if (!help) {
        QCOMPARE(r.out, QByteArray("hexvane " HEXVANE_VERSION "\n"));
        return;
    }
    const QString text = QString::fromLocal8Bit(r.out);
    QVERIFY(text.startsWith(QLatin1String("Usage:\n")));
    for (const char *command : {"flash", "check", "ports"})
        QVERIFY2(text.contains(QStringLiteral("hexvane %1 ").arg(QLatin1String(command))), command);
    // The search for the codes starts at this heading, so a number elsewhere in the help does not
    // count. Each code needs a line of its own with some text after it.
    const qsizetype codes = text.indexOf(QLatin1String("Exit codes:\n"));
    QVERIFY(codes > 0);
    for (int code : {0, 1, 2, 3, 4, 5, 130}) {
        const QRegularExpression line(QStringLiteral("^  %1 +\\S").arg(code),
                                      QRegularExpression::MultilineOption);
        QVERIFY2(line.match(text, codes).hasMatch(), qPrintable(QString::number(code)));
    }
}

// --- the flash session's endings -----------------------------------------

void CliTest::jsonAlwaysEndsPerBoard_data()
{
    QTest::addColumn<QString>("fileKind"); // good, conflict, missing, empty
    QTest::addColumn<QString>("ports");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("completed") << "good" << "COM1" << 0 << "completed";
    QTest::newRow("missing file") << "missing" << "COM1" << 3 << "file-error";
    QTest::newRow("missing file, two boards") << "missing" << "COM1,COM2" << 3 << "file-error";
    QTest::newRow("check refuses") << "conflict" << "COM1" << 5 << "file-problems";
    QTest::newRow("empty file, two boards") << "empty"
                                            << "COM1,COM2" << 3 << "nothing-to-send";
    // COM2 is the number that the test points at the absent device.
    QTest::newRow("absent port") << "good" << "COM2" << 4 << "port-error";
    // Even a port that cannot exist gets an end event, under the name it was given by.
    QTest::newRow("a usage error: no such COM number") << "good"
                                                       << "COM9" << 2 << "usage-error";
}

void CliTest::jsonAlwaysEndsPerBoard()
{
    QFETCH(QString, fileKind);
    QFETCH(QString, ports);
    QFETCH(int, code);
    QFETCH(QString, outcome);
    AttachedDevice device(1);
    QVERIFY(device.started());
    setPortsEntry(2, kAbsentDevice);
    const QByteArray good = hexFile(hexgen::patternData(256, 3));
    // Any kind other than missing, good and empty is the file with conflict markers.
    const QString path =
        fileKind == QLatin1String("missing")
            ? m_run.files->filePath(QStringLiteral("none.hex"))
            : m_run.writeHex(fileKind == QLatin1String("good")    ? good
                             : fileKind == QLatin1String("empty") ? QByteArray()
                                                                  : conflictFile(good));
    const CliResult r = runCli({"flash", "-p", ports, "-s", "115200", "--json", path});
    QVERIFY2(r.finished && r.code == code, qPrintable(r.describe()));
    QList<QJsonObject> events;
    QString why;
    QVERIFY2(parseJsonLines(r.out, &events, &why), qPrintable(why + r.describe()));
    // Exactly one end per board, after everything else, each with the code.
    const QStringList boards = ports.split(',');
    // Checked before the last events are cut off, so that there is one for each board in the loop
    // below.
    QVERIFY(events.size() >= boards.size());
    // The ends must be the last events, in the order the ports were given. With two boards on a
    // missing file both carry the same outcome and code.
    const QList<QJsonObject> ends = events.mid(events.size() - boards.size());
    for (int i = 0; i < boards.size(); ++i) {
        QCOMPARE(ends[i].value("event").toString(), QStringLiteral("end"));
        QCOMPARE(ends[i].value("port").toString(), boards[i]);
        QCOMPARE(ends[i].value("outcome").toString(), outcome);
        QCOMPARE(ends[i].value("exit_code").toInt(), code);
    }
    for (const QJsonObject &e : events.mid(0, events.size() - boards.size()))
        QVERIFY(e.value("event").toString() != QLatin1String("end"));
}

void CliTest::settingsNeverWritten()
{
    // A config that numbers one device only; the system lists another that
    // has no number yet. Neither flash nor ports may write the file.
    AttachedDevice com3(3);
    // Attached as COM7 only to have a second real device; its entry is emptied next, which leaves
    // a device that the settings do not number.
    AttachedDevice other(7);
    QVERIFY(com3.started() && other.started());
    QVERIFY(SavedSettings::Write(QStringLiteral("Vantrel"), QStringLiteral("Ports"),
                                 QStringLiteral("COM7"), QString()));
    const QByteArray before = readAll(m_run.config->confFile());
    QVERIFY(!before.contains(ptyOf(other).toLocal8Bit()));

    QProcess p;
    QProcessEnvironment env = childEnvironment(m_run.config->path());
    // Replaces the empty list that childEnvironment sets, so that the child sees this one device
    // as if the system had listed it. startCli would set the usual environment again, hence the
    // separate way of running the child here.
    env.insert(QStringLiteral("HEXVANE_DEVICE_LIST"), ptyOf(other));
    const auto run = [&](const QStringList &args) {
        p.setProcessEnvironment(env);
        p.setStandardInputFile(QProcess::nullDevice());
        QElapsedTimer clock;
        clock.start();
        p.start(QStringLiteral(HEXVANE_EXECUTABLE), args);
        p.waitForStarted();
        return collect(p, clock);
    };
    const QString path = m_run.writeHex(hexFile(hexgen::patternData(128, 4)));
    CliResult r = run({"flash", "-p", "COM3", "-s", "115200", path});
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    r = run({"ports", "--json"});
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    QCOMPARE(readAll(m_run.config->confFile()), before);

    // The new device is numbered as the window would number it, and marked
    // as not saved; the saved one as saved.
    QList<QJsonObject> rows;
    QString why;
    QVERIFY2(parseJsonLines(r.out, &rows, &why), qPrintable(why));
    bool sawOther = false;
    for (const QJsonObject &row : rows) {
        if (row.value("device").toString() == ptyOf(other)) {
            sawOther = true;
            // The device gets the number COM1, which no entry here uses, and the row says it is
            // not saved. The comparison of the file above shows that this numbering stays in the
            // output.
            QCOMPARE(row.value("port").toString(), QStringLiteral("COM1"));
            QCOMPARE(row.value("saved").toBool(), false);
        } else if (row.value("port").toString() == QLatin1String("COM3")) {
            QCOMPARE(row.value("saved").toBool(), true);
        }
    }
    QVERIFY2(sawOther, r.out.constData());
}

void CliTest::barePortName_data()
{
    QTest::addColumn<QString>("command"); // flash or station
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>(
        "here"); // in the working folder: "board" (a link to the device), "file", ""
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("pattern"); // the whole of stdout (code 0) or stderr
    QTest::newRow("a file in the working folder is that file")
        << "flash"
        << "board"
        << "board" << 0
        << "Flash complete: fw\\.hex to board \\({files}/board\\) at 115200 bps, 2 lines in "
           "\\d+\\.\\d s\n";
    // /dev/null exists but is no serial port, so opening it fails with code 4. The message shows
    // the full path that the bare name led to.
    QTest::newRow("else the one under /dev, named as opened")
        << "flash"
        << "null"
        << "" << 4 << "hexvane: null \\(/dev/null\\): [^\n]+\n";
    const QString both =
        "hexvane: usage: 'null' is both {files}/null in the working folder and /dev/null: give "
        "the path of the one meant \\(\\./null or /dev/null\\) \\(see hexvane --help\\)\n";
    QTest::newRow("in both places: a usage error naming both") << "flash"
                                                               << "null"
                                                               << "file" << 2 << both;
    QTest::newRow("in both places, the station too") << "station"
                                                     << "null"
                                                     << "file" << 2 << both;
}

// A bare name is not silently a device under /dev: a file of that name in
// the working folder is the one meant.
void CliTest::barePortName()
{
    QFETCH(QString, command);
    QFETCH(QString, port);
    QFETCH(QString, here);
    QFETCH(int, code);
    QFETCH(QString, pattern);
    AttachedDevice device;
    QVERIFY(device.started());
    // The smallest useful file: one data byte 0x11 at address 0 and the end record, the two lines
    // that the summary counts.
    const QString path = m_run.writeHex(":0100000011EE\r\n:00000001FF\r\n");
    // The link gives the pseudo-terminal a bare name in the child's working folder. In the other
    // case a plain file named "null" competes with /dev/null.
    if (here == QLatin1String("board"))
        QVERIFY(QFile::link(ptyOf(device), m_run.files->filePath(port)));
    else if (here == QLatin1String("file"))
        QVERIFY(WriteFile(m_run.files->filePath(port), {}));

    const CliResult r = runCli({command, "-p", port, "-s", "115200", path});
    QVERIFY2(r.finished && r.code == code, qPrintable(r.describe()));
    // This variable hides the function of the same name, so the placeholder is replaced by hand,
    // with the folder escaped for the pattern.
    const QString filled =
        QString(pattern).replace("{files}", QRegularExpression::escape(m_run.files->path()));
    QVERIFY2(matchesWhole(code == 0 ? r.out : r.err, filled), qPrintable(r.describe()));
    // One start command for the row that succeeds, none for the others: the comparison itself
    // becomes the count, 1 or 0.
    QCOMPARE(device->startCommands(), size_t(code == 0));
}

void CliTest::waitSeesPortsChange_data()
{
    QTest::addColumn<QString>("change");
    // COM2 is not in [Ports] when the wait begins:
    QTest::newRow("recorded as hexvane-vboot --com 2 records it") << "vboot";
    QTest::newRow("recorded in place, as an editor may write it") << "in place";
    // COM2 is recorded for a link outside /dev, in a folder not there yet:
    QTest::newRow("the entry's link appears") << "link";
}

// flash --wait -p COM2 finds COM2 however it comes: a [Ports] entry written
// after the wait began, or the link an entry names appearing where no device
// watch would look.
void CliTest::waitSeesPortsChange()
{
    QFETCH(QString, change);
    // A bare device and not an AttachedDevice, so that COM2 has no entry until the test makes one.
    vboot::VirtualBootloader device;
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    const QString pty = QString::fromStdString(device.devicePath());
    const QString link = m_run.files->filePath(QStringLiteral("later/board"));
    if (change == QLatin1String("link"))
        setPortsEntry(2, link);
    const QByteArray file = hexFile(hexgen::patternData(256, 8));
    const QString path = m_run.writeHex(file);

    QProcess p;
    QElapsedTimer clock;
    clock.start();
    startCli(p, {"flash", "--json", "--wait=15", "-p", "COM2", "-s", "115200", path});
    QVERIFY(p.waitForStarted());
    QByteArray out;
    // The change must come after the wait has begun, so the test holds until the waiting event is
    // seen. Each read takes the bytes out of QProcess, so they are gathered in out; the wait also
    // ends if the child gives up early, which the check below tells apart.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     out += p.readAllStandardOutput();
                     return out.contains("\"event\":\"waiting\"") || p.state() != QProcess::Running;
                 },
                 kRunBound),
             out.constData());
    QVERIFY2(p.state() == QProcess::Running, out.constData());

    const std::string config = m_run.config->path().toStdString();
    if (change == QLatin1String("vboot")) {
        QVERIFY2(vboot::writePortsEntry(config, 2, pty.toStdString(), &error), error.c_str());
    } else if (change == QLatin1String("in place")) {
        // The same text, written over the file itself rather than renamed in.
        QTemporaryDir copy;
        // The entry is added to a copy in another folder, and the resulting text is then written
        // into the existing file. The settings file itself is not replaced by a new one, so a
        // watch must notice a change of content.
        QVERIFY(QFile::copy(m_run.config->confFile(), copy.filePath("Vantrel.conf")));
        QVERIFY2(vboot::writePortsEntry(copy.path().toStdString(), 2, pty.toStdString(), &error),
                 error.c_str());
        QFile conf(m_run.config->confFile());
        QVERIFY(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
        conf.write(readAll(copy.filePath("Vantrel.conf")));
        conf.close();
    } else {
        // The folder comes first and the link after it: at the start of the wait there was not
        // even a folder at that place to look into.
        QVERIFY(QDir(m_run.files->path()).mkdir("later"));
        QVERIFY(QFile::link(pty, link));
    }
    const CliResult r = collect(p, clock);
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    QVERIFY(device.waitForLines(size_t(wireLines(file).size()), 5000));
    // However COM2 appeared, the file is sent once, from a single start command.
    QCOMPARE(device.startCommands(), size_t(1));
    QVERIFY(device.image() == ImageOf(hexgen::patternData(256, 8)));
}

void CliTest::oneDeviceUnderTwoNames()
{
    vboot::Options options;
    // 2000 bytes make 126 lines, about 2.5 s at 20 ms each, so the first run still holds the port
    // when the second one tries.
    options.writeTimeMs = 20;
    AttachedDevice device(options, 3);
    QVERIFY(device.started());
    const QString link = m_run.files->filePath(QStringLiteral("board"));
    QVERIFY(QFile::link(ptyOf(device), link));
    const QString path = m_run.writeHex(hexFile(hexgen::patternData(2000, 6)));

    // In one run: a usage error that names both.
    CliResult r = runCli({"flash", "-p", "COM3," + link, "-s", "115200", path});
    QVERIFY2(r.finished && r.code == 2, qPrintable(r.describe()));
    QVERIFY2(r.err.contains("COM3 and " + link.toLocal8Bit() + " are the same device"),
             qPrintable(r.describe()));
    // Read straight from the device and not through settledReceived, whose marker would stay in
    // the record and spoil the next comparison with empty.
    QCOMPARE(QByteArray::fromStdString(device->received()), QByteArray());
    // A station's two slots on it are refused the same way.
    r = runCli({"station", "-p", "COM3", "-p", link, "-s", "115200", path});
    QVERIFY2(r.finished && r.code == 2, qPrintable(r.describe()));
    QVERIFY2(r.err.contains("COM3 and " + link.toLocal8Bit() + " are the same device"),
             qPrintable(r.describe()));
    QCOMPARE(QByteArray::fromStdString(device->received()), QByteArray());

    // In two runs, the second by the other name, as root too: busy, with the
    // first as its holder, and nothing of it reaches the device.
    QProcess first;
    QElapsedTimer clock;
    clock.start();
    startCli(first, {"flash", "-p", "COM3", "-s", "115200", path});
    QVERIFY(first.waitForStarted());
    // Five lines show that the first run has the port open before the second one is started.
    QVERIFY(device->waitForLines(5, kRunBound));
    r = runCli({"flash", "-p", link, "-s", "115200", path});
    QVERIFY2(r.finished && r.code == 4, qPrintable(r.describe()));
    QVERIFY2(r.err.contains(QStringLiteral("busy: held by hexvane (pid %1)")
                                .arg(first.processId())
                                .toLocal8Bit()),
             qPrintable(r.describe()));
    const CliResult done = collect(first, clock);
    QVERIFY2(done.finished && done.code == 0, qPrintable(done.describe()));
    // Only the first run's start command arrived, and it ended well, so the refused run did not
    // disturb it.
    QCOMPARE(device->startCommands(), size_t(1));
}

void CliTest::fileNameNotUtf8()
{
    // The system's own bytes, which are no valid UTF-8: the file opens by them.
    AttachedDevice device(1);
    QVERIFY(device.started());
    const QByteArray file = hexFile(hexgen::patternData(64, 2));
    const QByteArray name = QFile::encodeName(m_run.files->path()) + "/bad\xff" "name.hex";
    {
        // Opened with the raw bytes of the name, as a QString could not hold the byte 0xFF
        // unchanged.
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, file.constData(), size_t(file.size())), ssize_t(file.size()));
        ::close(fd);
    }
    // QTemporaryDir cannot remove a name that is no valid UTF-8.
    const auto remove = qScopeGuard([&] { ::unlink(name.constData()); });
    // Arguments go to the child as bytes through a shell: QProcess would
    // encode them as UTF-8 text. By its whole path and, in its folder, by
    // its name alone.
    const QString receipt = m_run.files->filePath("receipt.json");
    // What the device should hold after both flashes, one after the other. It is checked once at
    // the end, so that the marker line does not land between the two.
    QByteArray expected;
    for (const bool relative : {false, true}) {
        for (const char *command : {"check", "flash"}) {
            const bool flash = qstrcmp(command, "flash") == 0;
            QProcess p;
            p.setProcessEnvironment(childEnvironment(m_run.config->path()));
            p.setStandardInputFile(QProcess::nullDevice());
            p.setWorkingDirectory(m_run.files->path());
            // In the script $0 is the executable, $1 the folder and $2 the receipt. exec puts the
            // command in the place of the shell, so the exit code collected is its own. The
            // shell's printf turns \377 into the byte 0xFF.
            const QByteArray script = QByteArray("exec \"$0\" ") + command +
                                      (flash ? " -p COM1 -s 115200 --receipt \"$2\"" : "") +
                                      (relative ? " \"$(printf 'bad\\377name.hex')\""
                                                : " \"$(printf '%s/bad\\377name.hex' \"$1\")\"");
            QElapsedTimer clock;
            clock.start();
            p.start(QStringLiteral("sh"),
                    {QStringLiteral("-c"), QString::fromLatin1(script),
                     QStringLiteral(HEXVANE_EXECUTABLE), m_run.files->path(), receipt});
            QVERIFY(p.waitForStarted());
            const CliResult r = collect(p, clock);
            QVERIFY2(r.finished && r.code == 0,
                     qPrintable(QStringLiteral("%1, %2:\n%3")
                                    .arg(command, relative ? "by its name" : "by its path",
                                         r.describe())));
            if (!flash)
                continue;
            expected += ExpectedWire(file);
            // The receipt names that file by its whole path (JSON text holds
            // no byte that is not UTF-8: it shows as a replacement), and its
            // hash.
            QFile f(receipt);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QJsonObject sent =
                QJsonDocument::fromJson(f.readAll()).object().value("file").toObject();
            const QString path = sent.value("path").toString();
            // Holds for the relative name too: the receipt must give the whole folder even when
            // the command was given the name alone.
            QCOMPARE(QFileInfo(path).path(), m_run.files->path());
            QVERIFY2(path.endsWith("name.hex"), qPrintable(path));
            QCOMPARE(sent.value("sha256").toString(),
                     QString::fromLatin1(
                         QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex()));
        }
    }
    QByteArray received;
    QVERIFY(settledReceived(*device, &received));
    QCOMPARE(received, expected);
}

// Gives the tests a QCoreApplication without any window system. Its event loop drives qWaitFor,
// the polling checks and the socket notifier.
QTEST_GUILESS_MAIN(CliTest)
#include "tst_cli.moc"
