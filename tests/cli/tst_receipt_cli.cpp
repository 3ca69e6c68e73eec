// `hexvane receipt verify` as a script runs it: the real executable, its exit
// code, stdout and stderr.

#include "engine/receipt.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// True only if the file opens and write() takes every byte. WriteOnly truncates a file that is
// already there, and the QFile closes at return, so a caller can copy or hash the path straight
// away.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A receipt of FILE's delivery (or of a timeout), written as the builder writes it.
bool writeReceipt(const QString &path, const QString &file, bool delivered)
{
    // The header has to be complete before ReceiptBuilder is made from it, so the file is hashed
    // first. HashReceiptFile() reads it from disk: it must exist by then, and a failure ends the
    // helper with false.
    ReceiptHeader h;
    h.toolVersion = QStringLiteral("0.1.0");
    QString why;
    if (!HashReceiptFile(file, &h.file, &why))
        return false;
    h.port.name = QStringLiteral("COM2");
    h.port.device = QStringLiteral("/dev/ttyUSB1");
    h.line = EightNOne(57600);
    ReceiptBuilder r(h);
    const auto t0 = FlashClock::now();
    // The hex escape stops at R, which is not a hex digit, so the bytes are 0x02, the letter R,
    // the record text and a CR.
    r.recordWrite("\x02R:00000001FF\r");
    r.recordLineSent(1, 0, t0);
    // The "not delivered" row expects this exit code and this sentence back on stderr word for
    // word, so change them together.
    if (delivered)
        r.finish(ReceiptOutcome::Delivered, 0);
    else
        r.finish(ReceiptOutcome::Timeout, 1,
                 QStringLiteral("the device stopped answering at line 1"));
    return r.write(path, &why);
}

} // namespace

// Each row of verify_data() is one command line. verify() builds the same set of files for it in a
// new folder, runs the executable once and checks the exit code and both streams.
class TstReceiptCli : public QObject
{
    Q_OBJECT

private slots:
    void verify_data();
    void verify();
};

void TstReceiptCli::verify_data()
{
    // R: a receipt of F's delivery; T: of a timeout with F; E: R edited; O: another
    // file; M: missing; -r.json: R under a name that looks like an option.
    QTest::addColumn<QStringList>("args");
    // 0 for an intact receipt and for help, 2 for a wrong command line, 3 for a path that cannot
    // be read as a file, 5 for a receipt or file that was read but fails the check.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // stdout starts with it
    QTest::addColumn<QString>("err"); // stderr is one line that starts with it, or empty

    // The expected text stops just before the digest, so no hash is spelled out here. The 12 bytes
    // are the 11 characters of the end record and its newline.
    QTest::newRow("intact") << QStringList{"verify", "R"} << 0
                            << "R: intact: fw.hex, 12 bytes, SHA-256 " << QString();
    // The receipt was made from fw.hex and F holds the same bytes under another name: the match
    // goes by content.
    QTest::newRow("intact, its file")
        << QStringList{"verify", "R", "F"} << 0 << "R: intact: " << QString();
    QTest::newRow("a receipt named like an option")
        << QStringList{"verify", "--", "-r.json", "F"} << 0 << "-r.json: intact: " << QString();
    QTest::newRow("edited") << QStringList{"verify", "E"} << 5 << QString()
                            << "hexvane: E: its content does not match its hash: it was changed "
                               "after it was written";
    QTest::newRow("another file") << QStringList{"verify", "R", "O"} << 5 << QString()
                                  << "hexvane: R: O is not the file of this receipt: 4 bytes";
    // T was made from F itself, so the content matches and the recorded outcome alone makes this
    // fail.
    QTest::newRow("not delivered") << QStringList{"verify", "T", "F"} << 5 << QString()
                                   << "hexvane: T: F was not delivered: the run ended in timeout "
                                      "(exit code 1): the device stopped answering at line 1";
    QTest::newRow("a receipt that is not there")
        << QStringList{"verify", "M"} << 3 << QString() << "hexvane: M: No such file or directory";
    // The receipt is good here, so the message has to name the missing file and not R.
    QTest::newRow("a file that is not there") << QStringList{"verify", "R", "M"} << 3 << QString()
                                              << "hexvane: M: No such file or directory";
    // Files that are not files are refused at once: a pipe with no writer
    // (P) would hold the open, a device would never end.
    QTest::newRow("a receipt that is a pipe")
        << QStringList{"verify", "P"} << 3 << QString() << "hexvane: P: it is not a regular file";
    QTest::newRow("a file that is a pipe") << QStringList{"verify", "R", "P"} << 3 << QString()
                                           << "hexvane: P: it is not a regular file";
    QTest::newRow("a receipt that is a device")
        << QStringList{"verify", "/dev/zero"} << 3 << QString()
        << "hexvane: /dev/zero: it is not a regular file";
    QTest::newRow("a receipt that is a folder")
        << QStringList{"verify", "."} << 3 << QString() << "hexvane: .: it is a folder, not a file";
    // L is one byte over kMaxReceiptBytes. The limit is written out in the expected text, 64 *
    // 1024 * 1024, so a new limit means a new text here.
    QTest::newRow("a receipt larger than any") << QStringList{"verify", "L"} << 3 << QString()
                                               << "hexvane: L: it is larger than 67108864 bytes";
    QTest::newRow("no command") << QStringList{} << 2 << QString()
                                << "hexvane: usage: receipt needs a command: verify (see hexvane "
                                   "--help)";
    QTest::newRow("another command") << QStringList{"check", "R"} << 2 << QString()
                                     << "hexvane: usage: unknown receipt command 'check': verify "
                                        "(see hexvane --help)";
    QTest::newRow("no receipt") << QStringList{"verify"} << 2 << QString()
                                << "hexvane: usage: receipt verify needs a receipt (see hexvane "
                                   "--help)";
    QTest::newRow("too many") << QStringList{"verify", "R", "F", "O"} << 2 << QString()
                              << "hexvane: usage: receipt verify takes a receipt and at most one "
                                 "file (see hexvane --help)";
    QTest::newRow("an unknown option") << QStringList{"verify", "--json", "R"} << 2 << QString()
                                       << "hexvane: usage: unknown option '--json' (see hexvane "
                                          "--help)";
    QTest::newRow("help") << QStringList{"verify", "--help"} << 0
                          << "Usage: hexvane receipt verify [--] RECEIPT [FILE]" << QString();
}

