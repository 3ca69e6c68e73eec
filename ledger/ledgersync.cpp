#include "ledger/ledgersync.h"

#include "ledger/ledgersql.h"

#include <QEventLoop>
#include <QSqlDriver>
#include <QSqlError>
#include <QTimer>

#include <mutex>

#ifdef Q_OS_UNIX
#include <dlfcn.h>
#include <sys/socket.h>
#endif

using namespace ledgersql;

namespace {
// Rows sent in one transaction of the server.
constexpr int kBatch = 200;

// The socket of a connection of Qt SQL's PostgreSQL driver, or -1. From
// libpq, which the driver has loaded already, so that hexvane does not
// need it without the driver.
int socketOf(const QSqlDatabase &db)
{
#ifdef Q_OS_UNIX
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "PGconn*") != 0)
        return -1;
    void *conn = *static_cast<void *const *>(handle.constData());
    void *libpq = ::dlopen("libpq.so.5", RTLD_LAZY | RTLD_NOLOAD);
    if (!libpq || !conn)
        return -1;
    using PQsocketFn = int (*)(const void *);
    const auto pqSocket = reinterpret_cast<PQsocketFn>(::dlsym(libpq, "PQsocket"));
    const int fd = pqSocket ? pqSocket(conn) : -1;
    ::dlclose(libpq);
    return fd;
#else
    Q_UNUSED(db);
    return -1;
#endif
}
} // namespace

// What the sender's thread and the end of the shift share: a server that
// stopped answering (frozen, its kernel still acknowledging) holds the
// sender in a read no time-out of the server ends; the end of the shift
// shuts its socket to wake it.
struct SenderLine
{
    std::mutex mutex;
    int socket = -1; // of the server's connection while one is open
    std::atomic<bool> stopping{false};
    // Rows queued so far, as kick() tells: a try that began once n were
    // told of has seen the nth.
    std::atomic<qint64> kicks{0};

    void set(int fd)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        socket = fd;
    }
    void cut()
    {
        const std::lock_guard<std::mutex> lock(mutex);
#ifdef Q_OS_UNIX
        if (socket >= 0)
            ::shutdown(socket, SHUT_RDWR);
#endif
    }
};

// The thread's side: its own connections to the local file and the server.
class LedgerSender : public QObject
{
    Q_OBJECT
public:
    LedgerSender(const QString &localPath, const LedgerLocation &server,
                 std::shared_ptr<SenderLine> line)
        : m_localPath(localPath), m_server(server), m_line(std::move(line))
    {}
    ~LedgerSender() override { closeAll(); }

public slots:
    // Creates the timer here and not in the constructor, which runs in the creator's thread: a
    // timer has to be started in the thread it belongs to.
    void begin()
    {
        m_retry = new QTimer(this);
        m_retry->setSingleShot(true);
        m_retry->setInterval(LedgerSync::kRetry);
        connect(m_retry, &QTimer::timeout, this, &LedgerSender::send);
        send();
    }

