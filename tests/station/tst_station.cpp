// The station and the ports it takes, as a user runs them: the real hexvane
// executable as a process with no display, virtual boards that are plugged
// in and pulled out (a pty, and a link in a by-id or by-path folder the test
// makes and names to the program), and the ledger the runs leave.

#include "schemacheck.h"
#include "stationsupport.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <sys/stat.h>

using namespace station;

namespace {

constexpr size_t kImage = 1024; // 64 data records: a run is the start pause and a few ms

// Builds the repeated -p options for a command line, one pair per board in list order. Two boards
// VB01 and VB02 give "-p serial:VB01 -p serial:VB02", which callers splice in ahead of the file
// name.
QStringList slotsOf(const QList<Board *> &boards)
{
    QStringList args;
    for (Board *b : boards)
        args << QStringLiteral("-p") << b->selector();
    return args;
}

// /proc/PID: CPU ticks used and voluntary context switches so far.
struct ProcessLoad
{
    // Both counts start at -1, which no real reading gives, so a process that is gone or a file
    // that cannot be read is told apart from one that has used nothing. waitingSleeps() checks for
    // it before it trusts a difference.
    qint64 ticks = -1;
    qint64 switches = -1;
};

// Takes one reading of a running process from /proc. The numbers are totals since the process
// started, so a caller takes two readings and subtracts them.
ProcessLoad loadOf(qint64 pid)
{
    ProcessLoad l;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        // The second field of the stat line is the program's name in parentheses, and the name
        // itself may hold spaces or a ')'. Cutting after the last ')' and the space behind it
        // leaves the process state as fields[0], so the fields that proc numbers 14 and 15 land at
        // index 11 and 12.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 13)
            l.ticks = fields[11].toLongLong() + fields[12].toLongLong(); // utime + stime
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            // The match is on the start of the line because the file also has a
            // nonvoluntary_ctxt_switches line, which must not be taken for this one. The label
            // with its colon is 24 characters long, so mid(24) leaves the number and its white
            // space.
            if (line.startsWith("voluntary_ctxt_switches:"))
                l.switches = line.mid(24).trimmed().toLongLong();
        }
    }
    return l;
}

// Gives the hash as lower-case hex, the form the ledger rows are compared in. A file that cannot
// be opened gives an empty string, which then fails the comparison in the caller.
QString sha256Of(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(
        QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
}

// A small file system of the test's own (a tmpfs), which it can fill: the
// disk that is full. Needs root; unmounted at the end.
class SmallDisk
{
public:
    // The mount point is made first, as mount needs an existing folder. QProcess::execute waits
    // for the command and gives a negative value when it cannot be started, so a missing tool and
    // a refused mount both leave mounted() false. Callers must look at mounted() before they use
    // the path, or they would fill the real disk behind it.
    explicit SmallDisk(const QString &path) : m_path(path)
    {
        QDir().mkpath(path);
        m_mounted =
            QProcess::execute(QStringLiteral("mount"),
                              {"-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", path}) == 0;
    }
    // Unmounts what the constructor mounted and nothing else. If a plain umount is refused, for
    // instance because a process still has a file open there, the lazy form detaches the folder at
    // once. Declare the disk after the Bench whose folder it lies in: locals go in reverse order,
    // so the mount is gone before the Bench is.
    ~SmallDisk()
    {
        if (m_mounted && QProcess::execute(QStringLiteral("umount"), {m_path}) != 0)
            QProcess::execute(QStringLiteral("umount"), {"-l", m_path});
    }
    bool mounted() const { return m_mounted; }
    QString path() const { return m_path; }
    // Writes a file until the disk takes no more; whether it ended full.
    bool fill()
    {
        QFile f(QDir(m_path).filePath(QStringLiteral("filler")));
        // Unbuffered, so that each block goes to the file system as it is written and a full disk
        // shows in that very call. With a buffer the failure would come later, at a flush, and the
        // loop would run on past it.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray block(4096, 'x');
        // The loop has no body: the write is the work and the condition at once. It ends at the
        // first block that is not taken whole. With size=1m that is after at most 1048576 / 4096 =
        // 256 blocks, fewer when the station's own files already take room.
        while (f.write(block) == block.size()) {
        }
        return f.error() != QFileDevice::NoError;
    }
    // Gives the room back by removing the filler alone; what the station wrote on the disk stays.
    // The mid-shift test needs this before it reads the ledger and the receipts.
    void empty() { QFile::remove(QDir(m_path).filePath(QStringLiteral("filler"))); }

private:
    QString m_path;
    bool m_mounted = false;
};

// The immutable flag on a file or folder (chattr +i: not even root writes
// it), taken off at the end.
class Immutable
{
public:
    // Sets the flag through the chattr tool, which needs root and a file system that knows the
    // flag. A failure is not fatal here: set() tells it, and the test skips itself.
    explicit Immutable(const QString &path) : m_path(path)
    {
        m_set = QProcess::execute(QStringLiteral("chattr"), {"+i", path}) == 0;
    }
    // The flag has to come off before the test's folder can be deleted, since an immutable file
    // cannot be removed. So an object of this class must be destroyed before the Bench that holds
    // the path.
    ~Immutable()
    {
        if (m_set)
            QProcess::execute(QStringLiteral("chattr"), {"-i", m_path});
    }
    bool set() const { return m_set; }

private:
    QString m_path;
    bool m_set = false;
};

// Puts each object on a line of its own as compact JSON, for the message of a failed check. It
// takes any list of objects; the callers here hand it ledger rows.
QString eventsText(const QList<QJsonObject> &events)
{
    QStringList lines;
    for (const QJsonObject &e : events)
        lines << QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact));
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data fills the table of
// rows for the slot of the same name without it. Each test makes its own Bench, so boards,
// settings and ledger are not shared between tests or between rows, and the tests do not depend on
// their order.
class StationTest : public QObject
{
    Q_OBJECT

private slots:
    void flashBySelector_data();
    void flashBySelector();
    void portsListsBothSelectors();
    void portsTellsTheTwoPortsOfADualAdapterApart();
    void waitForBoards_data();
    void waitForBoards();
    void waitingSleeps();
    void eachBoardOnce_data();
    void eachBoardOnce();
    void failedBoardStaysFail();
    void boardThatComesBack_data();
    void boardThatComesBack();
    void ctrlCEndsWithTheCounts();
    void ctrlCStopsABoardBetweenLines();
    void boardsEndTheShift_data();
    void boardsEndTheShift();
    void ledgerHasEveryAttempt();
    void oneStationPerLedger();
    void fileChangedMidShift();
    void fileWithProblemsFlashesNothing();
    void receiptsFolderCheckedFirst();
    void intoTheBootloaderBeforeEachBoard();
    void controlCharactersShownEscaped();
    void fileThatIsNoFile_data();
    void fileThatIsNoFile();
    void unwritableRecordAtStart_data();
    void unwritableRecordAtStart();
    void fullDiskMidShift_data();
    void fullDiskMidShift();
};

// --- flash -p serial:... / usb:... ----------------------------------------

void StationTest::flashBySelector_data()
{
    // The values in a row are taken in the order of these columns, and QFETCH in the test must ask
    // for the same name and type. The words in braces are filled in by the test, since a link or a
    // pty's path is not known when the table is built.
    QTest::addColumn<QString>("port");       // {socket} stands for board 2's socket
    QTest::addColumn<QString>("portsEntry"); // COM3's [Ports] entry, if any
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("flashed");       // which board got the file: 1, 2, 0 none
    QTest::addColumn<QStringList>("named"); // what the error names
    QTest::newRow("serial number") << "serial:VB01"
                                   << "" << false << 0 << 1 << QStringList{};
    QTest::newRow("USB socket") << "usb:{socket}"
                                << "" << false << 0 << 2 << QStringList{};
    QTest::newRow("COM3, whose entry is a serial number")
        << "COM3"
        << "serial:VB02" << false << 0 << 2 << QStringList{};
    QTest::newRow("its by-id name") << "{link}"
                                    << "" << false << 0 << 1 << QStringList{};
    QTest::newRow("its device node") << "{node}"
                                     << "" << false << 0 << 1 << QStringList{};
    // A selector that matches nothing ends with exit 4 and no board started. The error must list
    // what could have been meant, TWIN included, though that one would be ambiguous if it were
    // used.
    QTest::newRow("no such serial number: those found are named")
        << "serial:VB09"
        << "" << false << 4 << 0
        << QStringList{"hexvane: serial:VB09: no device has USB serial number 'VB09'",
                       "serial:VB01", "serial:VB02", "serial:TWIN"};
    // Two matches are refused rather than settled by picking one. The "usb:" in the expected text
    // comes from twinA, which the test puts in a socket, so the user is shown a selector that does
    // tell the two apart.
    QTest::newRow("two devices share a serial number: both are named")
        << "serial:TWIN"
        << "" << false << 4 << 0 << QStringList{"serial:TWIN matches 2 devices", "usb:"};
    QTest::newRow("the same in --json: one end, exit 4")
        << "serial:VB09"
        << "" << true << 4 << 0 << QStringList{"serial:VB01"};
    // The error has to show the mapping as well as the missing number: COM3 alone would not tell
    // the user that the [Ports] entry is what needs changing.
    QTest::newRow("COM3, whose serial number is not there")
        << "COM3"
        << "serial:GONE" << false << 4 << 0 << QStringList{"COM3=serial:GONE", "serial:VB01"};
}

