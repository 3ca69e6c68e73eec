#include "serial/linux/qtseriallink.h"

#include "serial/linux/lowlatency.h"
#include "serial/pacing.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

void applySettings(QSerialPort &port, const LineSettings &s)
{
    port.setBaudRate(s.baud);
    switch (s.parity) {
    case Parity::None:
        port.setParity(QSerialPort::NoParity);
        break;
    case Parity::Even:
        port.setParity(QSerialPort::EvenParity);
        break;
    case Parity::Odd:
        port.setParity(QSerialPort::OddParity);
        break;
    case Parity::Mark:
        port.setParity(QSerialPort::MarkParity);
        break;
    case Parity::Space:
        port.setParity(QSerialPort::SpaceParity);
        break;
    }
    port.setDataBits(QSerialPort::DataBits(s.dataBits));
    port.setStopBits(s.stopBits == StopBits::One          ? QSerialPort::OneStop
                     : s.stopBits == StopBits::OneAndHalf ? QSerialPort::OneAndHalfStop
                                                          : QSerialPort::TwoStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
}

} // namespace

SerialLink::Pacing PacingOfDevice(const QString &device, const QString &sysfs)
{
#ifdef Q_OS_LINUX
    const QString node = QFileInfo(device).canonicalFilePath();
    const QString name = QFileInfo(node.isEmpty() ? device : node).fileName();
    if (node.startsWith(QLatin1String("/dev/pts/")) || name == QLatin1String("ptmx"))
        return SerialLink::Pacing::Unpaced;
    const QString driver = TtyDriverOf(name, sysfs);
    if (driver.isEmpty())
        return SerialLink::Pacing::Unknown;
    return PacingOfDriver(driver);
#else
    Q_UNUSED(device);
    Q_UNUSED(sysfs);
    return SerialLink::Pacing::Unknown;
#endif
}

QtSerialLink::QtSerialLink(QObject *parent) : SerialLink(parent)
{
    connect(&m_port, &QSerialPort::readyRead, this, &QtSerialLink::onReadyRead);
    connect(&m_port, &QSerialPort::errorOccurred, this, &QtSerialLink::onErrorOccurred);
}

QtSerialLink::~QtSerialLink()
{
    close();
}

