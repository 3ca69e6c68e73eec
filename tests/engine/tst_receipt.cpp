// The receipt on its own: what the builder records, its canonical JSON and
// hash, verification, and the atomic write. No port is needed.

#include "engine/attempt.h"
#include "engine/receipt.h"
#include "schemacheck.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <functional>

#include <signal.h>
#include <sys/stat.h>

using namespace std::chrono;
using Script = std::function<void(ReceiptBuilder &, FlashClock::time_point)>;
// The alias and the two enums below go through test data columns, which store values in a
// QVariant. A type not known to the meta-type system can't be used with addColumn or QFETCH.
Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(ReceiptOutcome)
Q_DECLARE_METATYPE(ReceiptVerdict::Status)

namespace {

// When this variable is set, main runs writerLoop instead of the tests, and the variable's value
// is the path to write to. killedWhileWriting sets it for its child process.
constexpr char kWriterEnv[] = "TST_RECEIPT_WRITER";

// The fixed header shared by the tests. recordsTheRun compares the JSON with these values, so a
// change here must be made there too: the ids 0x0403 and 0x6001, for example, must come out as
// "0403:6001", leading zero kept.
ReceiptHeader header()
{
    ReceiptHeader h;
    h.toolVersion = QStringLiteral("0.1.0");
    h.file.path = QStringLiteral("/srv/fw/fw.hex");
    // Three lines of 45 bytes each, to agree with the offsets that sendLine records.
    h.file.size = 135;
    // The raw 32-byte digest, not its hex text. The receipt shows it as hex.
    h.file.sha256 = QCryptographicHash::hash("fw", QCryptographicHash::Sha256);
    h.port.name = QStringLiteral("COM1");
    h.port.device = QStringLiteral("/dev/ttyUSB0");
    h.port.stableName = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A9XXXXXX-if00");
    h.port.description = QStringLiteral("FT232R USB UART");
    h.port.manufacturer = QStringLiteral("FTDI");
    h.port.serialNumber = QStringLiteral("A9XXXXXX");
    h.port.vendorId = 0x0403;
    h.port.productId = 0x6001;
    h.line = EightNOne(115200);
    h.link = ReceiptLink::Paced;
    return h;
}

// A file that can't be opened gives the same empty array as an empty file, so a caller learns of a
// failure only by comparing the content.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Opening with WriteOnly truncates, so earlier content is replaced as a whole. A short write
// counts as a failure.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// When the runs of recordsTheRun start and end, by the wall clock.
QDateTime startUtc()
{
    return QDateTime::fromString("2031-05-04T10:20:30.123Z", Qt::ISODateWithMs);
}

// 10:20:30.123 plus 2500 ms is 10:20:32.623, the text recordsTheRun expects as ended_utc.
QDateTime endUtc()
{
    return startUtc().addMSecs(2500);
}

// Line n of 45 bytes each, sent 10 ms apart from the start.
FlashClock::time_point sentAt(FlashClock::time_point t0, int n)
{
    return t0 + milliseconds(10 * n);
}

void sendLine(ReceiptBuilder &r, FlashClock::time_point t0, int n)
{
    r.recordWrite(QByteArray(44, 'x') + '\r');
    r.recordLineSent(n, 45 * (n - 1), sentAt(t0, n));
}

// The acknowledgement carries no line number, so the builder assigns it to the line sent last.
// Call this after sendLine for the same n, and us comes back as that line's ack_us.
void ackLine(ReceiptBuilder &r, FlashClock::time_point t0, int n, int us)
{
    r.recordAck(sentAt(t0, n) + microseconds(us));
}

// Builds the entry the receipt should hold for line n. A null ackUs stands for a line that was
// never acknowledged. Arrays of these are compared exactly, so a count of zero must be missing
// from the receipt's entry and not written as 0.
QJsonObject line(int n, QJsonValue ackUs, int duplicates = 0, int strays = 0)
{
    QJsonObject o{{"line", n}, {"offset", 45 * (n - 1)}, {"ack_us", ackUs}};
    if (duplicates)
        o["duplicate_acks"] = duplicates;
    if (strays)
        o["stray_bytes"] = strays;
    return o;
}

// A run of three lines, each acknowledged but the last; texts: what each
// line sent (without its CR), else 44 bytes of its own.
ReceiptBuilder deliveredRun(const ReceiptFile &file, const QList<QByteArray> &texts = {})
{
    ReceiptHeader h = header();
    h.file = file;
    ReceiptBuilder r(h);
    const auto t0 = FlashClock::now();
    r.begin(QDateTime::currentDateTimeUtc(), t0);
    // These two bytes belong to no line but count as sent. Without texts the run therefore sends 2
    // + 3 * 45 = 137 bytes.
    r.recordWrite("\x02R");
    for (int n = 1; n <= 3; ++n) {
        if (texts.isEmpty()) {
            sendLine(r, t0, n);
        } else {
            // A text is sent with a lone CR, while the offset below still moves on by 45. For a
            // 43-character line ending in CR LF the offset thus follows the file, and only 44
            // bytes are sent.
            r.recordWrite(texts.value(n - 1) + '\r');
            r.recordLineSent(n, 45 * (n - 1), sentAt(t0, n));
        }
        if (n < 3)
            ackLine(r, t0, n, 1000 * n);
    }
    r.finish(ReceiptOutcome::Delivered, 0);
    return r;
}

// Gives the canonical form as Python's json module makes it from the same input: sorted keys, no
// spaces, and characters beyond ASCII left as UTF-8. If Python fails, the result is empty and the
// comparison in canonicalForm fails.
QString pythonCanonical(const QByteArray &json)
{
    QProcess python;
    python.start(QStringLiteral(HEXVANE_PYTHON3),
                 {QStringLiteral("-c"),
                  QStringLiteral("import json,sys; sys.stdout.buffer.write(json.dumps(json.loads("
                                 "sys.stdin.buffer.read()), sort_keys=True, separators=(',',':'), "
                                 "ensure_ascii=False).encode('utf-8'))")});
    python.write(json);
    // The script reads its input to the end, so without closing the channel it would wait for more
    // and write nothing.
    python.closeWriteChannel();
    python.waitForFinished(30000);
    return QString::fromUtf8(python.readAllStandardOutput());
}

// The child of killedWhileWriting: writes two receipts in turn over one path,
// a line on stdout after each, until it is killed.
int writerLoop()
{
    const QString path = qEnvironmentVariable(kWriterEnv);
    ReceiptHeader h = header();
    h.file.size = 45 * 20000; // the file of its 20000 lines
    // Two receipts of the same 20000 lines with different times and outcomes, so that each write
    // really changes the content of the file. Both are long, which gives the kill a chance to land
    // within a write.
    ReceiptBuilder a(h), b(h);
    const auto t0 = FlashClock::now();
    for (int n = 1; n <= 20000; ++n) {
        sendLine(a, t0, n);
        // The answer times run from 100 to 149 us here and from 200 to 269 us for the other
        // receipt, so the two differ in every line.
        ackLine(a, t0, n, 100 + n % 50);
        sendLine(b, t0, n);
        ackLine(b, t0, n, 200 + n % 70);
    }
    a.finish(ReceiptOutcome::Delivered, 0);
    b.finish(ReceiptOutcome::Timeout, 1, QStringLiteral("the device stopped answering"));
    // Made once, so that the loop does little but write.
    const QByteArray bytes[] = {a.toJson(), b.toJson()};
    // The loop ends only by a failed write or by the kill. Even rounds write the first receipt,
    // odd ones the second.
    for (long i = 0;; ++i) {
        QString why;
        if (!WriteReceiptFile(path, bytes[i % 2], &why)) {
            // The parent shows this text when it waits for output in vain.
            fprintf(stderr, "%s\n", qPrintable(why));
            return 1;
        }
        // The number is printed only after the write has returned, so each line the parent reads
        // stands for one finished write.
        printf("%ld\n", i);
        // Output to a pipe is held back until a buffer fills. Without the flush the parent would
        // count writes long after they took place.
        fflush(stdout);
    }
}

} // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name with _data first,
// then runs the test once for every row it gave. Since Q_OBJECT is used in a .cpp file, the moc
// output must be included at the end of the file.
class TstReceipt : public QObject
{
    Q_OBJECT

private slots:
    void recordsTheRun_data();
    void recordsTheRun();
    void sentHashIsOfTheBytesWritten();
    void canonicalForm_data();
    void canonicalForm();
    void verify_data();
    void verify();
    void writeReplacesAtomically();
    void writeFails_data();
    void writeFails();
    void killedWhileWriting();
    void pathForBoards_data();
    void pathForBoards();
    void placeCheckedBeforeSending_data();
    void placeCheckedBeforeSending();
    void placeNamesNeverCollide();
};