    void send()
    {
        if (m_line->stopping)
            return;
        const qint64 seen = m_line->kicks;
        QString why;
        qint64 sent = 0;
        const bool ok = sendAll(&sent, &why);
        const qint64 left = waiting();
        if (!ok) {
            // The connection may be a dead one: a new one next time.
            closeServer();
            m_retry->start();
        }
        emit tried(ok, sent, left, why, seen);
    }

signals:
    void tried(bool reachable, qint64 sent, qint64 waiting, const QString &why, qint64 seen);
    void warning(const QString &text);

private:
    bool openLocal(QString *why)
    {
        if (!m_localName.isEmpty())
            return true;
        m_localName = QStringLiteral("hexvane-sync-local");
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_localName);
        db.setDatabaseName(m_localPath);
        // Other connections write to the same file; wait up to 10 s for their lock instead of
        // failing at once.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        if (!db.open()) {
            *why = ErrorOf(db);
            return false;
        }
        return true;
    }

    bool openServer(QString *why)
    {
        if (!m_serverName.isEmpty())
            return true;
        m_serverName = QStringLiteral("hexvane-sync-server");
        QSqlDatabase db = OpenPostgres(m_server, m_serverName, why);
        if (!db.isOpen())
            return false;
        m_line->set(socketOf(db));
        QString warning;
        if (!PreparePostgres(db, why, &warning)) {
            *why = QStringLiteral("%1: %2").arg(m_server.shown(), *why);
            return false;
        }
        if (!warning.isEmpty())
            emit this->warning(QStringLiteral("%1: %2").arg(m_server.shown(), warning));
        return true;
    }

    qint64 waiting()
    {
        if (m_localName.isEmpty())
            return 0;
        QSqlQuery q(QSqlDatabase::database(m_localName));
        if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM hexvane_outbox")) || !q.next())
            return 0;
        return q.value(0).toLongLong();
    }

    bool sendAll(qint64 *sent, QString *why)
    {
        if (!openLocal(why))
            return false;
        for (;;) {
            QList<LedgerRow> rows;
            {
                QSqlQuery q(QSqlDatabase::database(m_localName));
                q.prepare(QStringLiteral("SELECT %1 FROM hexvane_attempts WHERE uid IN (SELECT "
                                         "uid FROM hexvane_outbox) ORDER BY id LIMIT %2")
                              .arg(QLatin1String(kColumns))
                              .arg(kBatch));
                if (!q.exec()) {
                    *why = ErrorOf(q);
                    return false;
                }
                while (q.next())
                    rows << RowFrom(q);
            }
            if (rows.isEmpty())
                return true;
            // The end of the shift: what is not sent stays queued.
            if (m_line->stopping) {
                *why = QStringLiteral("the shift ended before the rows were sent");
                return false;
            }
            if (!openServer(why))
                return false;
            QSqlDatabase server = QSqlDatabase::database(m_serverName, false);
            if (!server.transaction()) {
                *why = QStringLiteral("%1: %2").arg(m_server.shown(), ErrorOf(server));
                return false;
            }
            for (const LedgerRow &row : std::as_const(rows)) {
                QSqlQuery insert(server);
                // Preparing it takes the table's lock too: a lock's time-out
                // shows here, and executing what was not prepared would hide it.
                if (!insert.prepare(InsertStatement(QStringLiteral("hexvane_attempts"), true))) {
                    *why = QStringLiteral("%1: %2").arg(m_server.shown(), ErrorOf(insert));
                    server.rollback();
                    return false;
                }
                BindRow(insert, row);
                if (!insert.exec()) {
                    *why = QStringLiteral("%1: %2").arg(m_server.shown(), ErrorOf(insert));
                    server.rollback();
                    return false;
                }
            }
            if (!server.commit()) {
                *why = QStringLiteral("%1: %2").arg(m_server.shown(), ErrorOf(server));
                server.rollback();
                return false;
            }
            // The server has them: only now do they leave the queue. A kill
            // right here sends them again, and the server keeps them once.
            QSqlDatabase local = QSqlDatabase::database(m_localName);
            if (QSqlQuery begin(local); !begin.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
                *why = ErrorOf(begin);
                return false;
            }
            for (const LedgerRow &row : std::as_const(rows)) {
                QSqlQuery done(local);
                done.prepare(QStringLiteral("DELETE FROM hexvane_outbox WHERE uid = ?"));
                done.addBindValue(row.uid);
                if (!done.exec()) {
                    *why = ErrorOf(done);
                    QSqlQuery(local).exec(QStringLiteral("ROLLBACK"));
                    return false;
                }
            }
            if (QSqlQuery commit(local); !commit.exec(QStringLiteral("COMMIT"))) {
                *why = ErrorOf(commit);
                QSqlQuery(local).exec(QStringLiteral("ROLLBACK"));
                return false;
            }
            *sent += rows.size();
        }
    }

    void closeServer()
    {
        if (m_serverName.isEmpty())
            return;
        m_line->set(-1);
        {
            QSqlDatabase db = QSqlDatabase::database(m_serverName, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_serverName);
        m_serverName.clear();
    }

    void closeAll()
    {
        closeServer();
        if (!m_localName.isEmpty()) {
            {
                QSqlDatabase db = QSqlDatabase::database(m_localName, false);
                db.close();
            }
            QSqlDatabase::removeDatabase(m_localName);
            m_localName.clear();
        }
    }

    QString m_localPath;
    LedgerLocation m_server;
    std::shared_ptr<SenderLine> m_line;
    QString m_localName, m_serverName;
    QTimer *m_retry = nullptr;
};

LedgerSync::LedgerSync(const QString &localPath, const LedgerLocation &server, QObject *parent)
    : QObject(parent)
{
    m_line = std::make_shared<SenderLine>();
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("hexvane-ledger-sync"));
    m_sender = new LedgerSender(localPath, server, m_line);
    m_sender->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_sender, &QObject::deleteLater);
    connect(m_sender, &LedgerSender::warning, this, &LedgerSync::warning);
    connect(m_sender, &LedgerSender::tried, this,
            [this](bool reachable, qint64 sent, qint64 waiting, const QString &why, qint64 seen) {
                m_tried = true;
                m_seen = qMax(m_seen, seen);
                m_reachable = reachable;
                m_sent += sent;
                m_waiting = waiting;
                m_why = why;
                emit state(reachable, waiting, why);
            });
}

LedgerSync::~LedgerSync()
{
    m_line->stopping = true;
    m_thread->quit();
    if (!m_thread->wait(QDeadlineTimer(kLetGo))) {
        // Held by a server that does not answer: its socket is shut, and
        // the write under way fails; its rows stay queued.
        m_line->cut();
        if (!m_thread->wait(QDeadlineTimer(kLetGo))) {
            // Still connecting (at most the connection's own time-out): the
            // thread is left to the end of the process rather than waited for.
            m_sender->disconnect(this);
            return;
        }
    }
    delete m_thread;
}

void LedgerSync::start()
{
    m_thread->start();
    QMetaObject::invokeMethod(m_sender, "begin", Qt::QueuedConnection);
}

void LedgerSync::kick()
{
    ++m_line->kicks;
    QMetaObject::invokeMethod(m_sender, "send", Qt::QueuedConnection);
}

bool LedgerSync::flush(std::chrono::milliseconds limit)
{
    // Only a try begun after this kick has seen every row queued so far.
    kick();
    const qint64 asked = m_line->kicks;
    const auto done = [this, asked] { return m_seen >= asked && m_waiting == 0; };
    if (done())
        return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &LedgerSync::state, &loop, [&loop, &done](bool, qint64, const QString &) {
        if (done())
            loop.quit();
    });
    deadline.start(limit);
    loop.exec();
    return done();
}

#include "ledgersync.moc"
