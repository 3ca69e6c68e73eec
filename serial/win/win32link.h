#pragma once

#include "serial/seriallink.h"
#include "serial/win/win32names.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

// What an open that failed met: the call, the system's error and what that
// means to the user.
struct Win32OpenFailure
{
    win32::Step step = win32::Step::Open;
    win32::Failure failure = win32::Failure::Other;
    unsigned long systemError = 0;
    QString systemText; // FormatMessage's words for systemError
    qint32 baud = 0;    // the speed asked for

    // "busy: another program has the port open", as win32::FailureText.
    QString text() const;
};

// The system's words for a Win32 error number (FormatMessage), one line.
QString Win32ErrorText(unsigned long systemError);

// A serial port over the Win32 API: opened exclusively as \\.\COMn, the line
// set with SetCommState, and overlapped I/O whose completions come through
// the event loop (QWinEventNotifier): nothing polls, nothing blocks on the
// device. A read is always pending, and the driver completes it as soon as
// a byte arrives.
class Win32Link : public SerialLink
{
    Q_OBJECT
public:
    explicit Win32Link(QObject *parent = nullptr);
    ~Win32Link() override;

    // Opens name ("COM12", "\\.\COM12") at settings; what the open met when it
    // cannot. Windows has no low-latency request for a port (an adapter's
    // latency timer is set in Device Manager), so lowLatency changes nothing.
    std::optional<Win32OpenFailure> open(const QString &name, const LineSettings &settings,
                                         bool lowLatency = false);
    // New settings for an open port (or the next open).
    void setLineSettings(const LineSettings &settings) override;

    bool isOpen() const override;
    QString deviceName() const override { return m_name; }
    LineSettings lineSettings() const override { return m_settings; }
    // From the port's driver service, looked up once per open when first asked.
    Pacing pacing() const override;

    bool write(const QByteArray &bytes) override;
    void pollReceived() override;
    qint64 pendingOutput() const override;
    void close() override;
    bool canSetModemLines() const override { return isOpen() && m_modemLines; }
    // EscapeCommFunction.
    bool setModemLine(ModemLine line, bool on) override;

protected:
    void waitUntilSent() override;

private:
    struct Io;

    void startRead();
    void onReadDone();
    bool startWrite();
    void onWriteDone();
    // Closes the link and emits lost() for an I/O error; later, from the
    // event loop, when the caller is in the middle of a call on the link.
    // While opening, only closes: the open reports the failure.
    void fail(unsigned long systemError, bool later);
    void shutDown();

    std::unique_ptr<Io> m_io;
    QString m_name;
    LineSettings m_settings;
    mutable std::optional<Pacing> m_pacing;
    QByteArray m_received; // taken in, not yet emitted
    bool m_modemLines = false;
    bool m_opening = false;
    unsigned long m_openError = 0; // what failed while opening
    bool m_failing = false;
    quint64 m_generation = 0; // one per open, so a late lost() of an earlier one is dropped
};