std::optional<OpenFailure> QtSerialLink::open(const QString &device, const LineSettings &settings,
                                              bool lowLatency)
{
    close();
    m_settings = settings;
    if (device.isEmpty()) {
        OpenFailure none;
        none.error = QSerialPort::DeviceNotFoundError;
        return none;
    }
    m_port.setPortName(device);
    applySettings(m_port, settings);
    if (!m_port.open(QIODevice::ReadWrite)) {
        const OpenFailure failure = OpenFailureOf(m_port, settings.baud);
        m_port.clearError();
        return failure;
    }
    // The rate is only really tried by the driver here.
    if (m_port.baudRate() != settings.baud) {
        m_port.close();
        OpenFailure refused;
        refused.error = QSerialPort::UnsupportedOperationError;
        refused.baud = settings.baud;
        refused.speedRefused = true;
        return refused;
    }
#ifdef Q_OS_UNIX
    // The device itself is held, whatever name it was opened by and for root
    // too (QSerialPort's lock file goes by the name, its exclusive mode not
    // for root): a second run on it would mix its lines into this one.
    if (::flock(m_port.handle(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        m_port.close();
        OpenFailure busy;
        busy.error = QSerialPort::PermissionError;
        busy.errorText = qt_error_string(error == EWOULDBLOCK ? EBUSY : error);
        busy.baud = settings.baud;
        return busy;
    }
#endif
    m_device = device;
    m_pacing = PacingOfDevice(device);
    m_modemLines = false;
#ifdef Q_OS_UNIX
    // Reading the lines tells without changing one: a pty's driver has no
    // modem control and refuses the read as it would the write.
    int lines = 0;
    m_modemLines = ::ioctl(m_port.handle(), TIOCMGET, &lines) == 0;
#endif
    m_flagsToRestore.reset();
    if (lowLatency)
        m_flagsToRestore = CurrentLowLatencyDriver().request(m_port);
    m_lossPending = false;
    return std::nullopt;
}

void QtSerialLink::setLineSettings(const LineSettings &settings)
{
    m_settings = settings;
    if (m_port.isOpen())
        applySettings(m_port, settings);
}

bool QtSerialLink::write(const QByteArray &bytes)
{
    if (!m_port.isOpen())
        return false;
    // Every line waits for its reply, so any delay here is paid once per line.
    // With nothing queued before them, the bytes go straight to the driver:
    // QSerialPort would also arm its write notifier, costing a pass of the
    // event loop per line. What the driver does not take now (or a write
    // error) is left to QSerialPort, which queues it and reports errors.
    qsizetype done = 0;
#ifdef Q_OS_UNIX
    const int fd = m_port.handle();
    if (fd >= 0 && m_port.bytesToWrite() == 0) {
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0)
                done += n;
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
    }
#endif
    if (done < bytes.size()) {
        if (m_port.write(bytes.constData() + done, bytes.size() - done) < 0)
            return false;
        m_port.flush();
    }
    noteWritten(bytes.size());
    return true;
}

void QtSerialLink::waitUntilSent()
{
#ifdef Q_OS_UNIX
    // The driver's own wait for its hardware: a UART's transmitter empty,
    // or an adapter that reports its buffer empty.
    if (m_port.isOpen() && m_port.handle() >= 0) {
        while (::tcdrain(m_port.handle()) != 0 && errno == EINTR) {
        }
    }
#endif
}

void QtSerialLink::pollReceived()
{
    if (!m_port.isOpen())
        return;
    // A zero wait only polls the driver; what it finds comes as readyRead,
    // except inside a readyRead of its own (a reply handler that polls),
    // where QSerialPort keeps it: pass that on here.
    if (!m_port.waitForReadyRead(0) && m_port.error() == QSerialPort::TimeoutError)
        m_port.clearError();
    if (m_port.isOpen() && m_port.bytesAvailable() > 0)
        onReadyRead();
}

bool QtSerialLink::setModemLine(ModemLine line, bool on)
{
    if (!m_port.isOpen() || !m_modemLines)
        return false;
#ifdef Q_OS_UNIX
    // Straight to the driver: QSerialPort would report a refusal as a port
    // error, which this link takes for the device going away.
    const int bit = line == ModemLine::Dtr ? TIOCM_DTR : TIOCM_RTS;
    return ::ioctl(m_port.handle(), on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
#else
    return line == ModemLine::Dtr ? m_port.setDataTerminalReady(on) : m_port.setRequestToSend(on);
#endif
}

qint64 QtSerialLink::pendingOutput() const
{
    if (!m_port.isOpen())
        return 0;
    qint64 pending = m_port.bytesToWrite();
#ifdef Q_OS_UNIX
    int queued = 0;
    if (::ioctl(m_port.handle(), TIOCOUTQ, &queued) == 0 && queued > 0)
        pending += queued;
#endif
    return pending;
}

void QtSerialLink::onReadyRead()
{
    const qint64 available = m_port.bytesAvailable();
    if (available <= 0)
        return;
    // Each arrival its own buffer: a receiver may poll for more (and so
    // come back here) while others still hold this one.
    QByteArray bytes(available, Qt::Uninitialized);
    const qint64 got = m_port.read(bytes.data(), available);
    if (got <= 0)
        return;
    bytes.resize(got);
    emit received(bytes);
}

void QtSerialLink::onErrorOccurred(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError)
        return;
    if (!m_port.isOpen() || m_lossPending)
        return;
    // On Linux an unplugged adapter shows as an endless stream of read errors
    // with the port left open; treat any error on an open port as loss of the
    // device. Closing from inside the error signal is not safe, so queue it.
    m_lossPending = true;
    const QString cause = m_port.errorString();
    QMetaObject::invokeMethod(
        this,
        [this, cause] {
            if (!m_lossPending)
                return;
            close();
            emit lost(cause);
        },
        Qt::QueuedConnection);
}

void QtSerialLink::close()
{
    m_lossPending = false;
    if (m_port.isOpen()) {
        // While the descriptor is still there; after a loss the driver
        // refuses, and the mode went with the device anyway.
        if (m_flagsToRestore)
            CurrentLowLatencyDriver().restore(m_port, *m_flagsToRestore);
        m_port.close();
    }
    m_flagsToRestore.reset();
    m_port.clearError();
    m_device.clear();
    m_pacing = Pacing::Unknown;
    m_modemLines = false;
}
