#include "engine/flashengine.h"

#include "engine/hexlinereader.h"
#include "engine/hexrecord.h"
#include "engine/progress.h"

namespace {
using std::chrono::ceil;
using std::chrono::milliseconds;
} // namespace

FlashEngine::FlashEngine(SerialLink &link, HexLineReader &file, QObject *parent)
    : QObject(parent), m_link(link), m_file(file)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &FlashEngine::onTimer);
    connect(&m_link, &SerialLink::received, this, &FlashEngine::onReceived);
    connect(&m_link, &SerialLink::lost, this, &FlashEngine::onLost);
}

FlashEngine::~FlashEngine() = default;

SerialLink::Pacing FlashEngine::pacing() const
{
    // Once started, what the run went by (the link forgets it when closed).
    if (m_state != State::Idle)
        return m_runPacing;
    return m_pacing == SerialLink::Pacing::Unknown ? m_link.pacing() : m_pacing;
}

void FlashEngine::start()
{
    if (m_state != State::Idle)
        return;
    m_result = {};
    m_result.length = m_file.length();
    m_runPacing = pacing();
    m_paced = m_runPacing == SerialLink::Pacing::Paced;
    m_started = FlashClock::now();
    m_state = State::Pausing;
    m_sentHash = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
    write(protocol::kStartCommand, protocol::kStartCommandSize);
    m_timer.start(protocol::kStartCommandPause);
}

void FlashEngine::stop()
{
    if (running())
        finish(Outcome::Stopped);
}

void FlashEngine::onReceived(const QByteArray &bytes)
{
    if (!running())
        return;
    const auto now = FlashClock::now();
    for (const char c : bytes) {
        if (protocol::ClassifyReply(c) != protocol::Reply::Ack) {
            ++m_result.strays;
            emit strayReply(c, m_result.line, false);
            continue;
        }
        // An ACK counts for the line on its way, once. One in the pause, a
        // second in the same arrival, or one sooner than the line could have
        // reached a device behind a UART answers nothing that was sent.
        if (m_state == State::WaitingAck && !m_ackSeen && !(m_paced && tooSoon(now))) {
            m_ackSeen = true;
            continue;
        }
        ++m_result.duplicates;
        emit strayReply(c, m_result.line, true);
    }
    if (m_ackSeen && m_state == State::WaitingAck)
        advance();
}

bool FlashEngine::tooSoon(FlashClock::time_point now) const
{
    // Sooner than the line could have reached the device, or while part of
    // it has not even left the port.
    return now < m_earliestAck || m_link.pendingOutput() > 0;
}

void FlashEngine::onLost(const QString &cause)
{
    if (!running())
        return;
    m_result.lostCause = cause;
    finish(Outcome::PortLost);
}

void FlashEngine::advance()
{
    m_ackSeen = false;
    m_state = State::Sending;
    emit acknowledged(m_result.line, m_result.sent, m_result.length,
                      FlashClock::now() - m_lineWritten);
    if (m_state != State::Sending)
        return;
    // A device that has sent a spare ACK may send one after every line, a
    // character or two behind the real one. Read late (a busy host), a spare
    // would pass for the next line's: give it the time to arrive and take it
    // in before that line goes out. Devices that answer once never wait.
    if (m_paced && m_result.duplicates > 0) {
        m_state = State::Guarding;
        const auto guard = std::max<std::chrono::nanoseconds>(
            m_link.characterTime() * kSpareAckCharacters, kSpareAckWait);
        m_timer.start(ceil<milliseconds>(guard));
        return;
    }
    sendNextLine();
}

void FlashEngine::write(const char *data, qsizetype size)
{
    // A port lost during the run says so through lost(); a refused write
    // leaves the line without its ACK until then.
    m_link.write(QByteArray::fromRawData(data, size));
    if (m_sentHash)
        m_sentHash->addData(QByteArrayView(data, size));
}

bool FlashEngine::sentWhatWasChecked()
{
    return m_file.stillUnchanged() &&
           (m_expectedSent.isEmpty() || (m_sentHash && m_sentHash->result() == m_expectedSent));
}

void FlashEngine::skipBlankLinesAfterEnd()
{
    // The device restarts on the end record: a blank line after it would
    // never be answered.
    while (!m_file.atEnd() && IsBlankLine(m_file.peekLine()))
        m_result.sent += m_file.readLine().consumed;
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
    // A spare ACK already in the driver is taken in before the line goes
    // out, so it cannot be mistaken for that line's.
    if (m_paced)
        m_link.pollReceived();
    if (m_state != State::Sending)
        return; // the poll ended the run
    HexLineReader::Line line = m_file.readLine();
    line.text.append(protocol::kLineEnd);
    // The line cannot have left before it was handed over: the earliest an
    // ACK can come counts from here, so a host held up after the write never
    // refuses a real one. The deadline counts from after, and gives the most.
    const auto handing = FlashClock::now();
    write(line.text.constData(), line.text.size());
    // The device only starts on its answer once the whole line is in, so the
    // time the line takes on the wire is added to the deadline.
    const auto onWire = m_link.characterTime() * line.text.size();
    m_lineWritten = FlashClock::now();
    m_earliestAck =
        handing + std::chrono::duration_cast<FlashClock::duration>(onWire * kPacedAckMargin);
    m_deadline = m_lineWritten + ceil<FlashClock::duration>(onWire) + protocol::kAckDeadline;
    line.text.chop(1);
    ++m_result.line;
    m_result.sent += line.consumed;
    if (!m_endRecordSent && IsEndRecord(line.text))
        m_endRecordSent = true;
    if (m_endRecordSent)
        skipBlankLinesAfterEnd();

    emit lineSent(line.text, m_result.line, m_result.sent, m_result.length);
    if (m_state != State::Sending)
        return; // stopped meanwhile

    // Complete once the counted bytes reach the file's length, without
    // waiting for the last line's ACK: the device restarts into the new
    // firmware on the end record and may never answer it.
    if (WholePercentage(m_result.sent, m_result.length) == 100) {
        finish(sentWhatWasChecked() ? Outcome::Completed : Outcome::FileFailed);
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
    if (m_state == State::Guarding) {
        m_state = State::Sending;
        sendNextLine(); // which takes in what has arrived first
        return;
    }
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
    m_link.pollReceived();
    if (m_state != State::WaitingAck || m_result.line != line)
        return;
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