// Four boards are in place for every row, so a wrong choice of port shows as a start command on
// the wrong board. The test runs hexvane flash once, then checks the exit code, the receipt, the
// messages and what each board received.
void StationTest::flashBySelector()
{
    QFETCH(QString, port);
    QFETCH(QString, portsEntry);
    QFETCH(bool, json);
    QFETCH(int, code);
    QFETCH(int, flashed);
    QFETCH(QStringList, named);
    Bench bench;
    const QString file = bench.writeHex(kImage);
    Board one(bench, "VB01"), two(bench, "VB02"), twinA(bench, "TWIN", {}, 0),
        twinB(bench, "TWIN", {}, 1);
    for (Board *b : {&one, &two, &twinA, &twinB})
        QVERIFY(b->plug());
    // This is a name as udev writes it in the by-path folder; the usb: selector is that name with
    // the prefix in front. Board two and twinA each get one, board one gets none.
    const QString socket = QStringLiteral("pci-0000:00:14.0-usb-0:2:1.0-port0");
    QVERIFY(two.putInSocket(bench, socket));
    QVERIFY(twinA.putInSocket(bench, QStringLiteral("pci-0000:00:14.0-usb-0:4:1.0-port0")));
    // Done after the boards are plugged in, because {node} stands for a pty's path, which the
    // system picks at run time. A port without a placeholder passes through unchanged.
    port.replace(QStringLiteral("{socket}"), socket)
        .replace(QStringLiteral("{link}"), one.link())
        .replace(QStringLiteral("{node}"), QString::fromStdString(one.device().slavePath()));
    // The file is closed, and so flushed, when conf goes out of scope at the end of this block.
    // That must happen before the program starts, or it could read a settings file that is still
    // empty.
    if (!portsEntry.isEmpty()) {
        QFile conf(bench.config + QStringLiteral("/Vantrel.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("[Ports]\nCOM3=" + portsEntry.toUtf8() + "\n");
    }
    const QString receipt = QDir(bench.files).filePath("receipt.json");
    // --json is inserted at index 1, after the subcommand, so that the file name stays the last
    // argument.
    QStringList args{"flash", "-p", port, "-s", "115200", "--receipt", receipt, file};
    if (json)
        args.insert(1, QStringLiteral("--json"));
    const clirun::Ran r = clirun::Run(kProgram, args, bench.env(), bench.files);
    QVERIFY2(r.finished && r.code == code, qPrintable(r.describe()));
    if (flashed != 0) {
        // The receipt names the board, however the port was named.
        const Board &board = flashed == 1 ? one : two;
        QFile f(receipt);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // However the port was named, the receipt must identify the board by its own serial number
        // and by-id link. For "COM3" with the entry serial:VB02, that is VB02 and its link.
        const QJsonObject named =
            QJsonDocument::fromJson(f.readAll()).object().value("port").toObject();
        QCOMPARE(named.value("serial_number").toString(), board.serial());
        QCOMPARE(named.value("by_id").toString(), board.link());
    }
    // The explanation goes to stderr in text mode and is part of the JSON on stdout otherwise, so
    // the names are looked for where the mode puts them.
    const QString told = QString::fromLocal8Bit(json ? r.out : r.err);
    for (const QString &name : named)
        QVERIFY2(told.contains(name), qPrintable(name + QLatin1String(" not in:\n") + told));
    if (json) {
        // A run that fails before it opens a port still has to give exactly one line, the end
        // event. A reader of the stream can then rely on an end event even when nothing was
        // started.
        const QList<QByteArray> lines = r.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 1);
        const QJsonObject end = QJsonDocument::fromJson(lines.first()).object();
        QCOMPARE(end.value("event").toString(), QStringLiteral("end"));
        QCOMPARE(end.value("exit_code").toInt(), code);
        // The event repeats the port as the user gave it, not the device it leads to.
        QCOMPARE(end.value("port").toString(), port);
        const QString problems =
            schemacheck::Problems(QStringLiteral("flash-event.schema.json"), r.out, true);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }
    // The second argument picks the data pattern. It has to be the one writeHex() uses when it is
    // given a size alone; fileChangedMidShift() passes 6 to get other content.
    const auto image = ImageOf(hexgen::patternData(kImage, 5));
    // The comparison gives true or false, which becomes 1 or 0: the chosen board must have had
    // exactly one start command and the other none. The twins are added up, as neither may be
    // touched in any row.
    QCOMPARE(one.device().startCommands(), size_t(flashed == 1));
    QCOMPARE(two.device().startCommands(), size_t(flashed == 2));
    QCOMPARE(twinA.device().startCommands() + twinB.device().startCommands(), size_t(0));
    if (flashed == 1)
        QVERIFY(one.device().image() == image);
    if (flashed == 2)
        QVERIFY(two.device().image() == image);
}

// Board one has only its serial number, board two has a serial number and a socket. The pair shows
// that a selector is offered where it exists and left out where it does not, in the text and in
// the JSON alike.
void StationTest::portsListsBothSelectors()
{
    Bench bench;
    Board one(bench, "VB01"), two(bench, "VB02");
    QVERIFY(one.plug() && two.plug());
    const QString socket = QStringLiteral("pci-0000:00:14.0-usb-0:2:1.0-port0");
    QVERIFY(two.putInSocket(bench, socket));
    const clirun::Ran text = clirun::Run(kProgram, {"ports"}, bench.env(), bench.files);
    QVERIFY2(text.finished && text.code == 0, qPrintable(text.describe()));
    QVERIFY2(text.out.contains("-p serial:VB01"), text.out.constData());
    QVERIFY2(text.out.contains("-p serial:VB02, -p usb:" + socket.toUtf8()), text.out.constData());
    const clirun::Ran json = clirun::Run(kProgram, {"ports", "--json"}, bench.env(), bench.files);
    QVERIFY2(json.finished && json.code == 0, qPrintable(json.describe()));
    // Keyed by device path, so the test does not depend on the order in which the ports are
    // listed. A device that is not listed gives an empty object, and the comparisons below fail on
    // it instead of crashing.
    QMap<QString, QJsonObject> byDevice;
    for (const QByteArray &line : json.out.trimmed().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        byDevice.insert(o.value("device").toString(), o);
    }
    const QJsonObject first = byDevice.value(QString::fromStdString(one.device().slavePath()));
    const QJsonObject second = byDevice.value(QString::fromStdString(two.device().slavePath()));
    QCOMPARE(first.value("serial_selector").toString(), QStringLiteral("serial:VB01"));
    // The key must be absent, not present with an empty value: a script that tests for the key
    // would otherwise go on to use a selector that names nothing.
    QVERIFY(!first.contains("usb_selector"));
    QCOMPARE(second.value("serial_selector").toString(), QStringLiteral("serial:VB02"));
    QCOMPARE(second.value("usb_selector").toString(), "usb:" + socket);
    QCOMPARE(second.value("by_path").toString(), QDir(bench.byPath).filePath(socket));
}

// The two ports of a dual adapter share a serial number, so serial: names
// neither: each is suggested by what tells it apart, and that opens it.
void StationTest::portsTellsTheTwoPortsOfADualAdapterApart()
{
    Bench bench;
    const QString file = bench.writeHex(kImage);
    Board one(bench, "VB01"), twinA(bench, "TWIN", {}, 0), twinB(bench, "TWIN", {}, 1),
        twinC(bench, "TRIO", {}, 0), twinD(bench, "TRIO", {}, 1);
    for (Board *b : {&one, &twinA, &twinB, &twinC, &twinD})
        QVERIFY(b->plug());
    // Both names have the same USB port, 4, and differ in the interface, 1.0 and 1.1. That is how
    // one adapter with two serial ports looks, and the full name must be used to keep them apart.
    const QString socketA = QStringLiteral("pci-0000:00:14.0-usb-0:4:1.0-port0");
    const QString socketB = QStringLiteral("pci-0000:00:14.0-usb-0:4:1.1-port0");
    QVERIFY(twinA.putInSocket(bench, socketA) && twinB.putInSocket(bench, socketB));
    // TRIO's two ports are in no socket the system names: only their by-id
    // names tell them apart.

    const clirun::Ran text = clirun::Run(kProgram, {"ports"}, bench.env(), bench.files);
    QVERIFY2(text.finished && text.code == 0, qPrintable(text.describe()));
    const QString out = QString::fromLocal8Bit(text.out);
    // Finds the line of the listing that belongs to a board by its second column, the device path.
    // SectionSkipEmpty makes a run of padding spaces count as one separator. The whole column is
    // compared, so /dev/pts/1 does not match the line of /dev/pts/12. Without a match the result
    // is empty and the contains() checks fail.
    const auto rowOf = [&](Board &b) {
        const QString device = QString::fromStdString(b.device().slavePath());
        for (const QString &line : out.split('\n')) {
            if (line.section(' ', 1, 1, QString::SectionSkipEmpty) == device)
                return line;
        }
        return QString();
    };
    QVERIFY2(rowOf(one).contains("-p serial:VB01"), qPrintable(out));
    // Searched in the whole output, not just in the twins' rows: a shared serial number must not
    // be suggested anywhere, since using it would be refused as ambiguous.
    QVERIFY2(!out.contains("-p serial:TWIN") && !out.contains("-p serial:TRIO"), qPrintable(out));
    QVERIFY2(rowOf(twinA).contains("serial TWIN, shared by 2 ports") &&
                 rowOf(twinA).contains("-p usb:" + socketA),
             qPrintable(out));
    QVERIFY2(rowOf(twinB).contains("-p usb:" + socketB), qPrintable(out));
    // With no shared-out socket name to fall back on, the suggestion is the full path of the by-id
    // link, which -p takes as a device path.
    QVERIFY2(rowOf(twinC).contains("-p " + twinC.link()), qPrintable(out));
    QVERIFY2(rowOf(twinD).contains("-p " + twinD.link()), qPrintable(out));

    const clirun::Ran json = clirun::Run(kProgram, {"ports", "--json"}, bench.env(), bench.files);
    QVERIFY2(json.finished && json.code == 0, qPrintable(json.describe()));
    QMap<QString, QJsonObject> byDevice;
    for (const QByteArray &line : json.out.trimmed().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        byDevice.insert(o.value("device").toString(), o);
    }
    const QJsonObject a = byDevice.value(QString::fromStdString(twinA.device().slavePath()));
    QCOMPARE(a.value("serial_number").toString(), QStringLiteral("TWIN"));
    // The serial number itself is still reported; what is missing is the selector made from it,
    // because two ports answer to it.
    QVERIFY(!a.contains("serial_selector"));
    QCOMPARE(a.value("usb_selector").toString(), "usb:" + socketA);

    // What was suggested opens the one port it names.
    const clirun::Ran r =
        clirun::Run(kProgram, {"flash", "-p", "usb:" + socketB, "-s", "115200", file}, bench.env(),
                    bench.files);
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    QCOMPARE(twinA.device().startCommands(), size_t(0));
    QCOMPARE(twinB.device().startCommands(), size_t(1));
    QVERIFY(twinB.device().image() == ImageOf(hexgen::patternData(kImage, 5)));
}

// --- flash --wait ----------------------------------------------------------

void StationTest::waitForBoards_data()
{
    // A row says which ports are asked for and how many boards turn up, counted from board 1. In
    // the row where board 1 is there beforehand, plugged is 0, as nothing is added once the
    // program runs.
    QTest::addColumn<QStringList>("ports"); // {1} {2}: the boards' selectors
    QTest::addColumn<QString>("wait");      // the option as given
    QTest::addColumn<int>("plugged");       // boards plugged in once it waits
    QTest::addColumn<bool>("alreadyThere"); // board 1 is there before it starts
    QTest::addColumn<int>("code");
    // The pattern must match stderr from end to end, so an empty pattern means that nothing at all
    // may be written there.
    QTest::addColumn<QString>("err"); // a pattern for the whole of stderr

    QTest::newRow("appears while it waits")
        << QStringList{"{1}"} << "--wait=20" << 1 << false << 0 << "";
    QTest::newRow("no limit") << QStringList{"{1}"} << "--wait" << 1 << false << 0 << "";
    QTest::newRow("already there: no wait")
        << QStringList{"{1}"} << "--wait=20" << 0 << true << 0 << "";
    QTest::newRow("two ports: starts once the last is there")
        << QStringList{"{1}", "{2}"} << "--wait=20" << 2 << false << 0 << "";
    QTest::newRow("a device path that appears")
        << QStringList{"{link1}"} << "--wait=20" << 1 << false << 0 << "";
    // The reason in parentheses is the same one a run without --wait would have to give, here with
    // no device to list. The parentheses are escaped because the text is used as a regular
    // expression.
    QTest::newRow("none appears: exit 6")
        << QStringList{"{1}"} << "--wait=1" << 0 << false << 6
        << "hexvane: serial:VB01: no device appeared in 1 s \\(no device has USB serial number "
           "'VB01'; no serial device is there\\)\n";
    // Board 1 appears and board 2 does not. The message has to name the missing port and list
    // board 1 as found. The [^\n]* parts leave room for wording but cannot run over the end of a
    // line.
    QTest::newRow("one of two appears: exit 6, naming the other")
        << QStringList{"{1}", "{2}"} << "--wait=1.5" << 1 << false << 6
        << "hexvane: serial:VB02: no device appeared in 1.5 s [^\n]*found: "
           "[^\n]*serial:VB01\\)\\)\n";
}

// Starts flash with --wait, plugs boards in while it waits, and checks the exit code, the events
// and the time it took to react. The order matters: a board is plugged in only after the program
// has said that it waits, except in the row that tests the opposite.
void StationTest::waitForBoards()
{
    QFETCH(QStringList, ports);
    QFETCH(QString, wait);
    QFETCH(int, plugged);
    QFETCH(bool, alreadyThere);
    QFETCH(int, code);
    QFETCH(QString, err);
    Bench bench;
    const QString file = bench.writeHex(kImage);
    Board one(bench, "VB01"), two(bench, "VB02");
    QStringList args{"flash", "--json", wait, "-s", "115200"};
    // Each port is taken by value, so the placeholders are replaced in a copy and the fetched list
    // stays as it was. {link1} does not collide with {1}, as the brace is part of the pattern.
    for (QString p : ports) {
        p.replace("{1}", one.selector())
            .replace("{2}", two.selector())
            .replace("{link1}", one.link());
        args << QStringLiteral("-p") << p;
    }
    args << file;
    if (alreadyThere)
        QVERIFY(one.plug());
    Process hexvane;
    QVERIFY(hexvane.start(bench, args));
    QElapsedTimer clock;
    clock.start();
    if (!alreadyThere) {
        // One waiting event is expected for each port asked for, so with two ports the test goes
        // on after the second.
        QVERIFY2(hexvane.waitFor("waiting", int(ports.size())), qPrintable(hexvane.describe()));
        QTest::qWait(200); // waiting, not just started
    }
    QList<Board *> boards{&one, &two};
    for (int i = 0; i < plugged; ++i)
        QVERIFY(boards[i]->plug());
    QCOMPARE(hexvane.finish(), code);
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(err))
                 .match(QString::fromLocal8Bit(hexvane.err()))
                 .hasMatch(),
             qPrintable(hexvane.describe()));
    // Exactly one of the two holds: either the board was there and nothing was waited for, or
    // there is at least one waiting event.
    QCOMPARE(hexvane.eventsOf("waiting").isEmpty(), alreadyThere);
    // Every line is a flash event as published, the waiting ones too.
    QByteArray lines;
    for (const QJsonObject &e : hexvane.events())
        lines += QJsonDocument(e).toJson(QJsonDocument::Compact) + '\n';
    const QString problems =
        schemacheck::Problems(QStringLiteral("flash-event.schema.json"), lines, true);
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
    // Every port gets its end event, also the one that did appear in a run that gave up. When the
    // run fails, each of them carries the exit code of the whole run.
    QCOMPARE(hexvane.eventsOf("end").size(), ports.size());
    for (const QJsonObject &end : hexvane.eventsOf("end"))
        QVERIFY2(end.value("exit_code").toInt() == code || code == 0,
                 qPrintable(hexvane.describe()));
    if (code == 6) {
        // "--wait=" is 7 characters long, so mid(7) leaves the number: "--wait=1.5" gives 1.5 and
        // a limit of 1500 ms. The run must not give up before that. Both rows that end in 6 have a
        // number there.
        const qint64 limitMs = qint64(wait.mid(7).toDouble() * 1000);
        QVERIFY2(clock.elapsed() >= limitMs, qPrintable(QString::number(clock.elapsed())));
        // A run that lacks one of its ports starts none of them, so the board that did appear must
        // not have had a start command.
        QCOMPARE(one.device().startCommands() + two.device().startCommands(), size_t(0));
        return;
    }
    // Started within 250 ms of the last board's appearance: the first line
    // comes the start pause after the start command.
    const Board *last = boards[qMax(plugged, 1) - 1];
    for (int i = 0; i < qMax(plugged, 1); ++i) {
        QCOMPARE(boards[i]->device().startCommands(), size_t(1));
        QVERIFY(boards[i]->device().image() == ImageOf(hexgen::patternData(kImage, 5)));
    }
    if (!alreadyThere) {
        const auto timings = boards[0]->device().timings();
        QVERIFY(!timings.empty());
        const qint64 startNs = timings.front().firstByteNs - qint64(500) * 1000000;
        const qint64 afterMs = (startNs - last->pluggedAt()) / 1000000;
        QVERIFY2(afterMs <= 250, qPrintable(QStringLiteral("started %1 ms after").arg(afterMs)));
    }
}

