/*
 * Puts a numbered or path-named serial port, with a settings string and CommError exceptions, on
 * top of a SerialLink. Bytes the link receives are appended to m_rx, OnComm is raised for them,
 * and Input takes them out from m_rxRead onwards. Port number and device path can change only
 * while the port is closed, whereas settings go to the link at any time. Opening, closing and
 * losing the device each empty the buffer, so input never carries over from one connection to the
 * next.
 */
#include "window/mscomm.h"

#include "serial/portdiagnosis.h"
#include "serial/portnames.h"
#include "settings/appsettings.h"

MSComm::MSComm(QObject *parent) : QObject(parent)
{
    // Dereferenced unchecked: the default text in the header must stay one that
    // ParseSettingsString accepts.
    m_settings = *ParseSettingsString(m_settingsText);
    connect(&m_link, &SerialLink::received, this, &MSComm::onReceived);
    // A lost device leaves nothing to read.
    connect(&m_link, &SerialLink::lost, this, [this] { clearInput(); });
}

MSComm::~MSComm() = default;

void MSComm::setCommPort(qint16 number)
{
    if (PortOpen())
        throw CommError(CommError::PortAlreadyOpen, tr("Port already open"));
    // Only the lower bound is checked here; whether the port exists shows when it is opened.
    if (number < 1)
        throw CommError(CommError::PortInvalid, tr("Invalid port number"));
    m_commPort = number;
}

void MSComm::setDevicePath(const QString &path)
{
    if (PortOpen())
        throw CommError(CommError::PortAlreadyOpen, tr("Port already open"));
    m_devicePath = path;
}

QString MSComm::DeviceName() const
{
    return m_devicePath.isEmpty() ? PortDeviceName(m_commPort) : m_devicePath;
}

void MSComm::setSettings(const QString &settings)
{
    // Parsed before anything is stored, so a refused string leaves the old text, the old values
    // and the link as they were.
    const std::optional<LineSettings> parsed = ParseSettingsString(settings);
    if (!parsed)
        throw CommError(CommError::InvalidPropertyValue, tr("Invalid property value"));
    m_settings = *parsed;
    m_settingsText = settings;
    m_link.setLineSettings(m_settings);
}

void MSComm::setPortOpen(bool open)
{
    // Closing comes before the already-open check and does not ask whether the port is open, so
    // callers may close twice.
    if (!open) {
        m_link.close();
        clearInput();
        return;
    }
    if (PortOpen())
        throw CommError(CommError::PortAlreadyOpen, tr("Port already open"));

    const QString device = DeviceName();
    // A device given by path is named by its path alone.
    const QString portText = m_devicePath.isEmpty() ? PortText(m_commPort) : QString();
    const std::optional<OpenFailure> failure = m_link.open(device, m_settings, m_lowLatency);
    clearInput();
    if (!failure)
        return;
    // Everything is captured by value, because the exception carries this function out of the
    // call, after these locals are gone.
    const CommError::CauseSource cause = [portText, device, f = *failure] {
        return DiagnosePortFailure(portText, device, f);
    };
#ifdef Q_OS_WIN
    switch (failure->failure) {
    case win32::Failure::Missing:
        throw CommError(CommError::PortInvalid, tr("Invalid port number"), cause);
    case win32::Failure::Busy:
        throw CommError(CommError::PortAlreadyOpen, tr("Port already open"), cause);
    case win32::Failure::SpeedRefused:
    case win32::Failure::NotSerial:
        throw CommError(CommError::CouldNotSetCommState, tr("Could not set comm state"), cause);
    default:
        throw CommError(CommError::HardwareNotAvailable,
                        tr("The hardware is not available: %1").arg(failure->systemText), cause);
    }
#else
    // Tested before the error code, so a refused speed is reported as such whatever the code says.
    if (failure->speedRefused)
        throw CommError(CommError::CouldNotSetCommState, tr("Could not set comm state"), cause);
    switch (failure->error) {
    case QSerialPort::DeviceNotFoundError:
        throw CommError(CommError::PortInvalid, tr("Invalid port number"), cause);
    case QSerialPort::PermissionError:
    case QSerialPort::OpenError:
        throw CommError(CommError::PortAlreadyOpen, tr("Port already open"), cause);
    case QSerialPort::UnsupportedOperationError:
        throw CommError(CommError::CouldNotSetCommState, tr("Could not set comm state"), cause);
    default:
        throw CommError(CommError::HardwareNotAvailable,
                        tr("The hardware is not available: %1").arg(failure->errorText), cause);
    }
#endif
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
    if (!PortOpen())
        throw CommError(CommError::PortNotOpen, tr("Operation valid only when the port is open"));
    m_link.write(bytes);
}

QByteArray MSComm::Input()
{
    if (!PortOpen())
        throw CommError(CommError::PortNotOpen, tr("Operation valid only when the port is open"));
    const qsizetype waiting = m_rx.size() - m_rxRead;
    // An InputLen of 0 takes all that waits. With 5 bytes waiting, a length of 2 returns 2, then
    // 2, then 1, then an empty array.
    const qsizetype take = m_inputLen == 0 ? waiting : qMin<qsizetype>(m_inputLen, waiting);
    QByteArray result = m_rx.mid(m_rxRead, take);
    m_rxRead += take;
    if (m_rxRead == m_rx.size()) {
        m_rx.truncate(0); // keeps its memory for the next characters
        m_rxRead = 0;
    }
    return result;
}

void MSComm::onReceived(const QByteArray &bytes)
{
    // Drops the read part once it is at least half the buffer: with 10 bytes held, 5 read are
    // removed but 4 stay. This bounds the buffer without moving bytes at each read.
    if (m_rxRead > 0 && m_rxRead >= m_rx.size() / 2) {
        m_rx.remove(0, m_rxRead);
        m_rxRead = 0;
    }
    m_rx.append(bytes);
    // With a threshold of 0 the bytes are still buffered for Input, but no notification is raised.
    if (m_rThreshold <= 0)
        return;
    // One notification per character, as the reply handler reads one at a
    // time. A handler may close the port; stop then.
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Checked afresh each time, since the handler may have read any amount. At a threshold of
        // 1, three bytes give three notifications if each takes one byte, but a single one if the
        // first takes all.
        if (!PortOpen() || InBufferCount() < m_rThreshold)
            break;
        m_commEvent = comEvReceive;
        emit OnComm();
    }
}

void MSComm::clearInput()
{
    // Both are reset together, or InBufferCount would go negative.
    m_rx.clear();
    m_rxRead = 0;
}
