#include "serial/mscomm.h"

#include "serial/lowlatency.h"
#include "serial/portdiagnosis.h"
#include "serial/portnames.h"

#include <QMetaObject>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <unistd.h>
#endif

namespace {

void applySettings(QSerialPort &port, const CommSettings &s)
{
    port.setBaudRate(s.baud);
    port.setParity(s.parity);
    port.setDataBits(s.dataBits);
    port.setStopBits(s.stopBits);
    port.setFlowControl(QSerialPort::NoFlowControl);
}

} // namespace

MSComm::MSComm(QObject *parent) : QObject(parent)
{
    m_settings = *ParseCommSettings(m_settingsText);
    connect(&m_port, &QSerialPort::readyRead, this, &MSComm::onReadyRead);
    connect(&m_port, &QSerialPort::errorOccurred, this, &MSComm::onErrorOccurred);
}

MSComm::~MSComm()
{
    closePort();
}

void MSComm::setCommPort(qint16 number)
{
    if (m_port.isOpen())
        throw CommError(CommError::PortAlreadyOpen, tr("Port already open"));
    if (number < 1)
        throw CommError(CommError::PortInvalid, tr("Invalid port number"));
    m_commPort = number;
}

void MSComm::setDevicePath(const QString &path)
{
    if (m_port.isOpen())
        throw CommError(CommError::PortAlreadyOpen, tr("Port already open"));
    m_devicePath = path;
}

QString MSComm::DeviceName() const
{
    return m_devicePath.isEmpty() ? PortDeviceName(m_commPort) : m_devicePath;
}

void MSComm::setSettings(const QString &settings)
{
    const std::optional<CommSettings> parsed = ParseCommSettings(settings);
    if (!parsed)
        throw CommError(CommError::InvalidPropertyValue, tr("Invalid property value"));
    m_settings = *parsed;
    m_settingsText = settings;
    if (m_port.isOpen())
        applySettings(m_port, m_settings);
}

void MSComm::setPortOpen(bool open)
{
    if (!open) {
        closePort();
        return;
    }
    if (m_port.isOpen())
        throw CommError(CommError::PortAlreadyOpen, tr("Port already open"));

    const QString device = DeviceName();
    // A device given by path is named by its path alone.
    const QString portText = m_devicePath.isEmpty() ? PortText(m_commPort) : QString();
    auto causeOf = [portText, device](const OpenFailure &failure) {
        return
            [portText, device, failure] { return DiagnosePortFailure(portText, device, failure); };
    };
    if (device.isEmpty()) {
        OpenFailure none;
        none.error = QSerialPort::DeviceNotFoundError;
        throw CommError(CommError::PortInvalid, tr("Invalid port number"), causeOf(none));
    }

    m_port.setPortName(device);
    applySettings(m_port, m_settings);
    if (!m_port.open(QIODevice::ReadWrite)) {
        const OpenFailure failure = OpenFailureOf(m_port, m_settings.baud);
        m_port.clearError();
        switch (failure.error) {
        case QSerialPort::DeviceNotFoundError:
            throw CommError(CommError::PortInvalid, tr("Invalid port number"), causeOf(failure));
        case QSerialPort::PermissionError:
        case QSerialPort::OpenError:
            throw CommError(CommError::PortAlreadyOpen, tr("Port already open"), causeOf(failure));
        case QSerialPort::UnsupportedOperationError:
            throw CommError(CommError::CouldNotSetCommState, tr("Could not set comm state"),
                            causeOf(failure));
        default:
            throw CommError(CommError::HardwareNotAvailable,
                            tr("The hardware is not available: %1").arg(failure.errorText),
                            causeOf(failure));
        }
    }
    // The baud rate is only really tried by the driver here; a rate it cannot
    // run must fail the open rather than run at some other speed.
    if (m_port.baudRate() != m_settings.baud) {
        m_port.close();
        OpenFailure refused;
        refused.error = QSerialPort::UnsupportedOperationError;
        refused.baud = m_settings.baud;
        refused.speedRefused = true;
        throw CommError(CommError::CouldNotSetCommState, tr("Could not set comm state"),
                        causeOf(refused));
    }
    m_flagsToRestore.reset();
    if (m_lowLatency)
        m_flagsToRestore = CurrentLowLatencyDriver().request(m_port);
    m_rx.clear();
    m_rxRead = 0;
    m_lossPending = false;
}

void MSComm::setInputLen(qint16 length)
{
    if (length < 0)
        throw CommError(CommError::InvalidPropertyValue, tr("Invalid property value"));
    m_inputLen = length;
}

void MSComm::setRThreshold(qint16 threshold)
{
    if (threshold < 0)
        throw CommError(CommError::InvalidPropertyValue, tr("Invalid property value"));
    m_rThreshold = threshold;
}

void MSComm::Output(const QByteArray &bytes)
{
    if (!m_port.isOpen())
        throw CommError(CommError::PortNotOpen, tr("Operation valid only when the port is open"));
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
        m_port.write(bytes.constData() + done, bytes.size() - done);
        m_port.flush();
    }
}

QByteArray MSComm::Input()
{
    if (!m_port.isOpen())
        throw CommError(CommError::PortNotOpen, tr("Operation valid only when the port is open"));
    const qsizetype waiting = m_rx.size() - m_rxRead;
    const qsizetype take = m_inputLen == 0 ? waiting : qMin<qsizetype>(m_inputLen, waiting);
    QByteArray result = m_rx.mid(m_rxRead, take);
    m_rxRead += take;
    if (m_rxRead == m_rx.size()) {
        m_rx.truncate(0); // keeps its memory for the next characters
        m_rxRead = 0;
    }
    return result;
}

void MSComm::ReadArrived()
{
    if (!m_port.isOpen())
        return;
    // A zero wait only polls the driver; what it finds comes as readyRead.
    if (!m_port.waitForReadyRead(0) && m_port.error() == QSerialPort::TimeoutError)
        m_port.clearError();
}

void MSComm::onReadyRead()
{
    const qint64 available = m_port.bytesAvailable();
    if (available <= 0)
        return;
    if (m_rxRead > 0 && m_rxRead >= m_rx.size() / 2) {
        m_rx.remove(0, m_rxRead);
        m_rxRead = 0;
    }
    // Read straight into the receive buffer: no temporary copy per arrival.
    const qsizetype old = m_rx.size();
    m_rx.resize(old + available);
    const qint64 got = m_port.read(m_rx.data() + old, available);
    m_rx.resize(old + qMax<qint64>(got, 0));
    const qsizetype arrived = m_rx.size() - old;
    if (m_rThreshold <= 0)
        return;
    // One notification per character, as the reply handler reads one at a
    // time. A handler may close the port; stop then.
    for (qsizetype i = 0; i < arrived; ++i) {
        if (!m_port.isOpen() || InBufferCount() < m_rThreshold)
            break;
        m_commEvent = comEvReceive;
        emit OnComm();
    }
    emit ReceiveHandled();
}

void MSComm::onErrorOccurred(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError)
        return;
    if (!m_port.isOpen() || m_lossPending)
        return;
    // On Linux an unplugged adapter shows as an endless stream of read errors
    // with the port left open; treat any error on an open port as loss of the
    // device. Closing from inside the error signal is not safe, so queue it.
    m_lossPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_lossPending)
                closePort();
        },
        Qt::QueuedConnection);
}

void MSComm::closePort()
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
    m_rx.clear();
    m_rxRead = 0;
}
