#pragma once

#include "protocol/protocol.h"
#include "serial/seriallink.h"

#include <QTimer>
#include <chrono>
#include <vector>

// A device in the same process behind the engine's port seam: it answers each
// line (each CR) with ACK after answerDelay, as scripted, and keeps what it
// was sent. Its output queue empties at the line's speed, so draining can be
// watched. Its modem lines can be set (or refused, as a pty's are), and
// every change and every write is kept with its time and the speed it came
// at. No pseudo-terminal: deterministic and fast.
class FakeLink : public SerialLink
{
public:
    explicit FakeLink(const LineSettings &settings = EightNOne(115200)) : m_settings(settings) {}

    // The script.
    std::chrono::milliseconds answerDelay{0};
    int acksPerLine = 1;
    std::chrono::milliseconds betweenAcks{0}; // for acksPerLine > 1; each its own arrival
    bool answerAfterEndRecord = false;        // a device that restarts on it answers nothing
    long silentFromLine = 0;                  // 0: answers every line
    Pacing linkPacing = Pacing::Unpaced;
    // pendingOutput() reports bytes as a UART would send them; else they sit
    // in the device uncounted, as in a USB adapter's buffer.
    bool queueOutput = false;

    bool modemLines = true;     // DTR and RTS can be set
    bool refuseLineSet = false; // canSetModemLines() says yes, the set fails

    // What it was sent, and what closing found.
    using Clock = std::chrono::steady_clock;
    struct LineChange
    {
        ModemLine line;
        bool on;
        Clock::time_point at;
    };
    struct Write
    {
        QByteArray bytes;
        qint32 baud;
        Clock::time_point at;
    };
    std::vector<LineChange> lineChanges;
    std::vector<Write> writes;
    bool dtr = true; // as opening leaves them
    bool rts = true;
    QByteArray wire;
    int lines = 0;
    int outrun = 0; // lines that came before the device had answered the one before
    bool closed = false;
    qint64 pendingAtClose = -1;
    // Of the last byte written: how long it still had on the wire when the
    // port closed (and its settings went back); 0 when it was out.
    std::chrono::nanoseconds onWireAtClose{-1};
    // The system's drain: how often it was called, and what was queued then.
    int systemDrains = 0;
    qint64 pendingAtSystemDrain = -1;
    bool systemDrainAfterClose = false;

    void lose()
    {
        m_open = false;
        emit lost(QStringLiteral("Input/output error"));
    }

    bool isOpen() const override { return m_open; }
    QString deviceName() const override { return QStringLiteral("fake"); }
    LineSettings lineSettings() const override { return m_settings; }
    Pacing pacing() const override { return linkPacing; }
    void setLineSettings(const LineSettings &settings) override { m_settings = settings; }
    bool canSetModemLines() const override { return modemLines; }
    bool setModemLine(ModemLine line, bool on) override
    {
        if (!m_open || !modemLines || refuseLineSet)
            return false;
        (line == ModemLine::Dtr ? dtr : rts) = on;
        lineChanges.push_back({line, on, Clock::now()});
        return true;
    }

    bool write(const QByteArray &bytes) override
    {
        if (!m_open)
            return false;
        const auto now = std::chrono::steady_clock::now();
        writes.push_back({bytes, m_settings.baud, now});
        if (m_wireFree < now)
            m_wireFree = now;
        m_wireFree += characterTime() * bytes.size();
        noteWritten(bytes.size());
        wire += bytes;
        for (char c : bytes) {
            if (c != protocol::kCr)
                continue;
            ++lines;
            if (lines > 1 && m_answered < lines - 1)
                ++outrun;
            const bool endRecord = wire.endsWith(":00000001FF\r");
            if ((silentFromLine > 0 && lines >= silentFromLine) ||
                (m_endSeen && !answerAfterEndRecord))
                continue;
            if (endRecord)
                m_endSeen = true;
            // Not before the line has left at the line's speed.
            const auto onWire = std::chrono::ceil<std::chrono::milliseconds>(m_wireFree - now);
            const int line = lines;
            for (int i = 0; i < acksPerLine; ++i) {
                const auto delay = onWire + answerDelay + betweenAcks * i;
                QTimer::singleShot(delay, Qt::PreciseTimer, this, [this, line, i] {
                    if (!m_open)
                        return;
                    if (i == 0)
                        m_answered = std::max(m_answered, line);
                    emit received(QByteArray(1, protocol::kAck));
                });
            }
        }
        return true;
    }
    void pollReceived() override {}
    qint64 pendingOutput() const override
    {
        if (!queueOutput || !m_open)
            return 0;
        const auto left = m_wireFree - std::chrono::steady_clock::now();
        if (left <= left.zero())
            return 0;
        return qint64(left / characterTime()) + 1;
    }
    void close() override
    {
        if (m_open) {
            pendingAtClose = pendingOutput();
            onWireAtClose = std::max(m_wireFree - std::chrono::steady_clock::now(),
                                     std::chrono::steady_clock::duration::zero());
        }
        m_open = false;
        closed = true;
    }

protected:
    void waitUntilSent() override
    {
        ++systemDrains;
        pendingAtSystemDrain = pendingOutput();
        systemDrainAfterClose = systemDrainAfterClose || closed;
    }

private:
    LineSettings m_settings;
    bool m_open = true;
    bool m_endSeen = false;
    int m_answered = 0; // the last line answered
    std::chrono::steady_clock::time_point m_wireFree{};
};
