/*
 * Carries one flash from file to finished(): prepare() opens and checks the file, gets the port
 * and builds the engine; run() plays the entry plan, if there is one, and starts the engine; its
 * result then leads to a drain and close, or straight to the end. The engine works on the link and
 * on the very reader that was checked, so both must outlive it. While m_entryRunner is set, stop()
 * and cancel() act on it instead of the engine.
 */
#include "engine/flashsession.h"

#include "serial/portnames.h"
#include "serial/systemlink.h"

#include <QCoreApplication>

namespace {
// What draining may add to a run's end beyond the wire time of the bytes
// still queued: drivers report a little late.
constexpr std::chrono::milliseconds kDrainMargin{250};
} // namespace

// Pairs the run's endings one to one; PortFailed and FileRefused have no counterpart, as the
// session sets them itself before the engine starts.
FlashSession::Outcome SessionOutcome(FlashEngine::Outcome outcome)
{
    using E = FlashEngine::Outcome;
    using S = FlashSession::Outcome;
    switch (outcome) {
    case E::Completed:
        return S::Completed;
    case E::TimedOut:
        return S::TimedOut;
    case E::Cancelled:
        return S::Cancelled;
    case E::Stopped:
        return S::Stopped;
    case E::FileFailed:
        return S::FileFailed;
    case E::PortLost:
        return S::PortLost;
    case E::NothingToSend:
        return S::NothingToSend;
    }
    return S::Stopped;
}

FlashSession::FlashSession(QObject *parent) : QObject(parent) {}

FlashSession::~FlashSession()
{
    // Disconnected first, so that destroying the engine cannot call back into a session being torn
    // down; destroyed before the own link closes, as it was built on that link.
    if (m_engine)
        m_engine->disconnect(this);
    m_engine.reset();
    if (m_ownLink)
        m_ownLink->close();
}

void FlashSession::setProblemPolicy(ProblemPolicy policy, Asker ask)
{
    m_policy = policy;
    m_ask = std::move(ask);
}

bool FlashSession::prepare()
{
    m_result = {};
    m_ended = false;
    m_stopAsked = false;
    QString why;
    if (!m_reader.open(m_path, &why)) {
        end(Outcome::FileFailed, why);
        return false;
    }
    // The open file itself is checked, and then sent from its start: a file
    // replaced meanwhile under the same name changes neither.
    if (!CheckHexFile(m_reader, &m_result.check, &why)) {
        end(Outcome::FileFailed, why);
        return false;
    }
    m_result.checked = true;
    // Comes before the problem policy: an empty file also counts as having no end record, and
    // would otherwise end as FileRefused under Refuse.
    if (m_refusesEmpty && m_result.check.lines == 0) {
        end(Outcome::NothingToSend,
            QCoreApplication::translate("FlashSession", "the file is empty; nothing was sent"));
        return false;
    }
    if (!m_result.check.ok()) {
        // Ask without an asker refuses, just as Refuse does.
        const bool send = m_policy == ProblemPolicy::Force ||
                          (m_policy == ProblemPolicy::Ask && m_ask && m_ask(m_result.check));
        if (!send) {
            end(Outcome::FileRefused);
            return false;
        }
    }

    QString cause;
    if (!m_target.unmatched.isEmpty()) {
        // A selector that matched no device or several: nothing to open.
        end(Outcome::PortFailed, m_target.unmatched);
        return false;
    }
    if (m_opener) {
        m_link = m_opener(&cause);
    } else {
        m_ownLink = OpenSystemLink(m_target.number > 0 ? PortText(m_target.number) : QString(),
                                   m_target.device, m_settings, true, &cause);
        m_link = m_ownLink.get();
    }
    if (!m_link) {
        end(Outcome::PortFailed, cause);
        return false;
    }
    m_result.entry = m_entry;
    if (const std::optional<SerialLink::ModemLine> line = m_entry.firstLine();
        line && !m_link->canSetModemLines()) {
        // Said before anything goes out: a flash without the reset would
        // meet a device that is not listening.
        if (!m_opener)
            m_link->close();
        end(Outcome::PortFailed,
            QCoreApplication::translate(
                "FlashSession", "cannot set %1 for the reset %2: the port has no modem lines "
                                "(a pseudo-terminal or a virtual port)")
                .arg(ModemLineName(*line), m_entry.reset));
        return false;
    }
    m_engine = std::make_unique<FlashEngine>(*m_link, m_reader);
    m_engine->setPacing(m_pacing);
    // The check's digest covers the start command and each line with its line end, except blank
    // lines after the end record: the bytes the run is to write.
    m_engine->setExpectedSent(m_result.check.sendSha256);
    connect(m_engine.get(), &FlashEngine::lineSent, this, &FlashSession::lineSent);
    connect(m_engine.get(), &FlashEngine::acknowledged, this, &FlashSession::acknowledged);
    connect(m_engine.get(), &FlashEngine::strayReply, this, &FlashSession::strayReply);
    connect(m_engine.get(), &FlashEngine::finished, this, &FlashSession::onEngineFinished);
    return true;
}