// Each row holds a script that plays a run into a builder, the arguments for finish, and the parts
// of the receipt that must result. Column names and types must match the QFETCH lines in
// recordsTheRun.
void TstReceipt::recordsTheRun_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<ReceiptOutcome>("outcome");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QJsonArray>("lines");
    QTest::addColumn<QJsonObject>("summary"); // the members given must match
    QTest::addColumn<QJsonArray>("strays");   // kind, byte and line of each

    QTest::newRow("delivered, the last line unanswered")
        << Script([](ReceiptBuilder &r, FlashClock::time_point t0) {
               for (int n = 1; n <= 3; ++n) {
                   sendLine(r, t0, n);
                   if (n < 3)
                       ackLine(r, t0, n, n == 1 ? 1000 : 1500);
               }
           })
        << ReceiptOutcome::Delivered << 0 << QString()
        << QJsonArray{line(1, 1000), line(2, 1500), line(3, QJsonValue())}
        << QJsonObject{{"lines_sent", 3},        {"lines_acknowledged", 2}, {"median_ack_us", 1250},
                       {"slowest_ack_us", 1500}, {"slowest_line", 2},       {"slow_lines", 0},
                       {"duplicate_acks", 0},    {"stray_bytes", 0},        {"strays_listed", 0}}
        << QJsonArray{};
    QTest::newRow("a refused ACK, XON, XOFF and a NUL on line 2")
        << Script([](ReceiptBuilder &r, FlashClock::time_point t0) {
               sendLine(r, t0, 1);
               ackLine(r, t0, 1, 900);
               sendLine(r, t0, 2);
               // The flow control bytes 0x13 and 0x11 are only counted, in flow_control_bytes.
               // They appear neither in the list of strays nor in the line's stray_bytes, so two
               // of the four bytes recorded here are listed.
               r.recordStray(0x13, sentAt(t0, 2) + microseconds(10));
               // An ACK byte handed in as a stray is a duplicate-ack and not an "other" byte. It
               // must not answer the line: the real acknowledgement follows at 2000 us, and that
               // is the time expected.
               r.recordStray(0x06, sentAt(t0, 2) + microseconds(87));
               // A NUL is a stray byte like any other and must not be taken for "no byte".
               r.recordStray('\0', sentAt(t0, 2) + microseconds(100));
               ackLine(r, t0, 2, 2000);
               r.recordStray(0x11, sentAt(t0, 2) + microseconds(2100));
           })
        << ReceiptOutcome::Delivered << 0 << QString()
        << QJsonArray{line(1, 900), line(2, 2000, 1, 1)}
        << QJsonObject{{"duplicate_acks", 1},
                       {"stray_bytes", 1},
                       {"flow_control_bytes", 2},
                       {"strays_listed", 2},
                       {"duplicates_told_apart", true}}
        << QJsonArray{
               QJsonObject{{"kind", "duplicate-ack"}, {"byte", 6}, {"line", 2}, {"at_us", 20087}},
               QJsonObject{{"kind", "other"}, {"byte", 0}, {"line", 2}, {"at_us", 20100}}};
    QTest::newRow("a second ACK for a line is a duplicate")
        << Script([](ReceiptBuilder &r, FlashClock::time_point t0) {
               sendLine(r, t0, 1);
               ackLine(r, t0, 1, 700);
               // The first answer stands, so ack_us remains 700 and lines_acknowledged remains 1.
               // The second is listed with its time since the start: 10000 + 790 = 10790.
               ackLine(r, t0, 1, 790);
           })
        << ReceiptOutcome::Delivered << 0 << QString() << QJsonArray{line(1, 700, 1)}
        << QJsonObject{{"duplicate_acks", 1}, {"lines_acknowledged", 1}}
        << QJsonArray{
               QJsonObject{{"kind", "duplicate-ack"}, {"byte", 6}, {"line", 1}, {"at_us", 10790}}};
    QTest::newRow("a stray byte before the first line")
        << Script([](ReceiptBuilder &r, FlashClock::time_point t0) {
               r.recordWrite("\x02R");
               r.recordStray('B', t0 + milliseconds(3));
               sendLine(r, t0, 1);
               ackLine(r, t0, 1, 500);
           })
        << ReceiptOutcome::Delivered << 0 << QString() << QJsonArray{line(1, 500)}
        << QJsonObject{{"stray_bytes", 1}}
        << QJsonArray{QJsonObject{{"kind", "other"}, {"byte", 'B'}, {"line", 0}, {"at_us", 3000}}};
    QTest::newRow("slow lines against the median")
        << Script([](ReceiptBuilder &r, FlashClock::time_point t0) {
               const int us[] = {1000, 1000, 1000, 6000, 5000};
               for (int n = 1; n <= 5; ++n) {
                   sendLine(r, t0, n);
                   ackLine(r, t0, n, us[n - 1]);
               }
           })
        << ReceiptOutcome::Delivered << 0 << QString()
        << QJsonArray{line(1, 1000), line(2, 1000), line(3, 1000), line(4, 6000), line(5, 5000)}
        // 5000 is not more than five times the median.
        << QJsonObject{{"median_ack_us", 1000},
                       {"slowest_ack_us", 6000},
                       {"slowest_line", 4},
                       {"slow_lines", 1},
                       {"slow_factor", 5}}
        << QJsonArray{};
    // The line that got no answer still counts as sent and keeps its entry, with a null time. The
    // cause's 90 bytes are these two lines of 45.
    QTest::newRow("timeout at line 2")
        << Script([](ReceiptBuilder &r, FlashClock::time_point t0) {
               sendLine(r, t0, 1);
               ackLine(r, t0, 1, 1200);
               sendLine(r, t0, 2);
           })
        << ReceiptOutcome::Timeout << 1
        << QStringLiteral("the device stopped answering at line 2 (90 of 135 bytes sent)")
        << QJsonArray{line(1, 1200), line(2, QJsonValue())}
        << QJsonObject{{"lines_sent", 2}, {"lines_acknowledged", 1}, {"median_ack_us", 1200}}
        << QJsonArray{};
    // With no times to measure, the timing members must be there and be null. A missing member
    // reads as undefined, which doesn't equal null, so leaving them out would fail the row as
    // well.
    QTest::newRow("port error: nothing sent")
        << Script([](ReceiptBuilder &, FlashClock::time_point) {}) << ReceiptOutcome::PortError << 4
        << QStringLiteral("no such device") << QJsonArray{}
        << QJsonObject{{"lines_sent", 0},      {"lines_acknowledged", 0}, {"median_ack_us", {}},
                       {"slowest_ack_us", {}}, {"slowest_line", {}},      {"slow_lines", 0}}
        << QJsonArray{};
    QJsonArray listed;
    for (int i = 0; i < ReceiptBuilder::kListedStrays; ++i)
        listed.append(
            QJsonObject{{"kind", "other"}, {"byte", 0x55}, {"line", 1}, {"at_us", 10000}});
    QTest::newRow("strays listed up to a limit, all counted")
        << Script([](ReceiptBuilder &r, FlashClock::time_point t0) {
               sendLine(r, t0, 1);
               // The count must stay above kListedStrays, or the row no longer shows that the list
               // is cut while the totals go on to 150.
               for (int i = 0; i < 150; ++i)
                   r.recordStray(0x55, sentAt(t0, 1));
               ackLine(r, t0, 1, 3000);
           })
        << ReceiptOutcome::Delivered << 0 << QString() << QJsonArray{line(1, 3000, 0, 150)}
        << QJsonObject{{"stray_bytes", 150}, {"strays_listed", ReceiptBuilder::kListedStrays}}
        << listed;
    QTest::newRow("interrupted, nothing recorded after the end")
        << Script([](ReceiptBuilder &r, FlashClock::time_point t0) {
               sendLine(r, t0, 1);
               ackLine(r, t0, 1, 800);
               // The script closes the receipt itself, before the test does. The test then calls
               // finish once more with the same values, so a repeated finish must do no harm.
               r.finish(ReceiptOutcome::Interrupted, 130,
                        QStringLiteral("interrupted after line 1"), endUtc());
               sendLine(r, t0, 2); // too late: the receipt is closed
           })
        << ReceiptOutcome::Interrupted << 130 << QStringLiteral("interrupted after line 1")
        << QJsonArray{line(1, 800)} << QJsonObject{{"lines_sent", 1}} << QJsonArray{};
}

