// Two stations write one PostgreSQL ledger at once: a real server (Debian's
// postgresql, initdb into a folder of the test, on a Unix socket only) that
// stops mid-shift and comes back, that freezes (SIGSTOP), or whose table
// another session keeps locked. Rows wait in each station's own queue
// meanwhile; in the end every attempt is on the server once.

#include "stationsupport.h"

#include <QDirIterator>

#include <QJsonDocument>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

using namespace station;

namespace {

// initdb refuses to run as root: then the server runs as this user.
const char kServerUser[] = "postgres";

QString serverBin()
{
    QStringList found;
    QDirIterator it(QStringLiteral("/usr/lib/postgresql"), {QStringLiteral("initdb")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QFileInfo(it.next()).absolutePath();
    found.sort();
    return found.isEmpty() ? QString() : found.last();
}

class Server
{
public:
    bool setUp(QString *why)
    {
        m_bin = serverBin();
        if (m_bin.isEmpty()) {
            *why = QStringLiteral("no PostgreSQL server (Debian: postgresql)");
            return false;
        }
        m_data = m_dir.filePath("data");
        m_socket = m_dir.filePath("sock");
        QDir().mkpath(m_socket);
        if (::geteuid() == 0) {
            const passwd *pw = ::getpwnam(kServerUser);
            if (!pw) {
                *why = QStringLiteral("running as root, and there is no user %1 to run the "
                                      "server as")
                           .arg(QLatin1String(kServerUser));
                return false;
            }
            for (const QString &path : {m_dir.path(), m_socket})
                if (::chown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid) != 0) {
                    *why = QStringLiteral("cannot give %1 to %2").arg(path, kServerUser);
                    return false;
                }
            m_asUser = true;
        }
        const clirun::Ran init = run(
            "initdb", {"-D", m_data, "-U", "hexvane", "--auth=trust", "-E", "UTF8", "--no-sync"});
        if (!init.finished || init.code != 0) {
            *why = QStringLiteral("initdb: ") + init.describe();
            return false;
        }
        return start(why);
    }

    bool start(QString *why)
    {
        const clirun::Ran r = run(
            "pg_ctl",
            {"-D", m_data, "-l", m_dir.filePath("log"), "-w", "-o",
             QStringLiteral("-k %1 -c listen_addresses='' -c fsync=off").arg(m_socket), "start"});
        if (!r.finished || r.code != 0) {
            *why = QStringLiteral("pg_ctl start: ") + r.describe() + readLog();
            return false;
        }
        return true;
    }

    bool stop()
    {
        const clirun::Ran r = run("pg_ctl", {"-D", m_data, "-w", "-m", "fast", "stop"});
        return r.finished && r.code == 0;
    }

    ~Server()
    {
        if (!m_data.isEmpty() && QFileInfo::exists(m_data + "/postmaster.pid")) {
            // A test that failed while the server was frozen left it stopped:
            // it would stay so, deaf to the stop, after the test is gone.
            signal(SIGCONT);
            run("pg_ctl", {"-D", m_data, "-w", "-m", "immediate", "stop"});
        }
    }

    QString url() const
    {
        return QStringLiteral("postgresql://hexvane@/postgres?host=%1").arg(m_socket);
    }

    // The server this test started and the processes it has started (one
    // per connection): to freeze it as a whole with SIGSTOP, and thaw it.
    QList<pid_t> processes() const
    {
        QFile pidFile(m_data + QStringLiteral("/postmaster.pid"));
        if (!pidFile.open(QIODevice::ReadOnly))
            return {};
        const pid_t server = pid_t(pidFile.readLine().trimmed().toLongLong());
        QList<pid_t> all{server};
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            const pid_t pid = pid_t(entry.toLongLong(&number));
            if (!number)
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && pid_t(fields[1].toLongLong()) == server)
                all << pid;
        }
        return all;
    }
    void signal(int sig) const
    {
        for (pid_t pid : processes())
            ::kill(pid, sig);
    }

private:
    clirun::Ran run(const QString &tool, const QStringList &args)
    {
        const QString program = m_bin + QLatin1Char('/') + tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        if (m_asUser)
            return clirun::Run(QStringLiteral("runuser"),
                               QStringList{"-u", QLatin1String(kServerUser), "--", program} + args,
                               env, m_dir.path());
        return clirun::Run(program, args, env, m_dir.path());
    }
    QString readLog() const
    {
        QFile f(m_dir.filePath("log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
    }

    QTemporaryDir m_dir{QStringLiteral("/tmp/hexvane-pg-XXXXXX")};
    QString m_bin, m_data, m_socket;
    bool m_asUser = false;
};

// The queue of the station named name on the bench's computer.
QString queueOf(const Bench &bench, const QString &name)
{
    return bench.data + QStringLiteral("/hexvane/queue-%1.sqlite").arg(name);
}

// Rows the station's own queue still holds for the server.
qint64 waitingIn(const Bench &bench, const QString &name)
{
    qint64 n = -1;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("probe"));
        db.setDatabaseName(queueOf(bench, name));
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT COUNT(*) FROM hexvane_outbox")) && q.next())
                n = q.value(0).toLongLong();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("probe"));
    return n;
}

