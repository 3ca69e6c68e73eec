#pragma once

#include "ledger/ledger.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>

class LedgerSender;
struct SenderLine;

// Sends the rows the local ledger queues (Ledger::OpenForStation with
// shared) to the shared PostgreSQL server, from a thread of its own, so a
// server that is slow or gone never holds up a board. While the server
// cannot be reached the rows wait in the local ledger, and the sender tries
// again every kRetry. A row leaves the queue only once the server has
// committed it, and the server keeps each attempt's uid once, so no row is
// lost or doubled, whenever the process or the server stops.
class LedgerSync : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRetry{1000};
    // At the end, how long the sender is given to stop by itself, and then
    // once more after its connection has been cut: a server that stopped
    // answering never holds the end of a shift longer than twice this.
    static constexpr std::chrono::milliseconds kLetGo{500};

    LedgerSync(const QString &localPath, const LedgerLocation &server, QObject *parent = nullptr);
    ~LedgerSync() override; // the thread ends (kLetGo); what is queued stays queued

    // Sends what is queued now, and from then on every row kick() tells of.
    void start();
    // A row was queued.
    void kick();
    // Waits in the event loop until nothing is queued, or limit has passed.
    // True when nothing is.
    bool flush(std::chrono::milliseconds limit);

    bool reachable() const { return m_reachable; }
    qint64 waiting() const { return m_waiting; }
    qint64 sentRows() const { return m_sent; }
    QString why() const { return m_why; }

signals:
    // After every try: whether the server took the rows, how many still
    // wait, and when not, why.
    void state(bool reachable, qint64 waiting, const QString &why);
    // Something found wrong on the server that the operator should know: its
    // append-only trigger gone.
    void warning(const QString &text);

private:
    QThread *m_thread = nullptr;
    std::shared_ptr<SenderLine> m_line;
    LedgerSender *m_sender = nullptr; // lives in m_thread
    bool m_reachable = false;
    bool m_tried = false;
    qint64 m_waiting = 0;
    qint64 m_sent = 0;
    qint64 m_seen = 0; // kicks the latest try had seen
    QString m_why;
};