// While it waits, it sleeps: woken by the link's event alone, not by a timer.
void StationTest::waitingSleeps()
{
    Bench bench;
    const QString file = bench.writeHex(kImage);
    Board one(bench, "VB01");
    Process hexvane;
    QVERIFY(hexvane.start(bench, {"flash", "--json", "--wait=30", "-p", one.selector(), file}));
    QVERIFY2(hexvane.waitFor("waiting"), qPrintable(hexvane.describe()));
    // Lets the work of starting up and of writing the waiting event settle, so that the first
    // reading is taken from a process that has gone to sleep.
    QTest::qWait(100);
    const ProcessLoad before = loadOf(hexvane.pid());
    QTest::qWait(2000);
    const ProcessLoad after = loadOf(hexvane.pid());
    QVERIFY(before.ticks >= 0 && before.switches >= 0);
    // A look every 100 ms would be 20 wakes; a tick is 10 ms of CPU.
    QVERIFY2(after.switches - before.switches <= 3,
             qPrintable(QStringLiteral("%1 wakes in 2 s").arg(after.switches - before.switches)));
    // A process that spins without giving up the CPU would make few voluntary switches and pass
    // the check above, so the CPU time is checked as well.
    QVERIFY2(after.ticks - before.ticks <= 1,
             qPrintable(QStringLiteral("%1 ticks in 2 s").arg(after.ticks - before.ticks)));
    // The quiet must not come from having stopped looking: the board plugged in now has to wake
    // the program and be flashed to the end.
    QVERIFY(one.plug());
    QCOMPARE(hexvane.finish(), 0);
}

// --- station ---------------------------------------------------------------

void StationTest::eachBoardOnce_data()
{
    // The two modes differ in what the station takes. With selectors it has a fixed set of slots
    // and leaves other devices alone; without -p each device that appears gets a slot, so an extra
    // board is flashed too.
    QTest::addColumn<int>("boards");
    QTest::addColumn<bool>("selectors"); // -p serial:... per board; else no -p, each in a socket
    QTest::newRow("2 boards by serial number") << 2 << true;
    QTest::newRow("4 boards by serial number") << 4 << true;
    QTest::newRow("3 boards, no -p: every device that appears") << 3 << false;
}