void TstReceipt::recordsTheRun()
{
    QFETCH(Script, script);
    QFETCH(ReceiptOutcome, outcome);
    QFETCH(int, exitCode);
    QFETCH(QString, cause);
    QFETCH(QJsonArray, lines);
    QFETCH(QJsonObject, summary);
    QFETCH(QJsonArray, strays);

    ReceiptBuilder r(header());
    // One origin for both the builder and the script. The at_us values are counted from the time
    // given to begin, so exact numbers can be expected whatever the clock says.
    const auto t0 = FlashClock::now();
    r.begin(startUtc(), t0);
    script(r, t0);
    r.finish(outcome, exitCode, cause, endUtc());
    QVERIFY(r.finished());

    const QJsonObject o = r.toJsonObject();
    QCOMPARE(o["schema"].toString(), QStringLiteral("hexvane-receipt/1"));
    QCOMPARE(o["outcome"].toString(), ReceiptOutcomeName(outcome));
    QCOMPARE(o["exit_code"].toInt(), exitCode);
    QCOMPARE(o["cause"].toString(), cause);
    // Without a cause the member must be missing altogether. The comparison above can't tell that
    // from an empty text, since both read as an empty string.
    QCOMPARE(o.contains("cause"), !cause.isEmpty());
    QCOMPARE(o["started_utc"].toString(), QStringLiteral("2031-05-04T10:20:30.123Z"));
    QCOMPARE(o["ended_utc"].toString(), QStringLiteral("2031-05-04T10:20:32.623Z"));
    QCOMPARE(o["lines"].toArray(), lines);
    const QJsonObject got = o["summary"].toObject();
    // Only the members named in the row are compared, so a row can leave out those it isn't about.
    // A failure prints the whole summary.
    for (auto it = summary.begin(); it != summary.end(); ++it)
        QVERIFY2(got[it.key()] == it.value(),
                 qPrintable(it.key() + ": " + QJsonDocument(got).toJson(QJsonDocument::Compact)));
    QCOMPARE(o["strays"].toArray(), strays);

    const QString statement = o["statement"].toString();
    QVERIFY(statement.startsWith(outcome == ReceiptOutcome::Delivered ? "Delivered: "
                                                                      : "Not delivered: "));
    // The statement may not use "verified" or a related word in any letter case, also when the run
    // was delivered.
    QVERIFY(!statement.contains("verif", Qt::CaseInsensitive));
    const QJsonObject port = o["port"].toObject();
    QCOMPARE(port["usb_id"].toString(), QStringLiteral("0403:6001"));
    QCOMPARE(port["serial_number"].toString(), QStringLiteral("A9XXXXXX"));
    // The whole object is compared, so a new member in line_settings must be added here. The stop
    // bits are a text, "1", and not a number.
    QCOMPARE(o["line_settings"].toObject(), (QJsonObject{{"baud", 115200},
                                                         {"data_bits", 8},
                                                         {"parity", "none"},
                                                         {"stop_bits", "1"},
                                                         {"link", "paced"}}));
    QCOMPARE(
        o["file"].toObject()["sha256"].toString(),
        QString::fromLatin1(QCryptographicHash::hash("fw", QCryptographicHash::Sha256).toHex()));

    // The file's bytes: canonical, one line, hashed without the hash.
    const QByteArray json = r.toJson();
    // Together with the next check this allows just one newline, at the very end.
    QVERIFY(json.endsWith("}\n"));
    QCOMPARE(json.count('\n'), 1);
    QCOMPARE(QJsonDocument::fromJson(json).object(), o);
    // The object passed in already holds content_sha256, so the function must leave that member
    // out of what it hashes. The rehash helper in verify relies on the same.
    QCOMPARE(o["content_sha256"].toString(), ReceiptContentHash(o));
    // The receipt must also satisfy its published schema. An empty text means that no problem was
    // found.
    const QString problems = schemacheck::Problems(QStringLiteral("receipt.schema.json"), json);
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

void TstReceipt::sentHashIsOfTheBytesWritten()
{
    ReceiptBuilder r(header());
    QByteArray all;
    // The global generator is seeded anew for each process, so the data differ from run to run.
    auto *random = QRandomGenerator::global();
    for (int i = 0; i < 200; ++i) {
        // The upper bound is exclusive: a chunk has 1 to 299 bytes and is never empty.
        QByteArray chunk(int(random->bounded(1, 300)), '\0');
        // All 256 byte values can occur, zero included, so the builder must go by the length of a
        // chunk and not stop at a NUL.
        for (char &c : chunk)
            c = char(random->bounded(256));
        all += chunk;
        r.recordWrite(chunk);
        // Looks after chunks 0, 50, 100 and 150. Reading the receipt must not close the running
        // hash, or the final SHA-256 below would miss the chunks that follow.
        if (i % 50 == 0) // a look at the receipt so far changes nothing
            QCOMPARE(r.toJsonObject()["sent"].toObject()["bytes"].toInteger(), all.size());
    }
    r.finish(ReceiptOutcome::Delivered, 0);
    const QJsonObject sent = r.toJsonObject()["sent"].toObject();
    QCOMPARE(sent["bytes"].toInteger(), all.size());
    QCOMPARE(
        sent["sha256"].toString(),
        QString::fromLatin1(QCryptographicHash::hash(all, QCryptographicHash::Sha256).toHex()));
}

// Each row pairs a JSON text with the exact bytes expected for it. Both ReceiptCanonicalJson and
// Python must arrive at them.
void TstReceipt::canonicalForm_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QByteArray>("canonical");

    // Only the members of objects are sorted. The array 3, 2, 1 keeps its order, since order in an
    // array has meaning.
    QTest::newRow("members sorted, at every depth")
        << QByteArray(R"({"b": 1, "a": {"d": [3, 2, 1], "c": null}})")
        << QByteArray(R"({"a":{"c":null,"d":[3,2,1]},"b":1})");
    QTest::newRow("escapes where JSON needs them, UTF-8 for the rest")
        << QByteArray(
               R"({"s": "tab\tnl\ncr\r\"q\" back\\ \u0001\u001f\b\f é ☃ \ud83d\ude00 / \u007f"})")
        << QByteArray("{\"s\":\"tab\\tnl\\ncr\\r\\\"q\\\" back\\\\ \\u0001\\u001f\\b\\f \xc3\xa9 "
                      "\xe2\x98\x83 \xf0\x9f\x98\x80 / \x7f\"}");
    // The last number is 2^53 - 1. Up to there a double holds every integer exactly, and it must
    // be printed without an exponent or a decimal point.
    QTest::newRow("integers stay integers")
        << QByteArray(R"({"n": [0, -5, 1000, 9007199254740991]})")
        << QByteArray(R"({"n":[0,-5,1000,9007199254740991]})");
    QTest::newRow("booleans, empty containers")
        << QByteArray(R"({"t": true, "f": false, "e": {}, "a": []})")
        << QByteArray(R"({"a":[],"e":{},"f":false,"t":true})");
    QTest::newRow("a fraction, as the shortest form")
        << QByteArray(R"({"x": 1.5, "y": 0.1})") << QByteArray(R"({"x":1.5,"y":0.1})");
}