// The server has every row the station has written: none waits in its own
// file (a row is queued in the transaction that writes it, before its end
// is printed), and the station's latest word is that the server is there.
bool serverHasAll(Process &p, const Bench &bench, const QString &name)
{
    const QList<QJsonObject> states = p.eventsOf("ledger");
    return !states.isEmpty() && states.last().value("reachable").toBool() &&
           waitingIn(bench, name) == 0;
}

// What neither the server nor Qt SQL should put on the operator's terminal.
bool quiet(Process &p)
{
    const QByteArray err = p.err();
    return !err.contains("NOTICE") && !err.contains("Unable to free statement") &&
           !err.contains("QPSQL");
}

bool setUpOrSkip(Server &server, QString *why)
{
    if (server.setUp(why))
        return true;
    return false;
}

} // namespace

class LedgerPgTest : public QObject
{
    Q_OBJECT

private slots:
    void twoStationsOneServer();
    void stationsOfOnePc();
    void frozenServer_data();
    void frozenServer();
    void rowsAnEarlierVersionQueued();
};

#define SERVER_OR_SKIP(server)                                                                     \
    do {                                                                                           \
        QString why_;                                                                              \
        if (!setUpOrSkip(server, &why_)) {                                                         \
            if (why_.startsWith(QLatin1String("no PostgreSQL")) ||                                 \
                why_.startsWith(QLatin1String("running as root")))                                 \
                QSKIP(qPrintable(why_));                                                           \
            QFAIL(qPrintable(why_));                                                               \
        }                                                                                          \
    } while (false)

