#include "engine/flashengine.h"

#include "engine/hexlinereader.h"
#include "engine/progress.h"
#include "serial/mscomm.h"

namespace {
using std::chrono::ceil;
using std::chrono::milliseconds;
} // namespace

FlashEngine::FlashEngine(MSComm &port, HexLineReader &file, QObject *parent)
    : QObject(parent), m_port(port), m_file(file)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &FlashEngine::onTimer);
    connect(&m_port, &MSComm::ReceiveHandled, this, &FlashEngine::onArrivalHandled);
}

FlashEngine::~FlashEngine() = default;

void FlashEngine::setReadsReplies(bool reads)
{
    if (reads == m_readsReplies)
        return;
    m_readsReplies = reads;
    if (reads)
        connect(&m_port, &MSComm::OnComm, this, &FlashEngine::readReplies);
    else
        disconnect(&m_port, &MSComm::OnComm, this, &FlashEngine::readReplies);
}

void FlashEngine::start()
{
    if (m_state != State::Idle)
        return;
    m_result = {};
    m_result.length = m_file.length();
    m_started = FlashClock::now();
    m_state = State::Pausing;
    write(protocol::kStartCommand, protocol::kStartCommandSize);
    m_timer.start(protocol::kStartCommandPause);
}

void FlashEngine::stop()
{
    if (running())
        finish(Outcome::Stopped);
}

void FlashEngine::acknowledge()
{
    // Only an ACK for a line on its way counts; one in the pause, or a
    // spare one, is forgotten when the next line goes out.
    if (m_state == State::WaitingAck)
        m_ackSeen = true;
}

void FlashEngine::readReplies()
{
    if (m_port.CommEvent() != MSComm::comEvReceive)
        return;
    try {
        const QByteArray reply = m_port.Input();
        if (reply.size() == 1 && protocol::ClassifyReply(reply.at(0)) == protocol::Reply::Ack)
            acknowledge();
    } catch (const CommError &) {
        // The port went away under the run: the line gets no ACK and the
        // deadline ends the run.
    }
}

void FlashEngine::onArrivalHandled()
{
    if (!m_ackSeen || m_state != State::WaitingAck)
        return;
    m_ackSeen = false;
    m_state = State::Sending;
    emit acknowledged(m_result.line, m_result.sent, m_result.length);
    if (m_state == State::Sending)
        sendNextLine();
}

void FlashEngine::write(const char *data, qsizetype size)
{
    // A device lost during the run closes the port under us; the line then
    // simply gets no acknowledgement and the run ends with its timeout.
    if (!m_port.PortOpen())
        return;
    try {
        m_port.Output(QByteArray::fromRawData(data, size));
    } catch (const CommError &) {
    }
}

void FlashEngine::sendNextLine()
{
    if (m_cancel) {
        finish(Outcome::Cancelled);
        return;
    }
    if (m_file.atEnd()) {
        // The file ran out before the counted bytes reached its length taken
        // at the start: it shrank, or could not be read. No completed flash.
        const bool whole = m_file.stillUnchanged() && m_result.sent == m_result.length;
        finish(whole ? Outcome::NothingToSend : Outcome::FileFailed);
        return;
    }
    HexLineReader::Line line = m_file.readLine();
    line.text.append(protocol::kLineEnd);
    write(line.text.constData(), line.text.size());
    // The device only starts on its answer once the whole line is in, so the
    // time the line takes on the wire is added to the deadline.
    const auto onWire = CharacterTime(m_port.ParsedSettings()) * line.text.size();
    m_deadline = FlashClock::now() + ceil<FlashClock::duration>(onWire) + protocol::kAckDeadline;
    line.text.chop(1);
    ++m_result.line;
    m_result.sent += line.consumed;

    emit lineSent(line.text, m_result.line, m_result.sent, m_result.length);
    if (m_state != State::Sending)
        return; // stopped meanwhile

    // Complete once the counted bytes reach the file's length, without
    // waiting for the last line's ACK: the device restarts into the new
    // firmware on the end record and may never answer it.
    if (WholePercentage(m_result.sent, m_result.length) == 100) {
        finish(m_file.stillUnchanged() ? Outcome::Completed : Outcome::FileFailed);
        return;
    }
    m_state = State::WaitingAck;
    armDeadline();
}

void FlashEngine::armDeadline()
{
    // Deadlines only move later, so a timer already set for an earlier one
    // is left alone: it wakes once early and is set again then. Setting it
    // for every line would cost more than that.
    if (m_timer.isActive())
        return;
    const auto now = FlashClock::now();
    m_timer.start(m_deadline > now ? ceil<milliseconds>(m_deadline - now) : milliseconds(0));
}

void FlashEngine::onTimer()
{
    const auto now = FlashClock::now();
    if (m_state == State::Pausing) {
        const auto due = m_started + protocol::kStartCommandPause;
        if (now < due) {
            m_timer.start(ceil<milliseconds>(due - now));
            return;
        }
        m_state = State::Sending;
        sendNextLine();
        return;
    }
    if (m_state != State::WaitingAck)
        return;
    if (now <= m_deadline) {
        armDeadline();
        return;
    }
    // An ACK already in the driver is no timeout: read what has arrived
    // before deciding.
    const qint64 line = m_result.line;
    m_port.ReadArrived();
    if (m_state != State::WaitingAck || m_result.line != line)
        return;
    if (m_ackSeen) {
        onArrivalHandled();
        return;
    }
    finish(Outcome::TimedOut);
}

void FlashEngine::finish(Outcome outcome)
{
    m_timer.stop();
    m_state = State::Done;
    m_ackSeen = false;
    m_result.outcome = outcome;
    m_result.elapsedMs =
        std::chrono::duration_cast<milliseconds>(FlashClock::now() - m_started).count();
    emit finished(m_result);
}