// The form a receipt's hash is taken over; any JSON tool can give it, so a
// receipt can be checked without Hexvane.
void TstReceipt::canonicalForm()
{
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, canonical);
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    QVERIFY(doc.isObject());
    // Python is given the original text below, not this result, so the two implementations are
    // held against the same expectation independently.
    QCOMPARE(ReceiptCanonicalJson(doc.object()), canonical);
    QCOMPARE(pythonCanonical(json), QString::fromUtf8(canonical));
}

// What verify does to a good receipt before checking it. Undelivered and OtherBytesSent shape the
// run itself, so their receipts are written with a matching hash. The others, None apart, change
// or remove the file after it was written.
enum class Edit {
    None,
    Reformatted,
    ExitCode,
    Outcome,
    AckTime,
    LineRemoved,
    MemberAdded,
    HashChanged,
    HashRemoved,
    Truncated,
    NotJson,
    NotAReceipt,
    OtherVersion,
    RehashedWithoutFileHash,
    Undelivered,
    OtherBytesSent,
    FewerBytesSent,
    LinesOutOfOrder,
    Missing,
    Folder,
};
Q_DECLARE_METATYPE(Edit)
enum class Given { NoFile, SameFile, OtherFile, SameSizeOtherBytes, MissingFile };
// The choice of firmware file handed to VerifyReceipt. NoFile passes an empty path, and the
// receipt is then judged on its own.
Q_DECLARE_METATYPE(Given)

