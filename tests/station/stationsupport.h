#pragma once

// What the station's tests share: boards that are plugged in and pulled out
// (a virtual bootloader on a pty, with a link in a by-id folder the test makes
// and passes to the program), and the real `hexvane` run as a process that
// prints JSON lines, read as they come.

#include "clirun.h"
#include "hexgen.h"
#include "virtualbootloader.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <time.h>

namespace station {

const QString kProgram = QStringLiteral(HEXVANE_EXECUTABLE);

inline qint64 monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A settings folder, a data folder (the default ledger) and the by-id and
// by-path folders that stand for /dev/serial/... for the program.
struct Bench
{
    QTemporaryDir dir;
    QString config, data, byId, byPath, files;

    Bench()
    {
        const QDir root(dir.path());
        for (const char *sub : {"config", "data", "by-id", "by-path", "files"})
            root.mkpath(QLatin1String(sub));
        config = root.filePath("config");
        data = root.filePath("data");
        byId = root.filePath("by-id");
        byPath = root.filePath("by-path");
        files = root.filePath("files");
    }

    QProcessEnvironment env() const
    {
        QProcessEnvironment e = clirun::NoDisplay(config);
        e.insert(QStringLiteral("XDG_DATA_HOME"), data);
        e.insert(QStringLiteral("HEXVANE_SERIAL_BY_ID"), byId);
        e.insert(QStringLiteral("HEXVANE_SERIAL_BY_PATH"), byPath);
        return e;
    }

    QString ledger() const { return data + QStringLiteral("/hexvane/ledger.sqlite"); }

    QString writeHex(size_t bytes, const QString &name = QStringLiteral("fw.hex"), int seed = 5)
    {
        const QString path = QDir(files).filePath(name);
        QFile f(path);
        const std::string text = hexgen::makeIntelHex(hexgen::patternData(bytes, seed));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            f.write(text.data(), qint64(text.size())) != qint64(text.size()))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }
};

// A board with a USB serial number: a virtual bootloader whose link in the
// by-id folder is named as udev names an adapter's. plug() makes it appear
// (a new pty each time), unplug() takes it away.
class Board
{
public:
    Board(const Bench &bench, const QString &serial, vboot::Options options = {}, int interface = 0)
        : m_device(std::make_unique<vboot::VirtualBootloader>(options)), m_serial(serial)
    {
        m_link = QDir(bench.byId)
                     .filePath(QStringLiteral("usb-Hexvane_Virtual_Board_%1-if%2-port0")
                                   .arg(serial)
                                   .arg(interface, 2, 10, QLatin1Char('0')));
        m_device->setLinkPath(m_link.toStdString());
    }
    ~Board() { unplug(); }
    // A link elsewhere, by a name that tells no serial number.
    void setLink(const QString &path)
    {
        m_link = path;
        m_device->setLinkPath(path.toStdString());
    }

    // The moment the link appeared, CLOCK_MONOTONIC.
    bool plug()
    {
        std::string error;
        const bool ok = m_plugged ? m_device->restart(&error) : m_device->start(&error);
        m_plugged = ok;
        m_pluggedAt = monotonicNs();
        if (!ok)
            qWarning("virtual board %s: %s", qPrintable(m_serial), error.c_str());
        return ok;
    }
    void unplug()
    {
        if (m_plugged)
            m_device->stop();
        m_plugged = false;
    }
    // Also in a USB socket: a by-path link to the by-id one.
    bool putInSocket(const Bench &bench, const QString &socket)
    {
        m_socket = QDir(bench.byPath).filePath(socket);
        QFile::remove(m_socket);
        return QFile::link(m_link, m_socket);
    }

    vboot::VirtualBootloader &device() { return *m_device; }
    QString serial() const { return m_serial; }
    QString link() const { return m_link; }
    qint64 pluggedAt() const { return m_pluggedAt; }
    QString selector() const { return QStringLiteral("serial:") + m_serial; }

private:
    std::unique_ptr<vboot::VirtualBootloader> m_device;
    QString m_serial, m_link, m_socket;
    bool m_plugged = false;
    qint64 m_pluggedAt = 0;
};

// hexvane run as its own process with --json, its lines read as they come.
class Process
{
public:
    ~Process() { kill(); }

    bool start(const Bench &bench, const QStringList &args,
               const QProcessEnvironment *env = nullptr)
    {
        m_events.clear();
        m_partial.clear();
        m_err.clear();
        clirun::Start(m_process, kProgram, args, env ? *env : bench.env(), bench.files);
        return m_process.waitForStarted();
    }

