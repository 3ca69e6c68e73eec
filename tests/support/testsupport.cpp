/*
 * Gives tests their own settings, a virtual serial device and helpers for expected data and
 * timing. RunFixture::setUp creates a TestConfigDir, which redirects the settings, and then saves
 * a port and speed through it. AttachedDevice records its device path in the same settings, so
 * make it while a TestConfigDir is alive, or the entry goes into the user's own. WhenTrue timers
 * share one list with RunFixture::tearDown, which deletes those still waiting.
 */
#include "testsupport.h"

#include "serial/portnumbering.h"
#include "settings/appsettings.h"
#include "settings/savedsettings.h"

#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QSettings>
#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include "virtualbootloader.h"

#include <sys/resource.h>
#endif

#ifdef Q_OS_WIN
namespace {
// Constructor and destructor both walk this list, so a key added here is set aside and put back
// alike.
const QStringList kSavedKeys{QStringLiteral("AutoSaveSettings/Com_Port"),
                             QStringLiteral("AutoSaveSettings/PortSpeed")};
} // namespace
#endif

TestConfigDir::TestConfigDir()
{
#ifdef Q_OS_WIN
    QSettings store(AppSettings::Location(), QSettings::NativeFormat);
    for (const QString &key : kSavedKeys) {
        // A key that was absent stays out of the map, so the destructor leaves it absent instead
        // of writing an empty string.
        if (store.contains(key))
            m_savedValues.insert(key, store.value(key).toString());
        store.remove(key);
    }
#endif
    // qgetenv gives an empty array both for an unset variable and for one set to nothing; the flag
    // tells the two apart at the end.
    m_hadPrevious = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    m_previous = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
    // The machine's own serial ports must not take COM numbers in a test.
    m_previousLister = SetSerialDeviceLister([] { return QList<SerialDevice>{}; });
}

TestConfigDir::~TestConfigDir()
{
#ifdef Q_OS_WIN
    QSettings store(AppSettings::Location(), QSettings::NativeFormat);
    for (const QString &key : kSavedKeys) {
        store.remove(key);
        if (m_savedValues.contains(key))
            store.setValue(key, m_savedValues.value(key));
    }
#endif
    SetSerialDeviceLister(m_previousLister);
    if (m_hadPrevious)
        qputenv("XDG_CONFIG_HOME", m_previous);
    else
        qunsetenv("XDG_CONFIG_HOME");
}

QString TestConfigDir::saved(const QString &key)
{
    return SavedSettings::Read(QStringLiteral("Vantrel"), QStringLiteral("AutoSaveSettings"), key);
}

void TestConfigDir::save(const QString &key, const QString &value)
{
    // A failed QVERIFY marks the test failed but returns from this function only; the caller goes
    // on.
    QVERIFY(SavedSettings::Write(QStringLiteral("Vantrel"), QStringLiteral("AutoSaveSettings"), key,
                                 value));
}

#ifndef Q_OS_WIN
AttachedDevice::AttachedDevice(int comNumber) : AttachedDevice(vboot::Options{}, comNumber) {}

// A failed start only warns, so a test has to check started() before using the device.
AttachedDevice::AttachedDevice(const vboot::Options &options, int comNumber)
    : m_device(std::make_unique<vboot::VirtualBootloader>(options)), m_comNumber(comNumber)
{
    std::string error;
    m_started = m_device->start(&error);
    if (!m_started)
        qWarning("virtual bootloader: %s", error.c_str());
    else
        attach();
}

AttachedDevice::~AttachedDevice() = default;

bool AttachedDevice::restart()
{
    std::string error;
    m_started = m_device->restart(&error);
    // After a failed restart the saved entry keeps the former path.
    if (m_started)
        attach();
    return m_started;
}

// With m_comNumber 1 this writes the device's path under the key COM1 in Ports.
void AttachedDevice::attach()
{
    SavedSettings::Write(QStringLiteral("Vantrel"), QStringLiteral("Ports"),
                         QStringLiteral("COM") + QString::number(m_comNumber),
                         QString::fromStdString(m_device->devicePath()));
}
#endif

namespace {
// The WhenTrue timers still waiting for their condition.
QList<QPointer<QTimer>> &pendingWhenTrue()
{
    // A QPointer turns null once its timer is deleted, so entries that have fired may stay listed.
    static QList<QPointer<QTimer>> timers;
    return timers;
}
} // namespace

void RunFixture::setUp()
{
    config = std::make_unique<TestConfigDir>();
    files = std::make_unique<QTemporaryDir>();
    TestConfigDir::save(QStringLiteral("Com_Port"), QStringLiteral("1"));
    TestConfigDir::save(QStringLiteral("PortSpeed"), QStringLiteral("115200,n,8,1"));
}

void RunFixture::tearDown()
{
    // The exchange empties the list for the next test; deleting a null entry does nothing.
    for (const QPointer<QTimer> &timer : std::exchange(pendingWhenTrue(), {}))
        delete timer.data();
    files.reset();
    config.reset();
}

QString RunFixture::writeHex(const QByteArray &contents, const QString &name)
{
    const QString path = files->filePath(name);
    // QVERIFY returns no value and cannot be used here, so a failed write ends the whole test
    // program.
    if (!WriteFile(path, contents))
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QByteArray ExpectedWire(const QByteArray &file)
{
    QByteArray lines = file;
    // CRLF goes first, or each would become two CRs. "a\r\nb" ends as "a\rb\r" after the start
    // command; an empty file gives the start command alone.
    lines.replace("\r\n", "\r");
    lines.replace('\n', '\r');
    if (!lines.isEmpty() && !lines.endsWith('\r'))
        lines += '\r';
    return QByteArray("\x02R", 2) + lines;
}

std::map<uint32_t, uint8_t> ImageOf(const std::vector<uint8_t> &data, uint32_t base)
{
    std::map<uint32_t, uint8_t> image;
    for (size_t i = 0; i < data.size(); ++i)
        image[base + uint32_t(i)] = data[i];
    return image;
}

double ProcessCpuSeconds()
{
#ifdef Q_OS_WIN
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    auto seconds = [](const FILETIME &t) {
        // FILETIME counts units of 100 ns, so 10000000 of them make one second.
        return double((quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
#endif
}

void WhenTrue(std::function<bool()> condition, std::function<void()> action)
{
    auto *timer = new QTimer;
    pendingWhenTrue().append(timer);
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, condition, action] {
        if (!condition())
            return;
        // Stopped before action runs, since action may spin an event loop in which the timer would
        // fire again.
        timer->stop();
        // Deleting the timer at once would destroy the lambda that is still running.
        timer->deleteLater();
        action();
    });
    timer->start();
}