void TstReceipt::verify_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<Given>("given");
    QTest::addColumn<ReceiptVerdict::Status>("status");
    QTest::addColumn<QString>("why"); // a part of it; for Intact, of the summary

    using V = ReceiptVerdict;
    QTest::newRow("as written") << Edit::None << Given::NoFile << V::Intact
                                << "intact: fw.hex, 135 bytes, SHA-256 ";
    QTest::newRow("as written, with its file")
        << Edit::None << Given::SameFile << V::Intact << "is the delivered file";
    // The hash is over the canonical form of the content and not over the bytes on disk, so new
    // spacing and indentation leave it valid.
    QTest::newRow("reformatted, the same content")
        << Edit::Reformatted << Given::SameFile << V::Intact << "delivered (3 lines sent";
    const QString changed =
        "its content does not match its hash: it was changed after it was written";
    QTest::newRow("exit code changed") << Edit::ExitCode << Given::NoFile << V::Altered << changed;
    // The outcome now says timeout and the file is given, yet Altered is expected and not
    // NotDelivered: a wrong hash takes precedence over what the content says.
    QTest::newRow("outcome changed") << Edit::Outcome << Given::SameFile << V::Altered << changed;
    QTest::newRow("an ACK time changed") << Edit::AckTime << Given::NoFile << V::Altered << changed;
    QTest::newRow("a line removed") << Edit::LineRemoved << Given::NoFile << V::Altered << changed;
    QTest::newRow("a member added") << Edit::MemberAdded << Given::NoFile << V::Altered << changed;
    QTest::newRow("hash changed") << Edit::HashChanged << Given::NoFile << V::Altered << changed;
    QTest::newRow("hash removed") << Edit::HashRemoved << Given::NoFile << V::Altered
                                  << "it carries no content hash";
    QTest::newRow("truncated") << Edit::Truncated << Given::NoFile << V::NotAReceipt
                               << "not a receipt: not JSON";
    QTest::newRow("not JSON") << Edit::NotJson << Given::NoFile << V::NotAReceipt
                              << "not a receipt: not JSON";
    QTest::newRow("JSON, not a receipt")
        << Edit::NotAReceipt << Given::NoFile << V::NotAReceipt << "not a Hexvane receipt";
    // This receipt and the one in the row after next but one's style, a changed content with a
    // fresh hash, can't be turned down for the hash. Only the content itself can be the reason.
    QTest::newRow("another version")
        << Edit::OtherVersion << Given::NoFile << V::NotAReceipt
        << "its schema hexvane-receipt/2 is not one this version knows";
    QTest::newRow("rehashed without the file's hash")
        << Edit::RehashedWithoutFileHash << Given::NoFile << V::NotAReceipt
        << "not a receipt: its \"file\" lacks a path, size or SHA-256";
    QTest::newRow("another file") << Edit::None << Given::OtherFile << V::OtherFile
                                  << "is not the file of this receipt: 4 bytes";
    // The size agrees, so only the SHA-256 can tell the two files apart.
    QTest::newRow("the same size, other bytes")
        << Edit::None << Given::SameSizeOtherBytes << V::OtherFile
        << "is not the file of this receipt: 135 bytes";
    QTest::newRow("the file missing")
        << Edit::None << Given::MissingFile << V::FileUnreadable << "No such file";
    QTest::newRow("the receipt missing")
        << Edit::Missing << Given::NoFile << V::Unreadable << "No such file";
    QTest::newRow("the receipt a folder")
        << Edit::Folder << Given::NoFile << V::Unreadable << "a folder, not a file";
    // The file is the right one here, but the question is whether it was delivered. The same
    // receipt without a file, in the last row, is Intact, because then only the receipt itself is
    // judged.
    QTest::newRow("not delivered, with its file")
        << Edit::Undelivered << Given::SameFile << V::NotDelivered
        << "was not delivered: the run ended in timeout (exit code 1): the device stopped "
           "answering at line 2";
    const QString itself = "it contradicts itself: it says delivered, but ";
    // This shows only when the file is at hand, since its lines have to be compared with the
    // recorded hash of the bytes sent. The next row has the same receipt without the file.
    QTest::newRow("delivered other bytes than its file sends")
        << Edit::OtherBytesSent << Given::SameFile << V::Contradicts
        << "would send other bytes than the receipt records as sent";
    QTest::newRow("other bytes, on its own: the receipt cannot know")
        << Edit::OtherBytesSent << Given::NoFile << V::Intact << "delivered (3 lines sent";
    QTest::newRow("delivered with fewer bytes than its lines hold")
        << Edit::FewerBytesSent << Given::NoFile << V::Contradicts
        << itself + "12 bytes were sent, fewer than the file's 3 lines hold";
    QTest::newRow("delivered with its lines out of order")
        << Edit::LinesOutOfOrder << Given::NoFile << V::Contradicts
        << itself + "its line 2 is not the file's next line";
    QTest::newRow("not delivered, on its own")
        << Edit::Undelivered << Given::NoFile << V::Intact << "timeout (2 lines sent";
}