void LedgerPgTest::twoStationsOneServer()
{
    Server server;
    QString why;
    if (!server.setUp(&why)) {
        if (why.startsWith(QLatin1String("no PostgreSQL")) ||
            why.startsWith(QLatin1String("running as root")))
            QSKIP(qPrintable(why));
        QFAIL(qPrintable(why));
    }
    Bench benchA, benchB;
    const QString fileA = benchA.writeHex(1024), fileB = benchB.writeHex(1024);
    Board a1(benchA, "A1"), a2(benchA, "A2"), b1(benchB, "B1"), b2(benchB, "B2");
    const auto args = [&](const QString &name, const QString &file, Board &x, Board &y) {
        // The same boards come back each round: --again flashes them.
        return QStringList{"station",  "--json",     "--again",      "--station",
                           name,       "--ledger",   server.url(),   "-p",
                           x.selector(), "-p",       y.selector(),   file};
    };
    Process stationA, stationB;
    QVERIFY(stationA.start(benchA, args("A", fileA, a1, a2)));
    QVERIFY(stationB.start(benchB, args("B", fileB, b1, b2)));
    QVERIFY(stationA.waitFor("station") && stationB.waitFor("station"));
    // Both at once: four boards at the same moment.
    for (Board *b : {&a1, &a2, &b1, &b2})
        QVERIFY(b->plug());
    QVERIFY2(stationA.waitFor("end", 2), qPrintable(stationA.describe()));
    QVERIFY2(stationB.waitFor("end", 2), qPrintable(stationB.describe()));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return serverHasAll(stationA, benchA, "A") &&
                            serverHasAll(stationB, benchB, "B");
                 },
                 20000),
             qPrintable(stationA.describe() + stationB.describe()));

    // The server stops mid-shift; boards go on, their rows wait.
    QVERIFY(server.stop());
    for (int round = 0; round < 2; ++round) {
        for (Board *b : {&a1, &a2, &b1, &b2}) {
            b->unplug();
            QVERIFY(b->plug());
        }
        QVERIFY2(stationA.waitFor("end", 4 + 2 * round), qPrintable(stationA.describe()));
        QVERIFY2(stationB.waitFor("end", 4 + 2 * round), qPrintable(stationB.describe()));
    }
    const bool waiting = QTest::qWaitFor(
        [&] { return waitingIn(benchA, "A") == 4 && waitingIn(benchB, "B") == 4; }, 20000);
    // The events are what tell the attempts apart.
    if (!waiting) {
        stationA.log();
        stationB.log();
    }
    QVERIFY2(waiting, qPrintable(QStringLiteral("waiting: %1 and %2 rows, not 4 and 4")
                                     .arg(waitingIn(benchA, "A"))
                                     .arg(waitingIn(benchB, "B"))));
    // And the station says the server cannot be reached.
    QVERIFY2(
        QTest::qWaitFor(
            [&] { return !stationA.eventsOf("ledger").last().value("reachable").toBool(); }, 20000),
        qPrintable(stationA.describe()));
    // Station B is killed while its rows wait: they wait in its file for its next start.
    stationB.kill();

    QVERIFY2(server.start(&why), qPrintable(why));
    QVERIFY2(QTest::qWaitFor([&] { return serverHasAll(stationA, benchA, "A"); }, 20000),
             qPrintable(stationA.describe()));
    Process again;
    QVERIFY(again.start(benchB, args("B", fileB, b1, b2)));
    QVERIFY2(QTest::qWaitFor([&] { return serverHasAll(again, benchB, "B"); }, 20000),
             qPrintable(again.describe()));
    // B's boards are still there at its start: flashed once more, sent too.
    QVERIFY2(again.waitFor("end", 2), qPrintable(again.describe()));
    QVERIFY2(QTest::qWaitFor([&] { return serverHasAll(again, benchB, "B"); }, 20000),
             qPrintable(again.describe()));
    stationA.interrupt();
    again.interrupt();
    QCOMPARE(stationA.finish(), 130);
    QCOMPARE(again.finish(), 130);
    QCOMPARE(waitingIn(benchA, "A"), 0);
    QCOMPARE(waitingIn(benchB, "B"), 0);

    // On the server: every attempt of both stations, each once.
    QMap<QString, QString> told; // uid -> station
    int toldByB = 0, toldForA1 = 0;
    for (const QJsonObject &e : stationA.eventsOf("end")) {
        told.insert(e.value("uid").toString(), "A");
        toldForA1 += e.value("usb_serial").toString() == QLatin1String("A1");
    }
    for (Process *p : {&stationB, &again})
        for (const QJsonObject &e : p->eventsOf("end")) {
            told.insert(e.value("uid").toString(), "B");
            ++toldByB;
        }
    // At least the attempts of the script; a busy machine may see a board go
    // and come once more. Whatever was told must be on the server, once.
    QVERIFY2(told.size() >= 6 + 8, qPrintable(QString::number(told.size())));
    const LedgerListing remote = ReadLedger(benchA, {"--ledger", server.url()});
    QVERIFY2(remote.ok, qPrintable(remote.why));
    QSet<QString> seen;
    for (const QJsonObject &row : remote.rows) {
        const QString uid = row.value("uid").toString();
        QVERIFY2(!seen.contains(uid), qPrintable("twice: " + uid));
        seen.insert(uid);
        QVERIFY2(told.contains(uid), qPrintable("not a told attempt: " + uid));
        QCOMPARE(row.value("station").toString(), told.value(uid));
        QVERIFY2(row.value("outcome").toString() == QLatin1String("completed"),
                 QJsonDocument(row).toJson().constData());
    }
    if (seen.size() != told.size()) {
        for (auto it = told.cbegin(); it != told.cend(); ++it)
            if (!seen.contains(it.key()))
                qInfo("not on the server: %s", qPrintable(it.key()));
        stationA.log();
        stationB.log();
        again.log();
    }
    QCOMPARE(seen.size(), told.size());
    QCOMPARE(ReadLedger(benchA, {"--ledger", server.url(), "--station", "B"}).rows.size(),
             qsizetype(toldByB));
    QCOMPARE(ReadLedger(benchA, {"--ledger", server.url(), "--serial", "A1"}).rows.size(),
             qsizetype(toldForA1));
    // Each station's own queue holds its own rows.
    QCOMPARE(ReadLedger(benchA, {"--ledger", queueOf(benchA, "A")}).rows.size(),
             told.size() - toldByB);
    QCOMPARE(ReadLedger(benchB, {"--ledger", queueOf(benchB, "B")}).rows.size(),
             qsizetype(toldByB));
    // Each station's chain is whole on the server, their rows arriving
    // interleaved and late.
    const clirun::Ran verify = clirun::Run(kProgram, {"ledger", "verify", "--ledger", server.url()},
                                           benchA.env(), benchA.files);
    QVERIFY2(verify.finished && verify.code == 0, qPrintable(verify.describe()));
    QVERIFY2(verify.out.contains(
                 QStringLiteral("station B: %1 rows, chain whole").arg(toldByB).toUtf8()),
             verify.out.constData());
    QVERIFY(quiet(stationA) && quiet(again));
}