// Follows a shift through three stages: each board flashed once as it arrives, nothing repeated
// while they stay in place, and a board that passed left alone when it comes back. The events, the
// boards' own counters, the summary and the ledger must all give the same number.
void StationTest::eachBoardOnce()
{
    QFETCH(int, boards);
    QFETCH(bool, selectors);
    Bench bench;
    const QString file = bench.writeHex(kImage);
    // The boards are held by pointer so that their addresses stay put while the vector grows; list
    // keeps plain pointers to them, which are valid as long as all is.
    std::vector<std::unique_ptr<Board>> all;
    QList<Board *> list;
    for (int i = 1; i <= boards; ++i) {
        all.push_back(
            std::make_unique<Board>(bench, QStringLiteral("VB%1").arg(i, 2, 10, QLatin1Char('0'))));
        list << all.back().get();
    }
    QStringList args{"station", "--json", "-s", "115200", "--station", "line-1"};
    if (selectors)
        args += slotsOf(list);
    args << file;
    Process hexvane;
    QVERIFY(hexvane.start(bench, args));
    QVERIFY2(hexvane.waitFor("station"), qPrintable(hexvane.describe()));
    // One after another, each while the one before is still on its way.
    for (int i = 0; i < boards; ++i) {
        QVERIFY(list[i]->plug());
        if (!selectors)
            QVERIFY(list[i]->putInSocket(
                bench, QStringLiteral("pci-0000:00:14.0-usb-0:%1:1.0-port0").arg(i + 1)));
        // Waits for the start of this board, not for its end, so the next one is plugged in while
        // this one may still be receiving. That is what makes the boards overlap.
        QVERIFY2(hexvane.waitFor("start", i + 1), qPrintable(hexvane.describe()));
    }
    QVERIFY2(hexvane.waitFor("end", boards), qPrintable(hexvane.describe()));
    // Left in place, a board is not flashed again, whatever else happens:
    // another board comes and goes meanwhile.
    Board other(bench, "VB99");
    QVERIFY(other.plug());
    if (!selectors)
        QVERIFY(other.putInSocket(bench, QStringLiteral("pci-0000:00:14.0-usb-0:9:1.0-port0")));
    if (!selectors)
        QVERIFY2(hexvane.waitFor("end", boards + 1), qPrintable(hexvane.describe()));
    else
        QTest::qWait(700);
    other.unplug();
    QTest::qWait(300);
    const auto image = ImageOf(hexgen::patternData(kImage, 5));
    // Gathers the slot names in a set to show that no two attempts shared a slot. With 3 boards
    // and no -p the extra board brings the size to 4.
    QSet<QString> slotNames;
    for (const QJsonObject &end : hexvane.eventsOf("end")) {
        QCOMPARE(end.value("outcome").toString(), QStringLiteral("completed"));
        slotNames.insert(end.value("slot").toString());
    }
    QCOMPARE(slotNames.size(), boards + (selectors ? 0 : 1));
    for (Board *b : list) {
        QCOMPARE(b->device().startCommands(), size_t(1));
        QVERIFY(b->device().image() == image);
    }
    QCOMPARE(other.device().startCommands(), size_t(selectors ? 0 : 1));
    // Pulled out and plugged in again: by its serial number, the board that
    // passed; not flashed again in this shift.
    const int ends = int(hexvane.eventsOf("end").size());
    const int removed = int(hexvane.eventsOf("removed").size());
    list[0]->unplug();
    QVERIFY2(hexvane.waitFor("removed", removed + 1), qPrintable(hexvane.describe()));
    QVERIFY(list[0]->plug());
    if (!selectors)
        QVERIFY(list[0]->putInSocket(bench, QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0-port0")));
    QVERIFY2(hexvane.waitFor("notice"), qPrintable(hexvane.describe()));
    QCOMPARE(list[0]->device().startCommands(), size_t(0)); // the new pty's
    hexvane.interrupt();
    // 130 is the shell's number for a process ended by Ctrl+C, 128 plus signal 2. The station
    // gives it even when every board passed.
    QCOMPARE(hexvane.finish(), 130);
    // The count has not moved since before the board came back: the notice took the place of a
    // further attempt, and the ledger below must have no row for it either.
    QCOMPARE(hexvane.eventsOf("end").size(), ends);
    const QJsonObject summary = hexvane.eventsOf("summary").value(0);
    QCOMPARE(summary.value("pass").toInt(), ends);
    QCOMPARE(summary.value("fail").toInt(), 0);
    // Every attempt is a row, each once.
    const LedgerListing ledger = ReadLedger(bench);
    QVERIFY2(ledger.ok, qPrintable(ledger.why));
    QCOMPARE(ledger.rows.size(), ends);
    QCOMPARE(ledger.counts.value("pass").toInt(), ends);
}

// A board that passed goes and comes back (a USB bootloader does so as it
// starts the new firmware): by its USB serial number it is not flashed again
// in this shift, and its slot says so; --again flashes it, and a board with
// no serial number is a new board, as ever.
void StationTest::boardThatComesBack_data()
{
    QTest::addColumn<bool>("serial"); // by-id, with a serial number; else a plain link
    QTest::addColumn<bool>("again");
    QTest::addColumn<bool>("flashedAgain");
    QTest::newRow("by serial number: left alone") << true << false << false;
    QTest::newRow("by serial number, --again: flashed") << true << true << true;
    QTest::newRow("no serial number: a new board") << false << false << true;
}

// Plugs one board in, lets it pass, pulls it out and plugs it in again, then checks what the
// station makes of the second arrival. Each replug gives a new pty with its own counters, so the
// expected number of start commands is 1 when flashed again and 0 when left alone, not 2 and 1.
void StationTest::boardThatComesBack()
{
    QFETCH(bool, serial);
    QFETCH(bool, again);
    QFETCH(bool, flashedAgain);
    Bench bench;
    const QString file = bench.writeHex(kImage);
    Board board(bench, "VB01");
    // A link outside the by-id folder carries no serial number, so the station has nothing to know
    // the board by. The port is then given as the link's path. The link has to be set before the
    // first plug().
    if (!serial)
        board.setLink(QDir(bench.files).filePath(QStringLiteral("fixture-1")));
    QStringList args{
        "station", "--json", "-s", "115200", "-p", serial ? board.selector() : board.link(), file};
    if (again)
        args.insert(1, QStringLiteral("--again"));
    Process hexvane;
    QVERIFY(hexvane.start(bench, args));
    QVERIFY2(hexvane.waitFor("station"), qPrintable(hexvane.describe()));
    QVERIFY(board.plug());
    QVERIFY2(hexvane.waitFor("end", 1), qPrintable(hexvane.describe()));
    QCOMPARE(hexvane.eventsOf("end")[0].value("outcome").toString(), QStringLiteral("completed"));
    board.unplug();
    QVERIFY2(hexvane.waitFor("removed", 1), qPrintable(hexvane.describe()));
    QVERIFY(board.plug());
    // The two branches wait for different events: a second end where a new attempt is expected, a
    // notice where it is not. Waiting for the notice also settles that the station has seen the
    // board, so the count of 0 is not just a check made too early.
    if (flashedAgain) {
        QVERIFY2(hexvane.waitFor("end", 2), qPrintable(hexvane.describe()));
        QCOMPARE(board.device().startCommands(), size_t(1));
        QVERIFY(hexvane.eventsOf("notice").isEmpty());
    } else {
        QVERIFY2(hexvane.waitFor("notice"), qPrintable(hexvane.describe()));
        const QJsonObject notice = hexvane.eventsOf("notice")[0];
        QCOMPARE(notice.value("slot").toString(), board.selector());
        QVERIFY2(notice.value("text").toString().contains(
                     "serial VB01 passed earlier in this shift: not flashed again (--again"),
                 qPrintable(hexvane.describe()));
        QCOMPARE(board.device().startCommands(), size_t(0));
        // Gone and back once more: still the same board.
        board.unplug();
        QVERIFY2(hexvane.waitFor("removed", 2), qPrintable(hexvane.describe()));
        QVERIFY(board.plug());
        QVERIFY2(hexvane.waitFor("notice", 2), qPrintable(hexvane.describe()));
        QCOMPARE(board.device().startCommands(), size_t(0));
    }
    hexvane.interrupt();
    QCOMPARE(hexvane.finish(), 130);
    // The board left alone adds nothing to the summary: one pass in the shift although it was
    // plugged in several times. The ledger has as many rows as the summary has passes.
    QCOMPARE(hexvane.eventsOf("summary").value(0).value("pass").toInt(), flashedAgain ? 2 : 1);
    const LedgerListing ledger = ReadLedger(bench);
    QVERIFY2(ledger.ok, qPrintable(ledger.why));
    QCOMPARE(ledger.rows.size(), flashedAgain ? 2 : 1);
}

// A board that fails stays FAIL while it is in place: never flashed again
// by itself, whatever else happens on the station.
void StationTest::failedBoardStaysFail()
{
    Bench bench;
    const QString file = bench.writeHex(kImage);
    vboot::Options silent;
    silent.silentFromLine = 3;
    Board bad(bench, "VB01", silent), good(bench, "VB02");
    Process hexvane;
    // --again: the good board comes back each round; never the failed one.
    QVERIFY(hexvane.start(bench, QStringList{"station", "--json", "--again", "-s", "115200"} +
                                     slotsOf({&bad, &good}) + QStringList{file}));
    QVERIFY(hexvane.waitFor("station"));
    QVERIFY(bad.plug());
    // The longer limit leaves time for the station's own wait for an answer to run out before the
    // test gives up.
    QVERIFY2(hexvane.waitFor("end", 1, 10000), qPrintable(hexvane.describe()));
    const QJsonObject fail = hexvane.eventsOf("end").first();
    QCOMPARE(fail.value("outcome").toString(), QStringLiteral("timeout"));
    QCOMPARE(fail.value("exit_code").toInt(), 1);
    QCOMPARE(fail.value("line").toInt(), 3);
    QVERIFY(fail.value("error").toString().contains("stopped answering at line 3"));
    // Other boards come, pass and go; the failed one is left alone.
    for (int round = 0; round < 2; ++round) {
        QVERIFY(good.plug());
        QVERIFY2(hexvane.waitFor("end", 2 + round), qPrintable(hexvane.describe()));
        good.unplug();
        QVERIFY2(hexvane.waitFor("removed", 1 + round), qPrintable(hexvane.describe()));
    }
    QTest::qWait(2500); // longer than the ACK deadline: no retry of any kind
    QCOMPARE(bad.device().startCommands(), size_t(1));
    // Three starts in all: one for the failed board and two for the good one. A retry of the
    // failed board would make it four.
    QCOMPARE(hexvane.eventsOf("start").size(), 3);
    // Removed and replaced by a board that answers: flashed, PASS.
    bad.unplug();
    QVERIFY2(hexvane.waitFor("removed", 3), qPrintable(hexvane.describe()));
    // From here the same object plays a board that works. The failure is tied to the board's stay
    // in the slot, so pulling it out is what clears it, and this arrival has to be flashed.
    bad.device().setOptions({});
    QVERIFY(bad.plug());
    QVERIFY2(hexvane.waitFor("end", 4), qPrintable(hexvane.describe()));
    QCOMPARE(hexvane.eventsOf("end").last().value("outcome").toString(),
             QStringLiteral("completed"));
    hexvane.interrupt();
    QCOMPARE(hexvane.finish(), 130);
    const QJsonObject summary = hexvane.eventsOf("summary").value(0);
    // Three passes are the good board twice and the replaced one once. The earlier failure stays
    // counted: the later pass in that slot does not take it back.
    QCOMPARE(summary.value("pass").toInt(), 3);
    QCOMPARE(summary.value("fail").toInt(), 1);
}

// Without --json: a line per board and, at Ctrl+C, the counts.
void StationTest::ctrlCEndsWithTheCounts()
{
    Bench bench;
    const QString file = bench.writeHex(kImage);
    vboot::Options silent;
    // The second board fails by deadline, which takes longer than a whole pass of the first. That
    // is what fixes the order of the two lines in the pattern below, though both boards are
    // plugged in together.
    silent.silentFromLine = 2;
    Board one(bench, "VB01"), two(bench, "VB02", silent);
    QProcess p;
    clirun::Start(p, kProgram,
                  QStringList{"station", "-s", "115200", "--station", "bench-7"} +
                      slotsOf({&one, &two}) + QStringList{file},
                  bench.env(), bench.files);
    QVERIFY(p.waitForStarted());
    // Each read takes away what it returns, so the output is gathered here, and what Collect()
    // finds at the end is added. The pattern is then matched against the whole of stdout.
    QByteArray out;
    QVERIFY(one.plug() && two.plug());
    // Ctrl+C is sent only once both result lines are out. Any earlier and the second board would
    // be reported as interrupted, not as timed out.
    QVERIFY(QTest::qWaitFor(
        [&] {
            out += p.readAllStandardOutput();
            return out.count('\n') >= 2;
        },
        15000));
    ::kill(pid_t(p.processId()), SIGINT);
    const clirun::Ran r = clirun::Collect(p);
    out += r.out;
    QVERIFY2(r.finished && r.code == 130, qPrintable(r.describe()));
    // The counts run along with the boards: "1 pass, 0 fail of 1" after the first, "1 pass, 1 fail
    // of 2" after the second. The last line gives them twice, for the shift and for this file at
    // this station; they agree because the bench has seen no other shift.
    const QString pattern = QStringLiteral(
        "(?:PASS  serial:VB01 \\(/dev/pts/\\d+\\) serial VB01: 65 lines in \\d+\\.\\d "
        "s; shift: 1 pass, 0 fail of 1\nFAIL  serial:VB02 \\(/dev/pts/\\d+\\) "
        "serial VB02: timeout: the device stopped answering at line 2 \\(\\d+ of "
        "\\d+ bytes sent\\) at 115200 bps; shift: 1 pass, 1 fail of 2\n)"
        "Shift ended: 2 boards, 1 pass, 1 fail of 2; fw\\.hex at station bench-7: "
        "1 pass, 1 fail of 2\n");
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(pattern))
                 .match(QString::fromLocal8Bit(out))
                 .hasMatch(),
             out.constData());
    QVERIFY2(r.err.startsWith("hexvane: station bench-7: fw.hex (SHA-256 "), r.err.constData());
}