void TstReceipt::verify()
{
    QFETCH(Edit, edit);
    QFETCH(Given, given);
    QFETCH(ReceiptVerdict::Status, status);
    QFETCH(QString, why);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fw = dir.filePath("fw.hex");
    QByteArray fwBytes;
    // Three lines of 43 equal letters, A, B and C, each with CR LF: 3 * 45 = 135 bytes. That fits
    // the offsets recorded by deliveredRun and the sizes named in the rows.
    for (int i = 0; i < 3; ++i)
        fwBytes += QByteArray(43, char('A' + i)) + "\r\n";
    QCOMPARE(fwBytes.size(), 135);
    QVERIFY(writeFile(fw, fwBytes));
    ReceiptFile file;
    QString error;
    QVERIFY2(HashReceiptFile(fw, &file, &error), qPrintable(error));
    QCOMPARE(file.path, QFileInfo(fw).absoluteFilePath());

    const QString path = dir.filePath("fw.receipt.json");
    // The file's lines without their ends, as a faithful run sends them.
    QList<QByteArray> texts;
    for (int i = 0; i < 3; ++i)
        texts << QByteArray(43, char('A' + i));
    // An empty list makes deliveredRun send its own 44-byte lines of x instead of the file's,
    // while the receipt still names this file.
    ReceiptBuilder built =
        deliveredRun(file, edit == Edit::OtherBytesSent ? QList<QByteArray>() : texts);
    if (edit == Edit::Undelivered) {
        ReceiptHeader h = header();
        h.file = file;
        ReceiptBuilder r(h);
        const auto t0 = FlashClock::now();
        sendLine(r, t0, 1);
        ackLine(r, t0, 1, 900);
        sendLine(r, t0, 2);
        r.finish(ReceiptOutcome::Timeout, 1,
                 "the device stopped answering at line 2 (90 of 135 bytes sent)");
        built = std::move(r);
    }
    QVERIFY2(built.write(path, &error), qPrintable(error));
    QJsonObject o = built.toJsonObject();
    // Writes the object with whatever content_sha256 it holds. After an edit that is the old hash,
    // so the receipt counts as altered unless rehash was applied first.
    const auto rewrite = [&](const QJsonObject &edited) {
        QVERIFY(writeFile(path, ReceiptCanonicalJson(edited) + '\n'));
    };
    // Works on a copy and gives it a hash that fits the edited content. The verdict then has to
    // come from a check other than the hash.
    const auto rehash = [](QJsonObject r) {
        r["content_sha256"] = ReceiptContentHash(r);
        return r;
    };
    switch (edit) {
    case Edit::None:
    case Edit::Undelivered:
    case Edit::OtherBytesSent:
        break;
    case Edit::FewerBytesSent: {
        // toObject and toArray return copies, so here and in the cases below the edited part must
        // be put back into its parent to take effect.
        QJsonObject sent = o["sent"].toObject();
        sent["bytes"] = 12;
        o["sent"] = sent;
        rewrite(rehash(o));
        break;
    }
    case Edit::LinesOutOfOrder: {
        QJsonArray lines = o["lines"].toArray();
        // Held as a value of its own, since the next assignment overwrites that place in the
        // array.
        const QJsonValue second = lines[1];
        lines[1] = lines[2];
        lines[2] = second;
        o["lines"] = lines;
        rewrite(rehash(o));
        break;
    }
    case Edit::Reformatted:
        QVERIFY(writeFile(path, QJsonDocument(o).toJson(QJsonDocument::Indented)));
        break;
    case Edit::ExitCode:
        o["exit_code"] = 1;
        rewrite(o);
        break;
    case Edit::Outcome:
        o["outcome"] = "timeout";
        rewrite(o);
        break;
    case Edit::AckTime: {
        QJsonArray lines = o["lines"].toArray();
        QJsonObject first = lines[0].toObject();
        // From 1000 to 1001 us: the smallest possible change must already break the hash.
        first["ack_us"] = first["ack_us"].toInt() + 1;
        lines[0] = first;
        o["lines"] = lines;
        rewrite(o);
        break;
    }
    case Edit::LineRemoved: {
        QJsonArray lines = o["lines"].toArray();
        lines.removeLast();
        o["lines"] = lines;
        rewrite(o);
        break;
    }
    case Edit::MemberAdded:
        o["verified"] = true;
        rewrite(o);
        break;
    case Edit::HashChanged: {
        QString hash = o["content_sha256"].toString();
        // Replaces the first hex digit by one that is certain to differ: a 0 becomes 1, and any
        // other digit becomes 0.
        hash[0] = hash[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        o["content_sha256"] = hash;
        rewrite(o);
        break;
    }
    case Edit::HashRemoved:
        o.remove("content_sha256");
        rewrite(o);
        break;
    case Edit::Truncated: {
        // The first half of the object lacks its closing brace, so it no longer parses.
        const QByteArray bytes = readFile(path);
        QVERIFY(writeFile(path, bytes.left(bytes.size() / 2)));
        break;
    }
    case Edit::NotJson:
        // A line of a HEX file, as if the firmware had been passed in place of the receipt.
        QVERIFY(writeFile(path, ":00000001FF\n"));
        break;
    case Edit::NotAReceipt:
        // Valid JSON, but without the schema member that marks a receipt.
        QVERIFY(writeFile(path, "{\"event\":\"end\"}\n"));
        break;
    case Edit::OtherVersion:
        // Rehashed, so that the version alone is the reason for the verdict.
        o["schema"] = "hexvane-receipt/2";
        rewrite(rehash(o));
        break;
    case Edit::RehashedWithoutFileHash: {
        QJsonObject f = o["file"].toObject();
        f.remove("sha256");
        o["file"] = f;
        rewrite(rehash(o));
        break;
    }
    case Edit::Missing:
        QVERIFY(QFile::remove(path));
        break;
    case Edit::Folder:
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));
        break;
    }

    QString filePath;
    switch (given) {
    case Given::NoFile:
        break;
    case Given::SameFile:
        filePath = fw;
        break;
    case Given::OtherFile:
        filePath = dir.filePath("other.hex");
        QVERIFY(writeFile(filePath, "abc\n"));
        break;
    case Given::SameSizeOtherBytes: {
        filePath = dir.filePath("other.hex");
        QByteArray other = fwBytes;
        // Byte 10 lies within the first line, where it was an A. The size stays 135.
        other[10] = 'z';
        QVERIFY(writeFile(filePath, other));
        break;
    }
    case Given::MissingFile:
        filePath = dir.filePath("missing.hex");
        break;
    }

    const ReceiptVerdict verdict = VerifyReceipt(path, filePath);
    QCOMPARE(verdict.status, status);
    // An intact receipt is described in summary, any other verdict in why. The checks that follow
    // make sure that the other text is empty.
    const QString text = status == ReceiptVerdict::Intact ? verdict.summary : verdict.why;
    QVERIFY2(text.contains(why), qPrintable(text));
    if (status == ReceiptVerdict::Intact)
        QVERIFY(verdict.why.isEmpty());
    else
        QVERIFY(verdict.summary.isEmpty());
}