// Two stations of one computer, one server: each has its own queue; a second
// of the same name is refused with the queue's name.
void LedgerPgTest::stationsOfOnePc()
{
    Server server;
    SERVER_OR_SKIP(server);
    Bench bench;
    const QString file = bench.writeHex(1024);
    Board a(bench, "A1"), b(bench, "B1");
    const auto args = [&](const QString &name, Board &x) {
        return QStringList{"station",    "--json", "--station",  name, "--ledger",
                           server.url(), "-p",     x.selector(), file};
    };
    Process stationA, stationB;
    QVERIFY(stationA.start(bench, args("A", a)));
    QVERIFY(stationB.start(bench, args("B", b)));
    QVERIFY2(stationA.waitFor("station") && stationB.waitFor("station"),
             qPrintable(stationA.describe() + stationB.describe()));
    QVERIFY(a.plug() && b.plug());
    QVERIFY(stationA.waitFor("end") && stationB.waitFor("end"));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return serverHasAll(stationA, bench, "A") &&
                            serverHasAll(stationB, bench, "B");
                 },
                 20000),
             qPrintable(stationA.describe() + stationB.describe()));
    const clirun::Ran second = clirun::Run(
        kProgram, {"station", "--station", "A", "--ledger", server.url(), "-p", "serial:A2", file},
        bench.env(), bench.files);
    QVERIFY2(second.finished && second.code == 7, qPrintable(second.describe()));
    QVERIFY2(second.err.contains(queueOf(bench, "A").toUtf8()), second.err.constData());
    QVERIFY2(second.err.contains("--station NAME"), second.err.constData());
    stationA.interrupt();
    stationB.interrupt();
    QCOMPARE(stationA.finish(), 130);
    QCOMPARE(stationB.finish(), 130);
    QVERIFY(quiet(stationA) && quiet(stationB));
    const LedgerListing rows = ReadLedger(bench, {"--ledger", server.url()});
    QCOMPARE(rows.rows.size(), 2);
    // Stored on the server as the station made them.
    const LedgerListing local = ReadLedger(bench, {"--ledger", queueOf(bench, "A")});
    QCOMPARE(local.rows.size(), 1);
    const QString hash = local.rows.first().value("chain_hash").toString();
    QCOMPARE(hash.size(), 64);
    QVERIFY(std::any_of(rows.rows.cbegin(), rows.rows.cend(), [&](const QJsonObject &r) {
        return r.value("chain_hash").toString() == hash;
    }));

    // On the server, the trigger dropped and a row rewritten: verify names
    // it, and the next station to connect says the trigger was gone.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("dba"));
        db.setHostName(server.url().section(QStringLiteral("host="), 1));
        db.setUserName(QStringLiteral("hexvane"));
        db.setDatabaseName(QStringLiteral("postgres"));
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("DROP TRIGGER hexvane_attempts_append_only ON "
                                      "hexvane_attempts")));
        QVERIFY(q.exec(QStringLiteral("UPDATE hexvane_attempts SET outcome = 'timeout' WHERE "
                                      "station = 'B'")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("dba"));
    const clirun::Ran verify = clirun::Run(kProgram, {"ledger", "verify", "--ledger", server.url()},
                                           bench.env(), bench.files);
    QVERIFY2(verify.finished && verify.code == 5, qPrintable(verify.describe()));
    QVERIFY2(verify.out.contains("station B: chain broken at row B/"), verify.out.constData());
    QVERIFY2(verify.out.contains("station A: 1 row, chain whole"), verify.out.constData());
    Process again;
    QVERIFY(again.start(bench, args("A", a)));
    QVERIFY(again.waitFor("ledger-warning"));
    QVERIFY2(again.eventsOf("ledger-warning")
                 .first()
                 .value("text")
                 .toString()
                 .contains("lost its append-only trigger"),
             qPrintable(again.describe()));
    again.interrupt();
    QCOMPARE(again.finish(), 130);
}