void FlashSession::run()
{
    if (!m_engine || m_ended || m_entryRunner)
        return;
    if (m_entry.empty()) {
        startEngine();
        return;
    }
    m_entryRunner = std::make_unique<EntryRunner>(*m_link, m_entry);
    // Queued, so that even a result emitted inside start() is handled after run() has returned,
    // not within the runner's own call.
    connect(m_entryRunner.get(), &EntryRunner::finished, this, &FlashSession::onEntryFinished,
            Qt::QueuedConnection);
    m_entryLost = connect(m_link, &SerialLink::lost, this, [this](const QString &cause) {
        if (!m_entryRunner)
            return;
        disconnect(m_entryLost);
        // Cut off before stop(), so that stopping the runner does not also report an ending
        // through onEntryFinished(); this handler reports PortLost itself.
        m_entryRunner->disconnect(this);
        m_entryRunner->stop();
        m_result.entryRun = m_entryRunner->result();
        m_entryRunner.release()->deleteLater();
        dropEngine();
        end(Outcome::PortLost, cause);
    });
    m_entryClock.start();
    m_entryRunner->start();
}

void FlashSession::onEntryFinished(const EntryRunner::Result &r)
{
    disconnect(m_entryLost);
    m_result.entryRun = r;
    m_entryRunner.release()->deleteLater();
    if (!r.ok) {
        if (m_link && m_link->isOpen() && !m_opener)
            m_link->close();
        dropEngine();
        end(m_stopAsked ? Outcome::Stopped : Outcome::PortFailed, r.why);
        return;
    }
    // Includes the wait for the queued delivery, and drops fractions: 1,234,567 ns becomes 1,234
    // µs.
    m_result.entryToStart = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::nanoseconds(m_entryClock.nsecsElapsed()));
    startEngine();
}

// The start command never went out: the run is as one that never began.
void FlashSession::dropEngine()
{
    // With m_engine null, a later run() returns at its guard. deleteLater() keeps the object alive
    // until the event loop is reached again.
    if (!m_engine)
        return;
    m_engine->disconnect(this);
    m_engine.release()->deleteLater();
}

void FlashSession::startEngine()
{
    emit starting();
    m_engine->start();
}

void FlashSession::cancel()
{
    // During the entry a cancel ends as Stopped, not Cancelled.
    if (m_entryRunner) {
        stop();
        return;
    }
    if (m_engine)
        m_engine->cancel();
}

void FlashSession::stop()
{
    if (m_entryRunner) {
        // Before the start command: nothing of the file has gone out.
        m_stopAsked = true;
        // The ending comes later through onEntryFinished(), where m_stopAsked tells this stop from
        // a failed entry.
        m_entryRunner->stop();
        return;
    }
    if (m_engine && m_engine->running())
        m_engine->stop();
}

void FlashSession::onEngineFinished(const FlashEngine::Result &run)
{
    m_result.run = run;
    m_result.outcome = SessionOutcome(run.outcome);
    if (run.outcome == FlashEngine::Outcome::PortLost)
        m_result.why = run.lostCause;
    if (run.outcome == FlashEngine::Outcome::FileFailed)
        m_result.why = QCoreApplication::translate(
            "FlashSession", "It changed or could not be read while it was being sent.");
    const bool closes = !m_closes || m_closes(m_result.outcome);
    // Nothing to wait for when the port stays open or is already closed: drained is then false
    // just for a lost port.
    if (!closes || !m_link || !m_link->isOpen()) {
        m_result.drained = run.outcome != FlashEngine::Outcome::PortLost;
        m_reader.close();
        m_ended = true;
        emit finished(m_result);
        return;
    }
    // The tail of the last line must leave at the run's settings before the
    // port closes and the driver's earlier ones come back.
    const std::chrono::nanoseconds queued = std::max<std::chrono::nanoseconds>(
        m_link->characterTime() * std::max<qint64>(m_link->pendingOutput(), 0),
        m_link->wireTimeLeft());
    // Connected before drain() so that an immediate answer is not missed, and disconnected on the
    // first one so that a later drain of the same link cannot finish the session twice.
    m_drainConnection = connect(m_link, &SerialLink::drained, this, [this](bool complete) {
        disconnect(m_drainConnection);
        m_result.drained = complete;
        closeAndFinish();
    });
    // The longer estimate sets the limit: 40 bytes at 1 ms each against 55.2 ms of wire time left
    // gives 56 + 250 = 306 ms.
    m_link->drain(std::chrono::ceil<std::chrono::milliseconds>(queued) + kDrainMargin);
}

void FlashSession::closeAndFinish()
{
    // Closes a link from the opener too, unlike end(), which closes just the session's own.
    if (m_link)
        m_link->close();
    m_reader.close();
    m_ended = true;
    emit finished(m_result);
}

void FlashSession::end(Outcome outcome, const QString &why)
{
    m_result.outcome = outcome;
    m_result.why = why;
    m_reader.close();
    if (m_ownLink)
        m_ownLink->close();
    // Set before the signal, so that slots find ended() true and result() complete; from
    // prepare(), they run before it returns false.
    m_ended = true;
    emit finished(m_result);
}