void TstReceiptCli::verify()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    // A new folder for each row, removed with its contents when the function returns, so no row
    // sees files left by another.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath("F"), ":00000001FF\n"));
    QVERIFY(writeFile(dir.filePath("O"), "abc\n"));
    // This copy comes before the receipt because the "intact" row expects the name fw.hex in the
    // output, not F.
    QVERIFY(QFile::copy(dir.filePath("F"), dir.filePath("fw.hex")));
    QVERIFY(writeReceipt(dir.filePath("R"), dir.filePath("fw.hex"), true));
    QVERIFY(writeReceipt(dir.filePath("T"), dir.filePath("F"), false));
    QVERIFY(QFile::copy(dir.filePath("R"), dir.filePath("-r.json")));
    QFile edited(dir.filePath("R"));
    QVERIFY(edited.open(QIODevice::ReadOnly));
    QByteArray bytes = edited.readAll();
    // The pattern must match the receipt's JSON exactly, spacing included, and the speed set in
    // writeReceipt(). If it matched nothing, E would equal R and the "edited" row would fail with
    // exit code 0.
    bytes.replace("\"baud\":57600", "\"baud\":115200");
    QVERIFY(writeFile(dir.filePath("E"), bytes));
    QVERIFY(::mkfifo(QFile::encodeName(dir.filePath("P")).constData(), 0600) == 0);
    QFile large(dir.filePath("L")); // sparse: no disk is used
    QVERIFY(large.open(QIODevice::WriteOnly) && large.resize(kMaxReceiptBytes + 1));
    large.close();

    QProcess hexvane;
    // The rows use bare names such as R and ".", which resolve against this folder; the messages
    // then repeat those names without a temporary path.
    hexvane.setWorkingDirectory(dir.path());
    hexvane.start(HEXVANE_EXECUTABLE, QStringList{"receipt"} + args);
    // A run that hangs, for example on opening the pipe, fails here after 30 seconds instead of
    // blocking the suite.
    QVERIFY(hexvane.waitForFinished(30000));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(hexvane.exitStatus(), QProcess::NormalExit);
    const QString stdoutText = QString::fromUtf8(hexvane.readAllStandardOutput());
    const QString stderrText = QString::fromUtf8(hexvane.readAllStandardError());
    QVERIFY2(hexvane.exitCode() == exitCode, qPrintable(stdoutText + stderrText));
    // Every string starts with an empty one, so an empty expectation is compared as "printed
    // nothing" instead.
    QVERIFY2(out.isEmpty() ? stdoutText.isEmpty() : stdoutText.startsWith(out),
             qPrintable(stdoutText));
    if (err.isEmpty()) {
        QCOMPARE(stderrText, QString());
    } else {
        QVERIFY2(stderrText.startsWith(err), qPrintable(stderrText));
        QVERIFY2(stderrText.endsWith('\n') && stderrText.count('\n') == 1, qPrintable(stderrText));
    }
}

QTEST_GUILESS_MAIN(TstReceiptCli)
#include "tst_receipt_cli.moc"