void LedgerPgTest::frozenServer_data()
{
    QTest::addColumn<bool>("locked"); // the table locked by another session, else SIGSTOP
    QTest::newRow("server frozen") << false;
    QTest::newRow("table locked") << true;
}

// A server that stops answering: the shift still ends at Ctrl+C, and the
// row it never took is counted as waiting and stays queued; it reaches the
// server once the server answers again.
void LedgerPgTest::frozenServer()
{
    QFETCH(bool, locked);
    Server server;
    SERVER_OR_SKIP(server);
    Bench bench;
    const QString file = bench.writeHex(1024);
    Board one(bench, "F1");
    // The board comes back: --again flashes it a second time.
    const QStringList args{"station", "--json",     "--again", "--station",     "F",
                           "--ledger", server.url(), "-p",      one.selector(), file};
    Process station;
    QVERIFY(station.start(bench, args));
    QVERIFY(station.waitFor("station"));
    QVERIFY(one.plug());
    QVERIFY(station.waitFor("end"));
    QVERIFY2(QTest::qWaitFor([&] { return serverHasAll(station, bench, "F"); }, 20000),
             qPrintable(station.describe()));

    QSqlDatabase other;
    if (locked) {
        other = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("other"));
        const QString socket = server.url().section(QStringLiteral("host="), 1);
        other.setHostName(socket);
        other.setUserName(QStringLiteral("hexvane"));
        other.setDatabaseName(QStringLiteral("postgres"));
        QVERIFY2(other.open(), qPrintable(other.lastError().text()));
        QVERIFY(other.transaction());
        QSqlQuery q(other);
        QVERIFY2(q.exec(QStringLiteral("LOCK TABLE hexvane_attempts IN ACCESS EXCLUSIVE MODE")),
                 qPrintable(q.lastError().text()));
    } else {
        server.signal(SIGSTOP);
    }
    one.unplug();
    QVERIFY(one.plug());
    QVERIFY(station.waitFor("end", 2));
    QCOMPARE(waitingIn(bench, "F"), 1);
    if (locked) {
        // The lock's time-out ends the wait, and the row waits on.
        const bool timedOut = QTest::qWaitFor(
            [&] {
                const QList<QJsonObject> s = station.eventsOf("ledger");
                return !s.last().value("reachable").toBool() &&
                       s.last().value("error").toString().contains("lock timeout");
            },
            30000);
        if (!timedOut)
            station.log();
        QVERIFY(timedOut);
    }
    station.interrupt();
    const int code = station.finish(30000);
    if (!locked)
        server.signal(SIGCONT);
    QVERIFY2(code == 130, qPrintable(station.describe()));
    const QList<QJsonObject> summary = station.eventsOf("summary");
    QCOMPARE(summary.size(), 1);
    QCOMPARE(summary.first().value("waiting_for_server").toInteger(), 1);
    QCOMPARE(waitingIn(bench, "F"), 1);
    QVERIFY2(quiet(station), station.err().constData());
    if (locked) {
        other.rollback();
        other.close();
    }
    // Answering again: the next start sends it.
    one.unplug();
    Process again;
    QVERIFY(again.start(bench, args));
    QVERIFY2(QTest::qWaitFor([&] { return serverHasAll(again, bench, "F"); }, 30000),
             qPrintable(again.describe()));
    again.interrupt();
    QCOMPARE(again.finish(), 130);
    QCOMPARE(ReadLedger(bench, {"--ledger", server.url()}).rows.size(), 2);
    if (locked) {
        other = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("other"));
    }
}