// Ctrl+C while a board is on its way: it stops before its next line, whole
// lines only, and its row says interrupted.
void StationTest::ctrlCStopsABoardBetweenLines()
{
    Bench bench;
    const QString file = bench.writeHex(kImage);
    vboot::Options slow;
    // At 20 ms a line the 65 lines take at least 1.3 s, so there is ample time to interrupt the
    // attempt after 10 lines and well before the end.
    slow.writeTimeMs = 20;
    Board one(bench, "VB01", slow);
    Process hexvane;
    QVERIFY(hexvane.start(bench, {"station", "--json", "-p", one.selector(), file}));
    QVERIFY(hexvane.waitFor("station"));
    QVERIFY(one.plug());
    QVERIFY(one.device().waitForLines(10, 10000));
    hexvane.interrupt();
    QCOMPARE(hexvane.finish(), 130);
    const QJsonObject end = hexvane.eventsOf("end").value(0);
    QCOMPARE(end.value("outcome").toString(), QStringLiteral("interrupted"));
    QCOMPARE(end.value("exit_code").toInt(), 130);
    const qint64 line = end.value("line").toInteger();
    // The board had 10 lines when the signal was sent, so the reported line cannot be lower, and
    // it must be below 65 or the attempt would have run to its end.
    QVERIFY(line >= 10 && line < 65);
    // Whole lines, each ended by its CR.
    QVERIFY(QByteArray::fromStdString(one.device().received()).endsWith('\r'));
    const LedgerListing ledger = ReadLedger(bench);
    QVERIFY2(ledger.ok, qPrintable(ledger.why));
    QCOMPARE(ledger.rows.size(), 1);
    QCOMPARE(ledger.rows[0].value("outcome").toString(), QStringLiteral("interrupted"));
    QCOMPARE(ledger.rows[0].value("exit_code").toInt(), 130);
    // The row and the event must name the same line: an interrupted attempt is recorded as fully
    // as a finished one, before the program exits.
    QCOMPARE(ledger.rows[0].value("line").toInteger(), line);
}

void StationTest::boardsEndTheShift_data()
{
    // The value goes straight into the board's silentFromLine, where 0 leaves it answering
    // throughout.
    QTest::addColumn<int>("silentFrom"); // board 2; 0: it answers
    QTest::addColumn<int>("code");
    QTest::newRow("both pass: exit 0") << 0 << 0;
    QTest::newRow("the second times out: exit 1") << 4 << 1;
}

// With --boards 2 the station ends by itself, so there is no interrupt here and the exit code
// tells the result: 0 when both passed, 1 when one failed. A failed board counts towards the two
// just as a passed one does.
void StationTest::boardsEndTheShift()
{
    QFETCH(int, silentFrom);
    QFETCH(int, code);
    Bench bench;
    const QString file = bench.writeHex(kImage);
    vboot::Options second;
    second.silentFromLine = silentFrom;
    Board one(bench, "VB01"), two(bench, "VB02", second), three(bench, "VB03");
    Process hexvane;
    QVERIFY(hexvane.start(bench, QStringList{"station", "--json", "--boards", "2"} +
                                     slotsOf({&one, &two, &three}) + QStringList{file}));
    QVERIFY(hexvane.waitFor("station"));
    QVERIFY(one.plug());
    // Waiting for each start fixes which boards are the shift's two. When the third is plugged in
    // both places are taken, even if neither attempt is over yet.
    QVERIFY(hexvane.waitFor("start", 1));
    QVERIFY(two.plug());
    QVERIFY(hexvane.waitFor("start", 2));
    QVERIFY(three.plug()); // a third board: the shift has its two
    QCOMPARE(hexvane.finish(), code);
    QCOMPARE(hexvane.eventsOf("end").size(), 2);
    QCOMPARE(three.device().startCommands(), size_t(0));
}

