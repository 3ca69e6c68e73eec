// hexvane flash --watch as a user leaves it running: the real executable
// against virtual bootloaders on pseudo-terminals, the file rebuilt by a
// rename, edited in place, broken and mended, a board unplugged and back, and
// Ctrl+C.

#include "hexgen.h"
#include "schemacheck.h"
#include "testsupport.h"
#include "virtualbootloader.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <csignal>

namespace {

constexpr int kBound = 30000;

QByteArray hexOf(size_t bytes, uint32_t seed)
{
    return QByteArray::fromStdString(
        hexgen::makeIntelHex(hexgen::patternData(bytes, seed), 0, 16, hexgen::LineEnd::CrLf, true));
}

// A watch run and the events it has printed so far.
class Watch
{
public:
    Watch(const QString &configDir, const QStringList &args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir);
        env.insert(QStringLiteral("HEXVANE_DEVICE_LIST"), QString());
        m_process.setProcessEnvironment(env);
        m_process.setStandardInputFile(QProcess::nullDevice());
        m_process.start(QStringLiteral(HEXVANE_EXECUTABLE), QStringList{"flash", "--watch"} + args);
    }
    ~Watch()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    // Every event printed so far.
    QList<QJsonObject> events()
    {
        m_out += m_process.readAllStandardOutput();
        QList<QJsonObject> all;
        for (const QByteArray &line : m_out.split('\n')) {
            if (!line.trimmed().isEmpty())
                all << QJsonDocument::fromJson(line).object();
        }
        return all;
    }
    // The event of kind for attempt, once it has come.
    std::optional<QJsonObject> find(const QString &kind, int attempt)
    {
        for (const QJsonObject &e : events()) {
            if (e.value(QStringLiteral("event")).toString() == kind &&
                e.value(QStringLiteral("attempt")).toInt() == attempt)
                return e;
        }
        return std::nullopt;
    }
    QString outcomeOf(int attempt)
    {
        const std::optional<QJsonObject> end = find(QStringLiteral("end"), attempt);
        return end ? end->value(QStringLiteral("outcome")).toString() : QString();
    }
    // Ctrl+C; the exit code, or -1 when it did not end on its own.
    int interrupt()
    {
        ::kill(pid_t(m_process.processId()), SIGINT);
        if (!m_process.waitForFinished(kBound) || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        m_out += m_process.readAllStandardOutput();
        return m_process.exitCode();
    }
    QByteArray out() const { return m_out; }
    QByteArray err() { return m_err += m_process.readAllStandardError(); }
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
    QByteArray m_out, m_err;
};

bool writeByRename(const QString &path, const QByteArray &bytes)
{
    const QString temporary = path + QStringLiteral(".tmp");
    QFile::remove(temporary);
    return WriteFile(temporary, bytes) && ::rename(qPrintable(temporary), qPrintable(path)) == 0;
}

bool writeInPlace(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::ReadWrite | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

class WatchCliTest : public QObject
{
    Q_OBJECT
private slots:
    void init() { m_run.setUp(); }
    void cleanup() { m_run.tearDown(); }

    void flashesOnEveryChange();
    void waitsForABoardThatIsGone();
    void ctrlCDuringAFlashEndsOnAWholeLine();

private:
    RunFixture m_run;
};

void WatchCliTest::flashesOnEveryChange()
{
    AttachedDevice com1(1);
    AttachedDevice com2(2);
    QVERIFY(com1.started() && com2.started());
    const QString path = m_run.writeHex(hexOf(64, 1));
    const QString receipts = m_run.files->filePath(QStringLiteral("receipts"));
    Watch w(m_run.config->path(),
            {"-p", "COM1,COM2", "-s", "115200", "--json", "--receipt", receipts, path});
    QTRY_COMPARE_WITH_TIMEOUT(w.outcomeOf(1), QStringLiteral("completed"), kBound);

    // A rebuild by rename, as a linker writes its output.
    const QByteArray second = hexOf(200, 2);
    QVERIFY(writeByRename(path, second));
    QTRY_COMPARE_WITH_TIMEOUT(w.outcomeOf(2), QStringLiteral("completed"), kBound);
    for (AttachedDevice *d : {&com1, &com2}) {
        QCOMPARE((*d)->startCommands(), size_t(2));
        QVERIFY((*d)->image() == ImageOf(hexgen::patternData(200, 2)));
    }

    // An edit in place. Each file covers the one before: the device keeps
    // what it loaded, as flash memory does.
    QVERIFY(writeInPlace(path, hexOf(256, 3)));
    QTRY_COMPARE_WITH_TIMEOUT(w.outcomeOf(3), QStringLiteral("completed"), kBound);
    QTRY_COMPARE(com2->startCommands(), size_t(3));
    QVERIFY(com1->image() == ImageOf(hexgen::patternData(256, 3)));

    // A broken file is told by line and not sent.
    QByteArray broken = hexOf(256, 4);
    broken[5] = 'Z';
    QVERIFY(writeByRename(path, broken));
    QTRY_COMPARE_WITH_TIMEOUT(w.outcomeOf(4), QStringLiteral("file-problems"), kBound);
    const std::optional<QJsonObject> check = w.find(QStringLiteral("check"), 4);
    QVERIFY(check);
    QVERIFY2(QJsonDocument(*check).toJson().contains("\"line\": 1"),
             QJsonDocument(*check).toJson().constData());
    QCOMPARE(com1->startCommands(), size_t(3));
    QCOMPARE(com2->startCommands(), size_t(3));

    // The same bytes written again are no change; mended, it goes out.
    QVERIFY(writeInPlace(path, hexOf(300, 5)));
    QTRY_COMPARE_WITH_TIMEOUT(w.outcomeOf(5), QStringLiteral("completed"), kBound);
    QVERIFY(com2->image() == ImageOf(hexgen::patternData(300, 5)));

    QCOMPARE(w.interrupt(), 130);
    QVERIFY(!w.find(QStringLiteral("start"), 6));
    const QString problems =
        schemacheck::Problems(QStringLiteral("flash-event.schema.json"), w.out(), true);
    QVERIFY2(problems.isEmpty(), qPrintable(problems));

    // One receipt per board and attempt, none replaced.
    const QStringList names = QDir(receipts).entryList({QStringLiteral("*.receipt.json")});
    QCOMPARE(names.size(), 10);
    int delivered = 0;
    for (const QString &name : names) {
        QFile f(QDir(receipts).filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        delivered += QJsonDocument::fromJson(f.readAll())
                         .object()
                         .value(QStringLiteral("outcome"))
                         .toString() == QLatin1String("delivered");
    }
    QCOMPARE(delivered, 8);
}

void WatchCliTest::waitsForABoardThatIsGone()
{
    // Named by a link, as /dev/serial/by-id names an adapter: the link goes
    // with the device and comes back with it, and the folder tells.
    AttachedDevice device(1);
    QVERIFY(device.started());
    const QString link = m_run.files->filePath(QStringLiteral("by-id/board"));
    QVERIFY(QDir().mkpath(QFileInfo(link).absolutePath()));
    device->setLinkPath(link.toStdString());
    QVERIFY(device.restart());
    QVERIFY(QFileInfo::exists(link));
    const QString path = m_run.writeHex(hexOf(64, 1));
    Watch w(m_run.config->path(), {"-p", link, "-s", "115200", "--json", path});
    QTRY_COMPARE_WITH_TIMEOUT(w.outcomeOf(1), QStringLiteral("completed"), kBound);

    device->stop(); // unplugged: its pseudo-terminal and its link are gone
    QVERIFY(!QFileInfo::exists(link));
    QVERIFY(writeByRename(path, hexOf(80, 2)));
    QTRY_VERIFY_WITH_TIMEOUT(w.find(QStringLiteral("waiting"), 2).has_value(), kBound);
    QVERIFY(!w.find(QStringLiteral("end"), 2));

    QVERIFY(device.restart()); // back, on a new pseudo-terminal
    QTRY_COMPARE_WITH_TIMEOUT(w.outcomeOf(2), QStringLiteral("completed"), kBound);
    QVERIFY(device->image() == ImageOf(hexgen::patternData(80, 2)));
    QCOMPARE(w.interrupt(), 130);
}

void WatchCliTest::ctrlCDuringAFlashEndsOnAWholeLine()
{
    vboot::Options slow;
    slow.writeTimeMs = 20;
    AttachedDevice device(slow, 1);
    QVERIFY(device.started());
    const QString path = m_run.writeHex(hexOf(64, 1));
    Watch w(m_run.config->path(), {"-p", "COM1", "-s", "115200", "--json", path});
    QTRY_COMPARE_WITH_TIMEOUT(w.outcomeOf(1), QStringLiteral("completed"), kBound);

    QVERIFY(writeByRename(path, hexOf(4000, 2)));
    QTRY_VERIFY_WITH_TIMEOUT(w.find(QStringLiteral("progress"), 2).has_value(), kBound);
    QCOMPARE(w.interrupt(), 130);
    QCOMPARE(w.outcomeOf(2), QStringLiteral("interrupted"));
    const std::string received = device->received();
    QVERIFY(!received.empty());
    QCOMPARE(received.back(), '\r');
    QVERIFY(device->image() != ImageOf(hexgen::patternData(4000, 2)));
}

QTEST_GUILESS_MAIN(WatchCliTest)
#include "tst_watch_cli.moc"