// An earlier version kept the rows for the server in the default ledger:
// a station of the same name takes its own rows from there into its queue
// and sends them; another station's stay.
void LedgerPgTest::rowsAnEarlierVersionQueued()
{
    Server server;
    SERVER_OR_SKIP(server);
    Bench bench;
    const QString file = bench.writeHex(1024);
    Board one(bench, "E1"), two(bench, "E2");
    // Each station's shift into the default ledger.
    QVERIFY(one.plug() && two.plug());
    for (const auto &[name, board] : {std::pair<QString, Board *>{"E", &one}, {"other", &two}}) {
        const clirun::Ran r = clirun::Run(
            kProgram,
            {"station", "--station", name, "--boards", "1", "-p", board->selector(), file},
            bench.env(), bench.files);
        QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    }
    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"))
        .setDatabaseName(bench.ledger());
    {
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("old"));
        QVERIFY(db.open());
        QSqlQuery q(db);
        // As the earlier version's shared station left them: waiting.
        QVERIFY(q.exec(QStringLiteral("INSERT INTO hexvane_outbox (uid) SELECT uid FROM "
                                      "hexvane_attempts")));
        db.close();
    }
    Process station;
    QVERIFY(station.start(bench, {"station", "--json", "--station", "E", "--ledger", server.url(),
                                  "-p", "serial:E9", file}));
    QVERIFY2(QTest::qWaitFor([&] { return serverHasAll(station, bench, "E"); }, 20000),
             qPrintable(station.describe()));
    QVERIFY2(!station.eventsOf("ledger-warning").isEmpty() &&
                 station.eventsOf("ledger-warning")
                     .first()
                     .value("text")
                     .toString()
                     .contains("1 row an earlier version kept for the server"),
             qPrintable(station.describe()));
    station.interrupt();
    QCOMPARE(station.finish(), 130);
    const LedgerListing remote = ReadLedger(bench, {"--ledger", server.url()});
    QCOMPARE(remote.rows.size(), 1);
    QCOMPARE(remote.rows.first().value("station").toString(), QStringLiteral("E"));
    {
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("old"));
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("SELECT a.station FROM hexvane_outbox o JOIN "
                                      "hexvane_attempts a USING (uid)")));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("other"));
        QVERIFY(!q.next());
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("old"));
    const clirun::Ran verify = clirun::Run(kProgram, {"ledger", "verify", "--ledger", server.url()},
                                           bench.env(), bench.files);
    QVERIFY2(verify.finished && verify.code == 0, qPrintable(verify.describe()));
}

QTEST_GUILESS_MAIN(LedgerPgTest)
#include "tst_ledgerpg.moc"