// Each attempt's row holds what the issue asks of it, and the listing's
// filters and counts agree with the station's own account.
void StationTest::ledgerHasEveryAttempt()
{
    Bench bench;
    const QString file = bench.writeHex(kImage);
    vboot::Options silent;
    silent.silentFromLine = 5;
    Board one(bench, "VB01"), two(bench, "VB02", silent);
    Process hexvane;
    // The times are compared in milliseconds, so the bounds are widened by one at each end to keep
    // rounding from putting a row just outside them.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    const QString receipts = QDir(bench.files).filePath("receipts");
    QVERIFY(hexvane.start(bench, QStringList{"station", "--json", "--station", "line-2", "--boards",
                                             "2", "-s", "115200", "--receipts", receipts} +
                                     slotsOf({&one, &two}) + QStringList{file}));
    QVERIFY(hexvane.waitFor("station"));
    QVERIFY(one.plug() && two.plug());
    QCOMPARE(hexvane.finish(), 1);
    const QDateTime after = QDateTime::currentDateTimeUtc().addMSecs(1);
    // The boards run side by side and may end in either order, so events and rows are matched by
    // uid and not by position. Two entries in the map also show that the two uids differ.
    QMap<QString, QJsonObject> ends;
    for (const QJsonObject &e : hexvane.eventsOf("end"))
        ends.insert(e.value("uid").toString(), e);
    QCOMPARE(ends.size(), 2);

    const LedgerListing ledger = ReadLedger(bench);
    QVERIFY2(ledger.ok, qPrintable(ledger.why));
    QCOMPARE(ledger.rows.size(), 2);
    const QString sha = sha256Of(file);
    for (const QJsonObject &row : ledger.rows) {
        const QJsonObject end = ends.value(row.value("uid").toString());
        QVERIFY2(!end.isEmpty(), qPrintable(eventsText(ledger.rows)));
        const bool first = row.value("usb_serial").toString() == QLatin1String("VB01");
        const Board &b = first ? one : two;
        QCOMPARE(row.value("station").toString(), QStringLiteral("line-2"));
        QCOMPARE(row.value("slot").toString(), b.selector());
        QCOMPARE(row.value("port").toString(), b.selector());
        // device() is not a const method, hence the cast; the call does no more here than read the
        // path.
        QCOMPARE(row.value("device").toString(),
                 QString::fromStdString(const_cast<Board &>(b).device().slavePath()));
        QCOMPARE(row.value("file").toString(), file);
        QCOMPARE(row.value("file_sha256").toString(), sha);
        QCOMPARE(row.value("file_size").toInteger(), QFileInfo(file).size());
        const QDateTime started =
            QDateTime::fromString(row.value("started_utc").toString(), Qt::ISODateWithMs);
        const QDateTime ended =
            QDateTime::fromString(row.value("ended_utc").toString(), Qt::ISODateWithMs);
        QVERIFY(started >= before && ended <= after && started <= ended);
        // The duration need not equal the difference of the two time stamps to the millisecond, so
        // 50 ms are allowed either way.
        QVERIFY(qAbs(started.msecsTo(ended) - row.value("duration_ms").toInteger()) <= 50);
        QCOMPARE(row.value("outcome").toString(), end.value("outcome").toString());
        QCOMPARE(row.value("outcome").toString(),
                 first ? QStringLiteral("completed") : QStringLiteral("timeout"));
        QCOMPARE(row.value("exit_code").toInt(), first ? 0 : 1);
        // A completed attempt gives the last line, 65: the 64 data records and the end record. A
        // timeout gives the line that got no answer.
        QCOMPARE(row.value("line").toInt(), first ? 65 : 5);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$"))
                    .match(row.value("receipt_sha256").toString())
                    .hasMatch());
        QCOMPARE(row.value("receipt_sha256").toString(), end.value("receipt_sha256").toString());
        // The row names the receipt written for the attempt.
        QFile receipt(QDir(receipts).filePath(row.value("uid").toString().replace('/', '_') +
                                              ".receipt.json"));
        QVERIFY2(receipt.open(QIODevice::ReadOnly), qPrintable(receipt.fileName()));
        QCOMPARE(QJsonDocument::fromJson(receipt.readAll()).object().value("content_sha256"),
                 row.value("receipt_sha256"));
    }
    QCOMPARE(ledger.counts.value("pass").toInt(), 1);
    QCOMPARE(ledger.counts.value("fail").toInt(), 1);
    QCOMPARE(ledger.counts.value("outcomes").toObject().value("timeout").toInt(), 1);
    // Filters: by serial number, by date.
    QCOMPARE(ReadLedger(bench, {"--serial", "VB02"}).rows.size(), 1);
    QCOMPARE(ReadLedger(bench, {"--serial", "VB03"}).rows.size(), 0);
    QCOMPARE(ReadLedger(bench, {"--since", before.toString(Qt::ISODateWithMs)}).rows.size(), 2);
    QCOMPARE(
        ReadLedger(bench, {"--since", after.addDays(1).date().toString(Qt::ISODate)}).rows.size(),
        0);
    // Append-only: the file itself refuses to change a row or lose one.
    {
        // The test opens the database on a connection of its own, with none of the station's code
        // in between, so a refusal can only come from the file. The inner block matters: the
        // connection and the query must be gone before removeDatabase() is called, or Qt finds the
        // connection still in use.
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("probe"));
        db.setDatabaseName(bench.ledger());
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(!q.exec(QStringLiteral("UPDATE hexvane_attempts SET outcome = 'completed'")));
        QVERIFY(q.lastError().text().contains(QLatin1String("append-only")));
        QVERIFY(!q.exec(QStringLiteral("DELETE FROM hexvane_attempts")));
        // The WAL mode is stored in the database file, so this connection sees the mode the
        // station chose without setting it.
        QVERIFY(q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("wal"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("probe"));
    QCOMPARE(ReadLedger(bench).rows.size(), 2);
}

// The two stations ask for different serial numbers, so the ledger is the one thing they compete
// for. The second must end with exit 7 and name the process that holds it, and the first must go
// on as before.
void StationTest::oneStationPerLedger()
{
    Bench bench;
    const QString file = bench.writeHex(kImage);
    Process first;
    QVERIFY(first.start(bench, {"station", "--json", "-p", "serial:VB01", file}));
    QVERIFY(first.waitFor("station"));
    const clirun::Ran second =
        clirun::Run(kProgram, {"station", "-p", "serial:VB02", file}, bench.env(), bench.files);
    QVERIFY2(second.finished && second.code == 7, qPrintable(second.describe()));
    QVERIFY2(
        second.err.contains(
            QStringLiteral("another station is writing it (pid %1)").arg(first.pid()).toUtf8()),
        second.err.constData());
    first.interrupt();
    QCOMPARE(first.finish(), 130);
}

// The file is the shift's: one changed under it is flashed into no board.
void StationTest::fileChangedMidShift()
{
    // The first board passes with the original file, then the file is written anew under the same
    // name and with the same image size. What differs is the content, so the station cannot go by
    // name or image size to notice it.
    Bench bench;
    const QString file = bench.writeHex(kImage);
    Board one(bench, "VB01"), two(bench, "VB02");
    Process hexvane;
    QVERIFY(hexvane.start(bench, QStringList{"station", "--json"} + slotsOf({&one, &two}) +
                                     QStringList{file}));
    QVERIFY(hexvane.waitFor("station"));
    QVERIFY(one.plug());
    QVERIFY(hexvane.waitFor("end", 1));
    // Pattern 6 in place of 5. This must come after the first board's end, or that board would
    // meet the changed file as well.
    bench.writeHex(kImage, QStringLiteral("fw.hex"), 6);
    QVERIFY(two.plug());
    QVERIFY(hexvane.waitFor("end", 2));
    const QJsonObject end = hexvane.eventsOf("end").last();
    QCOMPARE(end.value("outcome").toString(), QStringLiteral("file-error"));
    QCOMPARE(end.value("exit_code").toInt(), 3);
    QVERIFY2(end.value("error").toString().contains("changed since the shift started"),
             qPrintable(hexvane.describe()));
    // The check comes before the start command, so the board keeps the firmware it has. The
    // station itself goes on; it takes the Ctrl+C below to end it.
    QCOMPARE(two.device().startCommands(), size_t(0));
    hexvane.interrupt();
    QCOMPARE(hexvane.finish(), 130);
}

void StationTest::fileWithProblemsFlashesNothing()
{
    Bench bench;
    const QString file = QDir(bench.files).filePath("bad.hex");
    // The record's bytes add up to 0x10 + 0x78 = 0x88, so its checksum would have to be 0x78, and
    // the line ends in 00. That is the one problem the check has to find; the end record is
    // correct.
    QVERIFY(WriteFile(file, ":10000000000102030405060708090A0B0C0D0E0F00\r\n:00000001FF\r\n"));
    Board one(bench, "VB01");
    // The board is in place before the station starts, so a count of 0 shows that it was refused
    // because of the file and not for want of a board.
    QVERIFY(one.plug());
    const clirun::Ran r =
        clirun::Run(kProgram, {"station", "-p", one.selector(), file}, bench.env(), bench.files);
    QVERIFY2(r.finished && r.code == 5, qPrintable(r.describe()));
    QVERIFY2(r.err.contains("the check found 1 problem; no board is flashed"), r.err.constData());
    QCOMPARE(one.device().startCommands(), size_t(0));

    // An empty file, even with --force: there is nothing to send, and the
    // shift does not start.
    const QString empty = QDir(bench.files).filePath("empty.hex");
    QVERIFY(WriteFile(empty, {}));
    // --force lets a file with problems through, but an empty one is an error of another kind:
    // exit 3 in place of 5, and the message is compared whole.
    const clirun::Ran e = clirun::Run(kProgram, {"station", "--force", "-p", one.selector(), empty},
                                      bench.env(), bench.files);
    QVERIFY2(e.finished && e.code == 3, qPrintable(e.describe()));
    QCOMPARE(QString::fromLocal8Bit(e.err),
             QStringLiteral("hexvane: %1: the file is empty; no board is flashed\n").arg(empty));
    QCOMPARE(one.device().startCommands(), size_t(0));
}

// A receipts folder that cannot be made is known before any board is taken.
void StationTest::receiptsFolderCheckedFirst()
{
    Bench bench;
    const QString file = bench.writeHex(kImage);
    Board one(bench, "VB01");
    QVERIFY(one.plug());
    // fw.hex is the file just written, and no folder can be made below a file. This fails for root
    // too, unlike a folder with its write permission taken away.
    const QString under = QDir(bench.files).filePath("fw.hex/receipts");
    const clirun::Ran r =
        clirun::Run(kProgram, {"station", "-p", one.selector(), "--receipts", under, file},
                    bench.env(), bench.files);
    QVERIFY2(r.finished && r.code == 3, qPrintable(r.describe()));
    QVERIFY2(r.err.contains("--receipts " + under.toUtf8() + ": cannot make the folder"),
             r.err.constData());
    QVERIFY2(r.err.contains("no board is flashed"), r.err.constData());
    QCOMPARE(one.device().startCommands(), size_t(0));
}

