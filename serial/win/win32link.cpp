#include "serial/win/win32link.h"

#include "serial/win/win32ports.h"

#include <QPointer>
#include <QWinEventNotifier>
#include <algorithm>

#include <windows.h>

namespace {

// Events are manual-reset: a completion stays visible until the next call
// on that OVERLAPPED, however late the event loop gets to it.
HANDLE NewEvent()
{
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

BYTE ParityOf(Parity parity)
{
    switch (parity) {
    case Parity::None:
        return NOPARITY;
    case Parity::Even:
        return EVENPARITY;
    case Parity::Odd:
        return ODDPARITY;
    case Parity::Mark:
        return MARKPARITY;
    case Parity::Space:
        return SPACEPARITY;
    }
    return NOPARITY;
}

BYTE StopBitsOf(StopBits stopBits)
{
    switch (stopBits) {
    case StopBits::One:
        return ONESTOPBIT;
    case StopBits::OneAndHalf:
        return ONE5STOPBITS;
    case StopBits::Two:
        return TWOSTOPBITS;
    }
    return ONESTOPBIT;
}

// The line as the bootloader needs it: raw bytes, no flow control of any
// kind (its XON and XOFF are noise to be ignored, not flow control), DTR and
// RTS raised as a POSIX open raises them, so a board sees the same on both
// systems.
DCB LineDcb(const DCB &current, const LineSettings &s)
{
    DCB dcb = current;
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = DWORD(s.baud);
    dcb.ByteSize = BYTE(s.dataBits);
    dcb.Parity = ParityOf(s.parity);
    dcb.StopBits = StopBitsOf(s.stopBits);
    dcb.fBinary = TRUE;
    dcb.fParity = s.parity != Parity::None;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    return dcb;
}

} // namespace

QString Win32ErrorText(unsigned long systemError)
{
    wchar_t *buffer = nullptr;
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = FormatMessageW(flags, nullptr, systemError, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                             reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (n == 0)
        n = FormatMessageW(flags, nullptr, systemError, 0, reinterpret_cast<LPWSTR>(&buffer), 0,
                           nullptr);
    QString text;
    if (n != 0 && buffer)
        text = QString::fromWCharArray(buffer, int(n)).simplified();
    if (buffer)
        LocalFree(buffer);
    return text;
}

QString Win32OpenFailure::text() const
{
    return win32::FailureText(failure, baud, systemError, systemText);
}

struct Win32Link::Io
{
    HANDLE port = INVALID_HANDLE_VALUE;
    DCB savedDcb{};
    COMMTIMEOUTS savedTimeouts{};

    OVERLAPPED readOv{};
    OVERLAPPED writeOv{};
    bool readPending = false;
    bool writePending = false;

    QByteArray readBuffer = QByteArray(4096, '\0'); // what a pending ReadFile fills
    QByteArray writing;                             // what a pending WriteFile sends
    QByteArray queued;                              // handed over while a write was pending

    std::unique_ptr<QWinEventNotifier> readNotifier;
    std::unique_ptr<QWinEventNotifier> writeNotifier;

    ~Io()
    {
        for (OVERLAPPED *ov : {&readOv, &writeOv}) {
            if (ov->hEvent)
                CloseHandle(ov->hEvent);
        }
    }

    // Waits for an operation that was cancelled or is known to be done:
    // its OVERLAPPED must not be reused or freed before.
    void finish(OVERLAPPED &ov, bool &pending)
    {
        if (!pending)
            return;
        DWORD n = 0;
        GetOverlappedResult(port, &ov, &n, TRUE);
        pending = false;
    }
};

Win32Link::Win32Link(QObject *parent) : SerialLink(parent), m_io(std::make_unique<Io>()) {}

Win32Link::~Win32Link()
{
    shutDown();
}

std::optional<Win32OpenFailure> Win32Link::open(const QString &name, const LineSettings &settings,
                                                bool lowLatency)
{
    Q_UNUSED(lowLatency);
    shutDown();
    Win32OpenFailure f;
    f.baud = settings.baud;
    auto refuse = [&f](win32::Step step, DWORD error) {
        f.step = step;
        f.systemError = error;
        f.failure = win32::ClassifyError(step, error);
        f.systemText = Win32ErrorText(error);
        return f;
    };

    const std::wstring path = win32::DevicePath(name).toStdWString();
    // Exclusive (no sharing), as Windows gives serial ports anyway.
    HANDLE port = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return refuse(win32::Step::Open, GetLastError());

    Io &io = *m_io;
    io.savedDcb = DCB{};
    io.savedDcb.DCBlength = sizeof(DCB);
    if (!GetCommState(port, &io.savedDcb) || !GetCommTimeouts(port, &io.savedTimeouts)) {
        const DWORD error = GetLastError();
        CloseHandle(port);
        return refuse(win32::Step::Setup, error);
    }
    // From here on, closing puts the saved state back.
    io.port = port;
    m_name = win32::ShortName(win32::DevicePath(name));
    m_settings = settings;
    m_pacing.reset();
    ++m_generation;
    m_failing = false;
    auto giveUp = [&](win32::Step step, DWORD error) {
        shutDown();
        return refuse(step, error);
    };

    DCB dcb = LineDcb(io.savedDcb, settings);
    if (!SetCommState(port, &dcb))
        return giveUp(win32::Step::SetSpeed, GetLastError());
    // Some drivers take any number and run the nearest rate they have.
    DCB now{};
    now.DCBlength = sizeof(DCB);
    if (GetCommState(port, &now) && now.BaudRate != dcb.BaudRate)
        return giveUp(win32::Step::SetSpeed, ERROR_INVALID_PARAMETER);

    // No timeouts: a read of one byte waits for it, a read of what the
    // driver holds completes at once (see startRead). Writes never time out.
    COMMTIMEOUTS timeouts{};
    if (!SetCommTimeouts(port, &timeouts))
        return giveUp(win32::Step::Setup, GetLastError());
    // Bytes from before the open are not the device's answer to anything sent now.
    PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);

    io.readOv = OVERLAPPED{};
    io.writeOv = OVERLAPPED{};
    io.readOv.hEvent = NewEvent();
    io.writeOv.hEvent = NewEvent();
    if (!io.readOv.hEvent || !io.writeOv.hEvent)
        return giveUp(win32::Step::Setup, GetLastError());
    io.readNotifier = std::make_unique<QWinEventNotifier>(io.readOv.hEvent);
    io.writeNotifier = std::make_unique<QWinEventNotifier>(io.writeOv.hEvent);
    connect(io.readNotifier.get(), &QWinEventNotifier::activated, this, [this] { onReadDone(); });
    connect(io.writeNotifier.get(), &QWinEventNotifier::activated, this, [this] { onWriteDone(); });

    // The driver's capabilities, and a read of the modem status: a port that
    // cannot tell its input lines (Wine's on a pty) cannot set its outputs.
    COMMPROP props{};
    DWORD status = 0;
    m_modemLines =
        GetCommProperties(port, &props) && (props.dwProvCapabilities & PCF_DTRDSR) != 0 &&
        (props.dwProvCapabilities & PCF_RTSCTS) != 0 && GetCommModemStatus(port, &status);

    m_opening = true;
    m_openError = 0;
    startRead();
    m_opening = false;
    if (!isOpen())
        return refuse(win32::Step::Io, m_openError);
    return std::nullopt;
}

void Win32Link::setLineSettings(const LineSettings &settings)
{
    m_settings = settings;
    if (!isOpen())
        return;
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    if (GetCommState(m_io->port, &dcb)) {
        dcb = LineDcb(dcb, settings);
        SetCommState(m_io->port, &dcb);
    }
}

bool Win32Link::setModemLine(ModemLine line, bool on)
{
    if (!isOpen() || !m_modemLines)
        return false;
    const DWORD function = line == ModemLine::Dtr ? (on ? SETDTR : CLRDTR) : (on ? SETRTS : CLRRTS);
    return EscapeCommFunction(m_io->port, function) != 0;
}

SerialLink::Pacing Win32Link::pacing() const
{
    if (!isOpen())
        return Pacing::Unknown;
    if (!m_pacing)
        m_pacing = PacingOfWin32Port(m_name);
    return *m_pacing;
}

bool Win32Link::isOpen() const
{
    return m_io->port != INVALID_HANDLE_VALUE;
}

// Starts reads until one is left pending, taking in what completes at once,
// then emits all of it as one arrival. A read asks for what the driver holds
// and gets it at once; when it holds nothing, for one byte, and that read
// stays pending until one arrives. This works with every driver, Wine's on a
// pty included (whose WaitCommEvent never completes there, and whose reads
// ignore the "return at once or at the first byte" timeouts).
void Win32Link::startRead()
{
    Io &io = *m_io;
    while (isOpen() && !io.readPending) {
        COMSTAT status{};
        DWORD errors = 0;
        if (!ClearCommError(io.port, &errors, &status)) {
            fail(GetLastError(), true);
            return;
        }
        const DWORD size = std::clamp<DWORD>(status.cbInQue, 1, DWORD(io.readBuffer.size()));
        ResetEvent(io.readOv.hEvent);
        DWORD n = 0;
        if (ReadFile(io.port, io.readBuffer.data(), size, &n, &io.readOv)) {
            ResetEvent(io.readOv.hEvent);
            m_received.append(io.readBuffer.constData(), qsizetype(n));
            // An empty read of one byte: the driver ignores "no timeouts",
            // and reading on would spin.
            if (n == 0) {
                fail(ERROR_NOT_SUPPORTED, true);
                return;
            }
            continue;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            fail(error, true);
            return;
        }
        io.readPending = true;
    }
    if (!m_received.isEmpty() && isOpen()) {
        const QByteArray bytes = std::exchange(m_received, {});
        emit received(bytes);
    }
}

void Win32Link::onReadDone()
{
    Io &io = *m_io;
    if (!isOpen())
        return;
    if (!io.readPending) {
        ResetEvent(io.readOv.hEvent);
        return;
    }
    DWORD n = 0;
    if (!GetOverlappedResult(io.port, &io.readOv, &n, FALSE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE)
            return;
        io.readPending = false;
        fail(error, false);
        return;
    }
    io.readPending = false;
    ResetEvent(io.readOv.hEvent);
    m_received.append(io.readBuffer.constData(), qsizetype(n));
    // More may have come meanwhile: startRead takes it in and emits all.
    startRead();
}

// The pending read completes once the driver holds a byte, but it may not
// have been reported to the event loop yet: it is taken here. When the
// driver counts bytes that the read has not yet picked up, it is waited for
// on its event: the bytes are there, so it is a matter of a copy, and the
// limit only guards against a driver that never completes it.
void Win32Link::pollReceived()
{
    Io &io = *m_io;
    if (!isOpen() || !io.readPending)
        return;
    DWORD limit = 0;
    COMSTAT status{};
    DWORD errors = 0;
    if (!ClearCommError(io.port, &errors, &status)) {
        fail(GetLastError(), true);
        return;
    }
    if (status.cbInQue > 0)
        limit = 250;
    if (WaitForSingleObject(io.readOv.hEvent, limit) == WAIT_OBJECT_0)
        onReadDone();
}

bool Win32Link::write(const QByteArray &bytes)
{
    if (!isOpen() || m_failing)
        return false;
    m_io->queued.append(bytes);
    if (!m_io->writePending && !startWrite())
        return false;
    noteWritten(bytes.size());
    return true;
}

bool Win32Link::startWrite()
{
    Io &io = *m_io;
    while (isOpen() && !io.writePending && !io.queued.isEmpty()) {
        io.writing = std::exchange(io.queued, {});
        ResetEvent(io.writeOv.hEvent);
        DWORD n = 0;
        if (WriteFile(io.port, io.writing.constData(), DWORD(io.writing.size()), &n, &io.writeOv)) {
            ResetEvent(io.writeOv.hEvent);
            io.queued.prepend(io.writing.mid(qsizetype(n)));
            io.writing.clear();
            // Nothing taken, with no timeouts: writing on would spin.
            if (n == 0) {
                fail(ERROR_NOT_SUPPORTED, true);
                return false;
            }
            continue;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            // write() returns false; lost() comes from the event loop.
            fail(error, true);
            return false;
        }
        io.writePending = true;
    }
    return isOpen();
}

void Win32Link::onWriteDone()
{
    Io &io = *m_io;
    if (!isOpen())
        return;
    if (!io.writePending) {
        ResetEvent(io.writeOv.hEvent);
        return;
    }
    DWORD n = 0;
    if (!GetOverlappedResult(io.port, &io.writeOv, &n, FALSE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE)
            return;
        io.writePending = false;
        fail(error, false);
        return;
    }
    io.writePending = false;
    ResetEvent(io.writeOv.hEvent);
    io.queued.prepend(io.writing.mid(qsizetype(n)));
    io.writing.clear();
    startWrite();
}

qint64 Win32Link::pendingOutput() const
{
    const Io &io = *m_io;
    if (!isOpen())
        return 0;
    COMSTAT status{};
    DWORD errors = 0;
    qint64 inDriver = 0;
    if (ClearCommError(io.port, &errors, &status))
        inDriver = qint64(status.cbOutQue);
    // A pending write's bytes are in the driver's count already where the
    // driver counts them, so the larger of the two, not their sum. One the
    // driver has completed is out, though its notifier may not have run yet:
    // an ACK read first must not seem to answer a line still being written.
    if (io.writePending && !HasOverlappedIoCompleted(&io.writeOv))
        inDriver = std::max(inDriver, qint64(io.writing.size()));
    return qint64(io.queued.size()) + inDriver;
}

void Win32Link::waitUntilSent()
{
    // Returns once the driver has sent what it holds, where it supports it
    // (an adapter's driver may not; the drain then allows the wire time).
    if (isOpen())
        FlushFileBuffers(m_io->port);
}

void Win32Link::close()
{
    shutDown();
}

void Win32Link::shutDown()
{
    Io &io = *m_io;
    if (io.port == INVALID_HANDLE_VALUE)
        return;
    io.readNotifier.reset();
    io.writeNotifier.reset();
    CancelIoEx(io.port, nullptr);
    io.finish(io.readOv, io.readPending);
    io.finish(io.writeOv, io.writePending);
    SetCommState(io.port, &io.savedDcb);
    SetCommTimeouts(io.port, &io.savedTimeouts);
    CloseHandle(io.port);
    io.port = INVALID_HANDLE_VALUE;
    for (OVERLAPPED *ov : {&io.readOv, &io.writeOv}) {
        if (ov->hEvent)
            CloseHandle(ov->hEvent);
        ov->hEvent = nullptr;
    }
    io.writing.clear();
    io.queued.clear();
    m_received.clear();
}

void Win32Link::fail(unsigned long systemError, bool later)
{
    if (m_failing || !isOpen())
        return;
    if (m_opening) {
        m_openError = systemError;
        shutDown();
        return;
    }
    m_failing = true;
    const win32::Failure failure = win32::ClassifyError(win32::Step::Io, systemError);
    const QString cause =
        win32::FailureText(failure, m_settings.baud, systemError, Win32ErrorText(systemError));
    shutDown();
    const quint64 generation = m_generation;
    auto report = [this, cause, generation] {
        if (generation != m_generation)
            return; // reopened meanwhile: the loss was of the earlier open
        m_failing = false;
        emit lost(cause);
    };
    if (later)
        QMetaObject::invokeMethod(this, report, Qt::QueuedConnection);
    else
        report();
}