void TstReceipt::writeReplacesAtomically()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("COM1.receipt.json");
    // Something has to be there already, so that the write replaces a file and doesn't just create
    // one.
    QVERIFY(writeFile(path, "an older receipt\n"));
    // The mask decides the mode checked below: 0666 without 022 is 0644. It applies to the whole
    // process, so it is put back before any check can leave the function.
    const mode_t before = ::umask(022);
    ReceiptFile file{QStringLiteral("/srv/fw.hex"), 135, QByteArray(32, '\0')};
    ReceiptBuilder r = deliveredRun(file);
    QString why;
    // Kept in a variable and checked only after the mask is restored, because a failing QVERIFY
    // returns at once.
    const bool written = r.write(path, &why);
    ::umask(before);
    QVERIFY2(written, qPrintable(why));
    QCOMPARE(readFile(path), r.toJson());
    // Nothing else is left in the folder, and the file is as a new one would be.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{"COM1.receipt.json"});
    // The struct keyword is needed, as stat is also the name of the function called below.
    struct stat st
    {
    };
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    // Temporary files are commonly created with mode 0600. A write that renames one into place
    // must therefore set the mode, or others couldn't read the receipt.
    QCOMPARE(int(st.st_mode & 0777), 0644);
    QCOMPARE(VerifyReceipt(path).status, ReceiptVerdict::Intact);
}

void TstReceipt::writeFails_data()
{
    QTest::addColumn<QString>("where"); // DIR: the test's folder
    QTest::addColumn<QString>("why");
    // The missing folder must be reported and not created: the test expects its own folder to be
    // empty afterwards.
    QTest::newRow("no such folder") << "DIR/missing/r.json"
                                    << "cannot create a file in DIR/missing: No such file";
    QTest::newRow("a folder") << "DIR"
                              << "DIR is a folder, not a file";
}

void TstReceipt::writeFails()
{
    QFETCH(QString, where);
    QFETCH(QString, why);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    where.replace("DIR", dir.path());
    why.replace("DIR", dir.path());
    ReceiptBuilder r(header());
    r.finish(ReceiptOutcome::PortError, 4, QStringLiteral("no such device"));
    QString error;
    QVERIFY(!r.write(where, &error));
    QVERIFY2(error.contains(why), qPrintable(error));
    // Neither a receipt nor a temporary file nor a new folder may remain after a failed write.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

// Killed at any moment, a writer leaves the receipt before or after, whole.
void TstReceipt::killedWhileWriting()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("r.json");
    // The six rounds kill after 1, 2, 3, 1, 2 and 3 writes, so the interrupted write replaces now
    // one receipt and now the other. The file is kept between rounds.
    for (int round = 0; round < 6; ++round) {
        QProcess writer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kWriterEnv, path);
        writer.setProcessEnvironment(env);
        // The child is this same program. The variable in its environment sends it to writerLoop.
        writer.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(writer.waitForStarted());
        // Killed at once after a few whole writes: somewhere in the next one.
        const int writes = 1 + round % 3;
        int seen = 0;
        while (seen < writes) {
            // The first wait also covers building both receipts of 20000 lines. If the child gives
            // up instead, the wait fails and its error text is shown.
            QVERIFY2(writer.waitForReadyRead(60000), writer.readAllStandardError().constData());
            // One wake-up can bring several lines, so all complete ones are counted. The kill may
            // thus come after more writes than asked for.
            while (writer.canReadLine()) {
                writer.readLine();
                ++seen;
            }
        }
        // SIGKILL can't be caught, so the child gets no chance to finish or tidy up. A result of 0
        // also shows that the process still existed.
        QCOMPARE(::kill(pid_t(writer.processId()), SIGKILL), 0);
        QVERIFY(writer.waitForFinished(10000));
        const ReceiptVerdict verdict = VerifyReceipt(path);
        // Either receipt will do, also the one that records a timeout: no file is given, so only
        // the receipt's own soundness is judged.
        QVERIFY2(verdict.status == ReceiptVerdict::Intact, qPrintable(verdict.why));
        // The full count of lines shows that the receipt is complete.
        QCOMPARE(verdict.receipt["lines"].toArray().size(), 20000);
    }
}