// --enter and --reset as hexvane flash has them, before each board: a text
// goes out ahead of the start command; a reset on a pty, which has no modem
// lines, fails that board before anything is sent.
void StationTest::intoTheBootloaderBeforeEachBoard()
{
    // Two shifts, one for each way into the bootloader. The first has a block of its own, so its
    // board and process are gone before the second pair is made.
    Bench bench;
    const QString file = bench.writeHex(kImage);
    {
        Board board(bench, "VB01");
        Process hexvane;
        // The program gets a backslash and an r, not a carriage return, and has to turn the pair
        // into one itself. The check on the received bytes expects the real CR.
        QVERIFY(hexvane.start(bench, QStringList{"station", "--json", "-s", "115200", "--enter",
                                                 "BOOT\\r", "--reset-wait", "20"} +
                                         slotsOf({&board}) + QStringList{file}));
        QVERIFY(hexvane.waitFor("station"));
        QVERIFY(board.plug());
        QVERIFY2(hexvane.waitFor("end", 1, 10000), qPrintable(hexvane.describe()));
        QCOMPARE(hexvane.eventsOf("end").first().value("outcome").toString(),
                 QStringLiteral("completed"));
        const std::string received = board.device().received();
        // rfind() with position 0 can match at the very start only, so this is a test for the
        // prefix: the text, its CR, and straight after them the two bytes of the start command.
        QVERIFY2(received.rfind("BOOT\r\x02R", 0) == 0, received.c_str());
        hexvane.interrupt();
        QCOMPARE(hexvane.finish(), 130);
    }
    Board board(bench, "VB02");
    Process hexvane;
    QVERIFY(
        hexvane.start(bench, QStringList{"station", "--json", "-s", "115200", "--reset", "dtr"} +
                                 slotsOf({&board}) + QStringList{file}));
    QVERIFY(hexvane.waitFor("station"));
    QVERIFY(board.plug());
    QVERIFY2(hexvane.waitFor("end", 1, 10000), qPrintable(hexvane.describe()));
    const QJsonObject end = hexvane.eventsOf("end").first();
    // A board that cannot be reset fails as a port error, exit 4, with nothing sent to it. The
    // station stays up for the next board, which is why it is ended by a signal below.
    QCOMPARE(end.value("exit_code").toInt(), 4);
    QVERIFY2(end.value("error").toString().contains("cannot set DTR"),
             qPrintable(end.value("error").toString()));
    QCOMPARE(board.device().received(), std::string());
    hexvane.interrupt();
    QCOMPARE(hexvane.finish(), 130);
}

// Whether text holds a control character other than the newlines that end
// its lines.
static bool rawControl(const QByteArray &text)
{
    // The cast to uchar is needed because char may be signed: a UTF-8 byte such as 0xe2 would then
    // be negative and count as below 0x20. 0x7f is the delete character, the one control character
    // above the printable ASCII range.
    for (const char c : text) {
        if ((uchar(c) < 0x20 && c != '\n') || uchar(c) == 0x7f)
            return true;
    }
    // The direction mark is no control character by its byte values, so its three UTF-8 bytes are
    // looked for as a sequence.
    return text.contains("\xe2\x80\xae"); // U+202E
}

// A board whose USB serial number (as its by-id name has it) holds a
// newline, an escape sequence that sets a terminal's title, and a turn of
// the text's direction: text output shows them escaped, so no line is
// forged and the terminal gets none raw; JSON keeps the name as it is.
void StationTest::controlCharactersShownEscaped()
{
    Bench bench;
    const QString file = bench.writeHex(kImage);
    const QString serial = QStringLiteral("EV\nPASS  forged\x1b]0;owned\x07\u202e");
    const QByteArray shown = "EV\\nPASS  forged\\e]0;owned\\x07\\u202e";
    Board evil(bench, serial);
    QVERIFY(evil.plug());

    const clirun::Ran ports = clirun::Run(kProgram, {"ports"}, bench.env(), bench.files);
    QVERIFY2(ports.finished && ports.code == 0, qPrintable(ports.describe()));
    // Two checks in one: nothing raw got through, and the name is still there in its escaped form.
    // Dropping the characters silently would pass the first and fail the second.
    QVERIFY2(!rawControl(ports.out) && ports.out.contains("-p serial:" + shown),
             ports.out.constData());

    const clirun::Ran station = clirun::Run(
        kProgram, {"station", "--boards", "1", "-s", "115200", "-p", evil.selector(), file},
        bench.env(), bench.files);
    QVERIFY2(station.finished && station.code == 0, qPrintable(station.describe()));
    QVERIFY2(!rawControl(station.out) && !rawControl(station.err), qPrintable(station.describe()));
    const QList<QByteArray> lines = station.out.trimmed().split('\n');
    // The newline in the serial number would make a third line, and one that starts with "PASS",
    // if it came through as it is.
    QCOMPARE(lines.size(), 2); // the board's line and the shift's end
    QVERIFY2(lines[0].startsWith("PASS  serial:" + shown), lines[0].constData());

    const clirun::Ran ledger = clirun::Run(kProgram, {"ledger"}, bench.env(), bench.files);
    QVERIFY2(ledger.finished && ledger.code == 0, qPrintable(ledger.describe()));
    QVERIFY2(!rawControl(ledger.out) && ledger.out.contains(shown), ledger.out.constData());
    QCOMPARE(ledger.out.trimmed().split('\n').size(), 2); // the row and the counts
    const LedgerListing json = ReadLedger(bench);
    QVERIFY2(json.ok, qPrintable(json.why));
    // In JSON the characters are escaped by the format itself, so parsing gives back the exact
    // serial number. Programs can go on matching on it.
    QCOMPARE(json.rows.value(0).value("usb_serial").toString(), serial);
}

// A pipe (with no writer, an open would wait for good), a device or a
// folder: refused at once, before the ledger is touched.
void StationTest::fileThatIsNoFile_data()
{
    // The device and the folder are named directly; "." is the bench's folder, where the program
    // runs. The message must repeat the name as it was given.
    QTest::addColumn<QString>("file"); // {fifo}: a pipe the test makes
    QTest::addColumn<QString>("why");
    QTest::newRow("a pipe") << "{fifo}"
                            << "it is not a regular file";
    QTest::newRow("a device") << "/dev/zero"
                              << "it is not a regular file";
    QTest::newRow("a folder") << "."
                              << "it is a folder, not a file";
}

void StationTest::fileThatIsNoFile()
{
    QFETCH(QString, file);
    QFETCH(QString, why);
    Bench bench;
    const QString fifo = QDir(bench.files).filePath(QStringLiteral("fw.hex"));
    // The pipe is made in every row but named in the first one only. Nobody opens it for writing,
    // so a program that opened it for reading would hang, and the run would not count as finished.
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    file.replace(QStringLiteral("{fifo}"), fifo);
    const clirun::Ran r =
        clirun::Run(kProgram, {"station", "-p", "serial:VB01", file}, bench.env(), bench.files);
    QVERIFY2(r.finished && r.code == 3, qPrintable(r.describe()));
    // Both values are filled in by one arg() call, so a '%' and digit inside the file name would
    // not be taken for a place marker.
    QVERIFY2(r.err.contains(QStringLiteral("hexvane: %1: %2").arg(file, why).toUtf8()),
             qPrintable(r.describe()));
    // The file is checked before the ledger is opened, so a refused start leaves no empty ledger
    // behind.
    QVERIFY(!QFileInfo::exists(bench.ledger()));
}

// A receipts folder or a ledger that takes no write: refused before any
// board, with the reason.
void StationTest::unwritableRecordAtStart_data()
{
    // The exit code tells which record is at fault: 7 for the ledger, 3 for the receipts. The way
    // it was made unwritable does not change it.
    QTest::addColumn<QString>("what"); // "ledger" or "receipts"
    QTest::addColumn<QString>("how");  // "immutable" or "full"
    QTest::addColumn<int>("code");
    QTest::newRow("immutable ledger file") << "ledger"
                                           << "immutable" << 7;
    QTest::newRow("ledger on a full disk") << "ledger"
                                           << "full" << 7;
    QTest::newRow("immutable receipts folder") << "receipts"
                                               << "immutable" << 3;
    QTest::newRow("receipts folder on a full disk") << "receipts"
                                                    << "full" << 3;
}

