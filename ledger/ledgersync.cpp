/*
 * Moves queued attempts from the local outbox to the shared server in batches, on a worker thread.
 * LedgerSync stays in its creator's thread and posts begin() and send() to LedgerSender as queued
 * calls; the sender ends each pass with tried(), which comes back queued and updates the figures
 * the accessors return. The two sides share no fields, so there is no lock. start() has to come
 * before kick() and flush(), because begin() creates the timer that send() needs after a failure.
 */
#include "ledger/ledgersync.h"

#include "ledger/ledgersql.h"

#include <QEventLoop>
#include <QSqlError>
#include <QTimer>

using namespace ledgersql;

namespace {
// Rows sent in one transaction of the server.
constexpr int kBatch = 200;
} // namespace

// The thread's side: its own connections to the local file and the server.
class LedgerSender : public QObject
{
    Q_OBJECT
public:
    LedgerSender(const QString &localPath, const LedgerLocation &server)
        : m_localPath(localPath), m_server(server)
    {}
    // Runs in the worker thread, through deleteLater(), because a Qt SQL connection may be used
    // only in the thread that created it.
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

    // One pass: sends what is queued, counts what is left afterwards and reports both. After a
    // success no timer runs, so the next pass waits for a kick().
    void send()
    {
        QString why;
        qint64 sent = 0;
        const bool ok = sendAll(&sent, &why);
        const qint64 left = waiting();
        if (!ok) {
            // The connection may be a dead one: a new one next time.
            closeServer();
            // Starting a running timer restarts it, so a kick() that fails during the wait does
            // not add a second retry.
            m_retry->start();
        }
        emit tried(ok, sent, left, why);
    }

signals:
    void tried(bool reachable, qint64 sent, qint64 waiting, const QString &why);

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

    // The name is set before the open, so it marks the connection as registered, not as usable.
    // After a failure here send() calls closeServer(), which clears the name, and the next pass
    // connects anew.
    bool openServer(QString *why)
    {
        if (!m_serverName.isEmpty())
            return true;
        m_serverName = QStringLiteral("hexvane-sync-server");
        QSqlDatabase db = OpenPostgres(m_server, m_serverName, why);
        if (!db.isOpen())
            return false;
        if (!PreparePostgres(db, why)) {
            *why = QStringLiteral("%1: %2").arg(m_server.shown(), *why);
            return false;
        }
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

    // Loops until a SELECT finds nothing: 450 queued rows go as 200, 200 and 50, and the fourth
    // SELECT ends the loop. With an empty queue the server is not contacted at all. On failure,
    // sent still counts the batches finished before it.
    bool sendAll(qint64 *sent, QString *why)
    {
        if (!openLocal(why))
            return false;
        for (;;) {
            QList<LedgerRow> rows;
            {
                // The inner scope ends the SELECT before the same connection begins the
                // transaction that deletes from the outbox.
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
            if (!openServer(why))
                return false;
            // With false, database() does not open the connection by itself; that is left to
            // openServer(), which also prepares the tables.
            QSqlDatabase server = QSqlDatabase::database(m_serverName, false);
            if (!server.transaction()) {
                *why = QStringLiteral("%1: %2").arg(m_server.shown(), ErrorOf(server));
                return false;
            }
            for (const LedgerRow &row : std::as_const(rows)) {
                QSqlQuery insert(server);
                insert.prepare(InsertStatement(QStringLiteral("hexvane_attempts"), true));
                BindRow(insert, row);
                if (!insert.exec()) {
                    *why = QStringLiteral("%1: %2").arg(m_server.shown(), ErrorOf(insert));
                    // A batch goes in whole or not at all; its rows are still in the outbox for
                    // the next pass.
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
            if (!local.transaction()) {
                *why = ErrorOf(local);
                return false;
            }
            for (const LedgerRow &row : std::as_const(rows)) {
                QSqlQuery done(local);
                // Deletes by uid just the rows read above, so a row queued while the batch was on
                // its way stays for the next SELECT.
                done.prepare(QStringLiteral("DELETE FROM hexvane_outbox WHERE uid = ?"));
                done.addBindValue(row.uid);
                if (!done.exec()) {
                    *why = ErrorOf(done);
                    local.rollback();
                    return false;
                }
            }
            if (!local.commit()) {
                *why = ErrorOf(local);
                local.rollback();
                return false;
            }
            *sent += rows.size();
        }
    }

    void closeServer()
    {
        if (m_serverName.isEmpty())
            return;
        {
            // The handle has to be gone before removeDatabase(), which otherwise finds the
            // connection still in use.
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
    QString m_localName, m_serverName;
    QTimer *m_retry = nullptr;
};

LedgerSync::LedgerSync(const QString &localPath, const LedgerLocation &server, QObject *parent)
    : QObject(parent)
{
    m_thread.setObjectName(QStringLiteral("hexvane-ledger-sync"));
    m_sender = new LedgerSender(localPath, server);
    m_sender->moveToThread(&m_thread);
    // The worker thread deletes the sender as it finishes, so its connections are closed where
    // they were opened.
    connect(&m_thread, &QThread::finished, m_sender, &QObject::deleteLater);
    // With this as context the lambda runs in the thread of LedgerSync. The fields are set before
    // state() is emitted, so a receiver may read the accessors.
    connect(m_sender, &LedgerSender::tried, this,
            [this](bool reachable, qint64 sent, qint64 waiting, const QString &why) {
                m_tried = true;
                m_reachable = reachable;
                m_sent += sent;
                m_waiting = waiting;
                m_why = why;
                emit state(reachable, waiting, why);
            });
}

// quit() takes effect once the sender is back in its event loop, so wait() lasts until a pass
// under way has ended.
LedgerSync::~LedgerSync()
{
    m_thread.quit();
    m_thread.wait();
}

void LedgerSync::start()
{
    m_thread.start();
    QMetaObject::invokeMethod(m_sender, "begin", Qt::QueuedConnection);
}

void LedgerSync::kick()
{
    QMetaObject::invokeMethod(m_sender, "send", Qt::QueuedConnection);
}

// The nested event loop is needed because tried() is delivered through it. A failed pass does not
// end the wait: the sender's own retries go on until one reports nothing waiting or the deadline
// quits the loop.
bool LedgerSync::flush(std::chrono::milliseconds limit)
{
    if (m_tried && m_waiting == 0 && m_reachable)
        return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &LedgerSync::state, &loop, [&loop](bool, qint64 waiting, const QString &) {
        if (waiting == 0)
            loop.quit();
    });
    kick();
    deadline.start(limit);
    loop.exec();
    // m_tried tells a reported zero from the initial one, when no pass has answered before the
    // deadline.
    return m_tried && m_waiting == 0;
}

#include "ledgersync.moc"