void TstReceipt::pathForBoards_data()
{
    QTest::addColumn<QString>("given"); // DIR: an existing folder
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("boards");
    QTest::addColumn<QString>("expected");

    QTest::newRow("one board, a file") << "out/r.json"
                                       << "COM1" << 1 << "out/r.json";
    QTest::newRow("one board, a folder") << "DIR"
                                         << "COM1" << 1 << "DIR/COM1.receipt.json";
    // The folder new doesn't exist, so the slash at the end is all that marks it as a folder.
    QTest::newRow("a folder by its slash") << "new/"
                                           << "COM3" << 1 << "new/COM3.receipt.json";
    // Only the part of the port name after the last slash goes into the file name.
    QTest::newRow("several boards, a folder") << "DIR"
                                              << "/dev/ttyUSB0" << 3 << "DIR/ttyUSB0.receipt.json";
    // With several boards a single file name can't serve them all, so the port is put in before
    // the extension.
    QTest::newRow("several boards, a file") << "out/r.json"
                                            << "COM2" << 2 << "out/r-COM2.json";
    QTest::newRow("several boards, a file without extension") << "out/receipt"
                                                              << "COM2" << 2 << "out/receipt-COM2";
    // The space and the colon each become an underscore, after the folders of the device path are
    // dropped.
    QTest::newRow("a device name made safe")
        << "DIR"
        << "/dev/serial/by-id/usb-FTDI A:1" << 2 << "DIR/usb-FTDI_A_1.receipt.json";
}

void TstReceipt::pathForBoards()
{
    QFETCH(QString, given);
    QFETCH(QString, port);
    QFETCH(int, boards);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    given.replace("DIR", dir.path());
    expected.replace("DIR", dir.path());
    // Both sides are cleaned, so a doubled slash or the like between folder and name makes no
    // difference.
    QCOMPARE(QDir::cleanPath(ReceiptPathFor(given, port, boards)), QDir::cleanPath(expected));
}

void TstReceipt::placeCheckedBeforeSending_data()
{
    QTest::addColumn<QString>("given"); // DIR: the test's folder, which holds a file "fw.hex"
    QTest::addColumn<int>("boards");
    QTest::addColumn<QString>("why");  // empty: usable
    QTest::addColumn<QString>("made"); // a folder the check makes
    QTest::newRow("a file in a folder that is there") << "DIR/r.json" << 1 << ""
                                                      << "";
    QTest::newRow("a new folder by its slash") << "DIR/new/" << 1 << ""
                                               << "DIR/new";
    // Both levels, deep and er, are missing and have to be made by the one check.
    QTest::newRow("a file in a new folder") << "DIR/deep/er/r.json" << 2 << ""
                                            << "DIR/deep/er";
    QTest::newRow("a folder that is there") << "DIR" << 3 << ""
                                            << "";
    QTest::newRow("a file where the folder would be")
        << "DIR/fw.hex/" << 1 << "cannot make the folder DIR/fw.hex: a file of that name is there"
        << "";
    QTest::newRow("under a file") << "DIR/fw.hex/sub/r.json" << 1
                                  << "cannot make the folder DIR/fw.hex/sub"
                                  << "";
}

void TstReceipt::placeCheckedBeforeSending()
{
    QFETCH(QString, given);
    QFETCH(int, boards);
    QFETCH(QString, why);
    QFETCH(QString, made);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath("fw.hex"), ":00000001FF\n"));
    // The three texts are changed in place, so that messages and paths name the real temporary
    // folder.
    for (QString *text : {&given, &why, &made})
        text->replace("DIR", dir.path());
    const ReceiptPlace place(given, boards);
    QString found;
    // The check must succeed exactly when the row names no reason. For a usable place the next
    // line holds for any text, as every string contains the empty one.
    QCOMPARE(place.check(&found), why.isEmpty());
    QVERIFY2(found.contains(why), qPrintable(found));
    if (!made.isEmpty())
        QVERIFY(QFileInfo(made).isDir());
    // The check leaves nothing behind.
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(left, QStringList{"fw.hex"});
}

// Two boards whose names end alike, or that read alike once made safe, get
// a receipt each; a folder's receipts are never replaced, also by a later
// run or a later attempt of one run.
void TstReceipt::placeNamesNeverCollide()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath("receipts/");
    QVERIFY(QDir().mkpath(folder));
    // Takes the plain name for the port "board", so the first board below must already move on to
    // a number.
    QVERIFY(writeFile(folder + "board.receipt.json", "an earlier run's\n"));
    ReceiptPlace place(folder, 4);
    QString why;
    QVERIFY2(place.check(&why), qPrintable(why));
    QStringList taken;
    // The first two ports end alike and get -2 and -3, as the plain name is in use. The next two
    // both become serial_A_B once the colon and semicolon are replaced, so the second gets -2. The
    // repeated /a/board stands for a further attempt and gets -4, not its earlier name.
    for (const char *port : {"/a/board", "/b/board", "serial:A:B", "serial:A;B", "/a/board"})
        taken << QFileInfo(place.take(QLatin1String(port), &why)).fileName();
    QCOMPARE(taken,
             (QStringList{"board-2.receipt.json", "board-3.receipt.json", "serial_A_B.receipt.json",
                          "serial_A_B-2.receipt.json", "board-4.receipt.json"}));
    QCOMPARE(readFile(folder + "board.receipt.json"), QByteArray("an earlier run's\n"));
    // A second run in the same folder takes other names still.
    ReceiptPlace again(folder, 1);
    QCOMPARE(QFileInfo(again.take("/a/board", &why)).fileName(),
             QStringLiteral("board-5.receipt.json"));

    // Several boards and a file name: one file each, beside it.
    ReceiptPlace named(dir.filePath("r.json"), 2);
    // The port goes before the extension, and a number needed to avoid a clash follows the port,
    // as in r-board-2.json.
    QCOMPARE(QFileInfo(named.take("/a/board", &why)).fileName(), QStringLiteral("r-board.json"));
    QCOMPARE(QFileInfo(named.take("/b/board", &why)).fileName(), QStringLiteral("r-board-2.json"));
}

int main(int argc, char **argv)
{
    // Checked before anything else, so that the child only writes receipts and never starts the
    // tests, which would start children of their own.
    if (qEnvironmentVariableIsSet(kWriterEnv))
        return writerLoop();
    QCoreApplication app(argc, argv);
    TstReceipt test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_receipt.moc"