    // Every JSON line so far.
    const QList<QJsonObject> &events()
    {
        read();
        return m_events;
    }
    QList<QJsonObject> eventsOf(const QString &kind)
    {
        QList<QJsonObject> found;
        for (const QJsonObject &e : events()) {
            if (e.value(QStringLiteral("event")).toString() == kind)
                found << e;
        }
        return found;
    }
    // Waits for at least n events of kind. When they do not come, the events
    // so far go to the log.
    bool waitFor(const QString &kind, int n = 1, int timeoutMs = 30000)
    {
        const bool came =
            QTest::qWaitFor([&] { return eventsOf(kind).size() >= n || !running(); }, timeoutMs) &&
            eventsOf(kind).size() >= n;
        if (!came)
            log();
        return came;
    }
    // Every event and the standard error so far, whole, to the test's log:
    // QtTest cuts a failure's message at about 1,000 characters.
    void log() { qInfo().noquote() << describe(); }
    bool running() const { return m_process.state() == QProcess::Running; }
    qint64 pid() const { return m_process.processId(); }

    void interrupt()
    {
        if (running())
            ::kill(pid_t(m_process.processId()), SIGINT);
    }
    void kill()
    {
        if (running()) {
            const qint64 pid = m_process.processId();
            ::kill(pid_t(pid), SIGKILL);
            m_process.waitForFinished(10000);
            removeLockFilesOf(pid);
        }
        read();
    }
    // A killed program leaves its ports' lock files (Qt Serial Port's, in
    // /var/lock) behind; once its pid is used again by another program of
    // the same name they would pass for that one's. The machine's other
    // tests must not find them.
    static void removeLockFilesOf(qint64 pid)
    {
        for (const char *folder : {"/var/lock", "/run/lock"}) {
            const QDir dir{QString::fromLatin1(folder)};
            for (const QString &name : dir.entryList({QStringLiteral("LCK..*")}, QDir::Files)) {
                QFile lock(dir.filePath(name));
                if (lock.open(QIODevice::ReadOnly) &&
                    lock.readLine().trimmed().toLongLong() == pid) {
                    lock.close();
                    lock.remove();
                }
            }
        }
    }
    // Waits for it to end on its own; its exit code, -1 if it did not.
    int finish(int timeoutMs = 30000)
    {
        const bool ended = m_process.waitForFinished(timeoutMs);
        read();
        if (!ended || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_process.exitCode();
    }
    QByteArray err()
    {
        read();
        return m_err;
    }
    QString describe()
    {
        read();
        QStringList lines;
        for (const QJsonObject &e : m_events)
            lines << QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact));
        return QStringLiteral("stdout:\n%1\nstderr:\n%2")
            .arg(lines.join(QLatin1Char('\n')), QString::fromLocal8Bit(m_err));
    }

private:
    void read()
    {
        m_partial += m_process.readAllStandardOutput();
        m_err += m_process.readAllStandardError();
        qsizetype nl;
        while ((nl = m_partial.indexOf('\n')) >= 0) {
            const QByteArray line = m_partial.left(nl);
            m_partial.remove(0, nl + 1);
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            if (doc.isObject())
                m_events << doc.object();
            else
                m_events << QJsonObject{{QStringLiteral("event"), QStringLiteral("text")},
                                        {QStringLiteral("text"), QString::fromLocal8Bit(line)}};
        }
    }

    QProcess m_process;
    QByteArray m_partial, m_err;
    QList<QJsonObject> m_events;
};

// `hexvane ledger --json` rows (and its counts object), by uid.
struct LedgerListing
{
    bool ok = false;
    QString why;
    QList<QJsonObject> rows;
    QJsonObject counts;
};

inline LedgerListing ReadLedger(const Bench &bench, const QStringList &extra = {})
{
    LedgerListing l;
    const clirun::Ran r =
        clirun::Run(kProgram, QStringList{"ledger", "--json"} + extra, bench.env(), bench.files);
    if (!r.finished || r.code != 0) {
        l.why = r.describe();
        return l;
    }
    for (const QByteArray &line : r.out.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("event")).toString() == QLatin1String("row"))
            l.rows << o;
        else if (o.value(QStringLiteral("event")).toString() == QLatin1String("counts"))
            l.counts = o;
    }
    l.ok = true;
    return l;
}

} // namespace station