// Lets a first shift make the ledger and the receipts folder, takes away the means to write one of
// them, and starts a second shift. So the second one finds both in place and has to learn by
// trying that a write fails.
void StationTest::unwritableRecordAtStart()
{
    QFETCH(QString, what);
    QFETCH(QString, how);
    QFETCH(int, code);
    Bench bench;
    const QString file = bench.writeHex(kImage);
    // Declared after the bench and before the processes and the flag, so that on the way out the
    // flag comes off first and the unmount follows, while the bench's folder is still there. A
    // failed mount matters for the "full" rows alone.
    SmallDisk disk(QDir(bench.dir.path()).filePath(QStringLiteral("disk")));
    if (how == QLatin1String("full") && !disk.mounted())
        QSKIP("mounting a tmpfs needs root");
    const QString folder = how == QLatin1String("full") ? disk.path() : bench.files;
    const QString ledger = QDir(folder).filePath(QStringLiteral("ledger.sqlite"));
    const QString receipts = QDir(folder).filePath(QStringLiteral("receipts"));
    Board one(bench, "VB01");
    const QStringList args{"station",    "--json", "-p", one.selector(), "--ledger", ledger,
                           "--receipts", receipts, file};
    {
        // A shift that made both, and ended.
        Process first;
        QVERIFY(first.start(bench, args));
        QVERIFY2(first.waitFor("station"), qPrintable(first.describe()));
        first.interrupt();
        QCOMPARE(first.finish(), 130);
    }
    const QString target = what == QLatin1String("ledger") ? ledger : receipts;
    // Held by pointer because the flag is set in some rows only and must last until the test ends.
    // Leaving the branch below does not take it off.
    std::unique_ptr<Immutable> locked;
    if (how == QLatin1String("immutable")) {
        locked = std::make_unique<Immutable>(target);
        if (!locked->set())
            QSKIP("chattr +i needs root and a file system with the immutable flag");
    } else if (what == QLatin1String("ledger")) {
        QVERIFY(disk.fill());
    } else {
        // The ledger elsewhere: only the receipts' disk is full.
        QVERIFY(disk.fill());
    }
    QVERIFY(one.plug());
    QStringList again = args;
    // On the full disk the ledger could not be written either, and the run could end with 7 before
    // the receipts were looked at. Moving the ledger to the bench's own place leaves the receipts
    // as the only fault, with exit 3.
    if (what == QLatin1String("receipts") && how == QLatin1String("full"))
        again[again.indexOf(ledger)] = bench.ledger();
    const clirun::Ran r = clirun::Run(kProgram, again, bench.env(), bench.files);
    QVERIFY2(r.finished && r.code == code, qPrintable(r.describe()));
    const QString err = QString::fromLocal8Bit(r.err);
    // The message has to name the path that could not be written, so that the user knows which of
    // the two records to see to.
    QVERIFY2(err.contains(QDir::toNativeSeparators(target)), qPrintable(r.describe()));
    // The words "no board is flashed" are required for the receipts. For the ledger, exit 7 and
    // the path are enough, and the count below shows that no board was started.
    QVERIFY2(err.contains(QStringLiteral("no board is flashed")) || code == 7,
             qPrintable(r.describe()));
    QCOMPARE(one.device().startCommands(), size_t(0));
}

// The disk fills during the shift: the board whose record cannot be
// written ends the shift (ledger: 7, receipts: 3) naming the boards that
// passed before it; no further board is taken and no row names a receipt
// that is not there.
void StationTest::fullDiskMidShift_data()
{
    QTest::addColumn<QString>("what");
    // Both forms of output are run for each fault, as the station reports it on stderr in one and
    // as a fault event in the other.
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("code");
    QTest::newRow("ledger") << "ledger" << false << 7;
    QTest::newRow("ledger, --json") << "ledger" << true << 7;
    QTest::newRow("receipts") << "receipts" << false << 3;
    QTest::newRow("receipts, --json") << "receipts" << true << 3;
}

// The first board passes while there is room, the disk is filled, and the second board meets the
// fault. The station then has to end by itself. What it said, what the boards received and what is
// in the ledger and the folder afterwards must fit together.
void StationTest::fullDiskMidShift()
{
    QFETCH(QString, what);
    QFETCH(bool, json);
    QFETCH(int, code);
    Bench bench;
    const QString file = bench.writeHex(kImage);
    SmallDisk disk(QDir(bench.dir.path()).filePath(QStringLiteral("disk")));
    if (!disk.mounted())
        QSKIP("mounting a tmpfs needs root");
    // Only the record under test lies on the small disk and the other stays in the bench's folder,
    // so a full disk breaks one of them and the exit code is certain.
    const bool ledgerOnDisk = what == QLatin1String("ledger");
    const QString ledger =
        ledgerOnDisk ? QDir(disk.path()).filePath(QStringLiteral("ledger.sqlite")) : bench.ledger();
    const QString receipts =
        QDir(ledgerOnDisk ? bench.files : disk.path()).filePath(QStringLiteral("receipts"));
    Board one(bench, "VB01"), two(bench, "VB02"), three(bench, "VB03");
    QStringList args{"station", "-s", "115200", "--ledger", ledger, "--receipts", receipts};
    if (json)
        args << QStringLiteral("--json");
    args += slotsOf({&one, &two, &three}) + QStringList{file};
    Process hexvane;
    QVERIFY(hexvane.start(bench, args));
    // Text: the PASS lines on stdout come as "text" events.
    const QString endEvent = json ? QStringLiteral("end") : QStringLiteral("text");
    // In text mode there is no station event on stdout to wait for, so the first board is plugged
    // in without it; a board that is there before the station looks is taken as well.
    if (json)
        QVERIFY2(hexvane.waitFor("station"), qPrintable(hexvane.describe()));
    QVERIFY(one.plug());
    // The disk may be filled only after the first board's result is out, because the test relies
    // on VB01 being recorded as passed.
    QVERIFY2(hexvane.waitFor(endEvent, 1), qPrintable(hexvane.describe()));
    QVERIFY(disk.fill());
    QVERIFY(two.plug());
    // No interrupt is sent: the fault alone must end the program, with the code of the record that
    // failed.
    QCOMPARE(hexvane.finish(), code);
    // Nothing after the fault: a board plugged in now finds no station.
    QVERIFY(three.plug());
    QCOMPARE(three.device().startCommands(), size_t(0));
    // The form in which both outputs name a board that passed: its slot, then its serial number.
    // VB02 must not be in that list, even where its flash went well.
    const QString passed = QStringLiteral("serial:VB01 (serial VB01)");
    if (json) {
        const QList<QJsonObject> faults = hexvane.eventsOf("fault");
        QCOMPARE(faults.size(), 1);
        QCOMPARE(faults[0].value("exit_code").toInt(), code);
        QCOMPARE(faults[0].value("passed").toArray(), QJsonArray{passed});
        QVERIFY2(faults[0].value("error").toString().contains(ledgerOnDisk ? ledger : receipts),
                 qPrintable(hexvane.describe()));
        // A shift that ends by a fault still closes with its one summary.
        QCOMPARE(hexvane.eventsOf("summary").size(), 1);
    } else {
        const QString err = QString::fromLocal8Bit(hexvane.err());
        QVERIFY2(err.contains(QStringLiteral("no further board is taken. Passed before it: ") +
                              passed + QLatin1Char('.')),
                 qPrintable(hexvane.describe()));
        QVERIFY2(err.contains(ledgerOnDisk
                                  ? QStringLiteral("ledger %1: it cannot be written").arg(ledger)
                                  : QStringLiteral("the receipt of serial:VB02 (serial "
                                                   "VB02) cannot be written")),
                 qPrintable(hexvane.describe()));
    }
    if (!ledgerOnDisk) {
        // The board itself passed; its line says its receipt is missing.
        QCOMPARE(two.device().startCommands(), size_t(1));
        bool told = false;
        // The same fact is in different places: in JSON it is the error field of VB02's event, in
        // text it is part of its PASS line. The loop looks for one event that has both the board
        // and the missing receipt.
        for (const QJsonObject &e : hexvane.events()) {
            const QString text = json ? e.value("error").toString() : e.value("text").toString();
            told = told || (text.contains("receipt is missing") &&
                            (json ? e.value("usb_serial").toString() == "VB02"
                                  : text.startsWith("PASS  serial:VB02")));
        }
        QVERIFY2(told, qPrintable(hexvane.describe()));
    }
    // Makes room again before the ledger is read, so that the listing is not held up by the full
    // disk.
    disk.empty();
    // The content hashes of the receipts in the folder.
    QSet<QString> written;
    // The receipts are gathered by the hash they state, since a ledger row refers to its receipt
    // by that hash. A file cut short by the full disk does not parse and adds an empty string,
    // which vouches for no row.
    for (const QFileInfo &f : QDir(receipts).entryInfoList(QDir::Files)) {
        QFile r(f.filePath());
        if (r.open(QIODevice::ReadOnly))
            written.insert(
                QJsonDocument::fromJson(r.readAll()).object().value("content_sha256").toString());
    }
    const LedgerListing listing = ReadLedger(bench, {"--ledger", ledger});
    QVERIFY2(listing.ok, qPrintable(listing.why));
    QStringList serials;
    for (const QJsonObject &row : listing.rows) {
        serials << row.value("usb_serial").toString();
        if (row.value("usb_serial").toString() == QLatin1String("VB01"))
            QCOMPARE(row.value("outcome").toString(), QStringLiteral("completed"));
        // Every receipt a row names is in the folder.
        const QString sha = row.value("receipt_sha256").toString();
        // A row may name no receipt, but one it names must exist. An empty hash is how a row says
        // that none was written.
        QVERIFY2(sha.isEmpty() || written.contains(sha), qPrintable(eventsText(listing.rows)));
    }
    QVERIFY(serials.contains(QStringLiteral("VB01")));
    QVERIFY(!serials.contains(QStringLiteral("VB03")));
    // With the ledger on a good disk, VB02's attempt is recorded although its receipt failed: two
    // rows, the second with no receipt hash. With the ledger itself on the full disk, whether VB02
    // has a row is left open.
    if (!ledgerOnDisk) {
        QCOMPARE(serials.size(), 2);
        for (const QJsonObject &row : listing.rows) {
            if (row.value("usb_serial").toString() == QLatin1String("VB02"))
                QCOMPARE(row.value("receipt_sha256").toString(), QString());
        }
    }
}

// Makes a main() with a QCoreApplication, so the test needs no display, like the program it runs.
// The include below brings in moc's output, which is needed here because a class with Q_OBJECT is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(StationTest)
#include "tst_station.moc"
