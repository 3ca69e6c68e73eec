#pragma once

#include "serial/portnumbering.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace vboot {
class VirtualBootloader;
struct Options;
} // namespace vboot

// Points the per-user settings at a fresh folder for the life of the object,
// and hides the machine's own serial devices from start-up. On Windows, where
// the settings are in the registry, the saved port and speed are emptied
// instead, and what they held is put back at the end.
class TestConfigDir
{
public:
    TestConfigDir();
    ~TestConfigDir();
    QString path() const { return m_dir.path(); }
    QString confFile() const { return m_dir.path() + QStringLiteral("/Vantrel.conf"); }

    // The saved values, as the program would read them.
    static QString saved(const QString &key);
    static void save(const QString &key, const QString &value);

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
    bool m_hadPrevious;
    SerialDeviceLister m_previousLister;
#ifdef Q_OS_WIN
    QMap<QString, QString> m_savedValues; // the registry's, from before
#endif
};

#ifndef Q_OS_WIN
// A virtual bootloader on a pseudo-terminal, attached as COM<number>.
class AttachedDevice
{
public:
    explicit AttachedDevice(int comNumber = 1);
    explicit AttachedDevice(const vboot::Options &options, int comNumber = 1);
    ~AttachedDevice();
    vboot::VirtualBootloader &operator*() { return *m_device; }
    vboot::VirtualBootloader *operator->() { return m_device.get(); }
    bool started() const { return m_started; }
    // Re-creates the device (a new pseudo-terminal) and re-attaches it.
    bool restart();

private:
    void attach();
    std::unique_ptr<vboot::VirtualBootloader> m_device;
    int m_comNumber;
    bool m_started = false;
};
#endif

bool WriteFile(const QString &path, const QByteArray &bytes);

// What a test of whole runs sets up for each case: its own settings with
// COM1 at 115200 saved and a folder for its files.
struct RunFixture
{
    void setUp();
    void tearDown();
    QString writeHex(const QByteArray &contents, const QString &name = QStringLiteral("fw.hex"));

    std::unique_ptr<TestConfigDir> config;
    std::unique_ptr<QTemporaryDir> files;
};

// What the device should have received for a file: the start command, then
// every line with CR as its only terminator.
QByteArray ExpectedWire(const QByteArray &file);

// The data a hex file carries, as the device would load it.
std::map<uint32_t, uint8_t> ImageOf(const std::vector<uint8_t> &data, uint32_t base = 0);

// Runs action once, on the first pass of the event loop (every millisecond)
// at which condition holds; for acting at a point of a run. One not met by
// the end of the test (it failed first) is dropped by RunFixture::tearDown:
// what it refers to was that test's.
void WhenTrue(std::function<bool()> condition, std::function<void()> action);

// CPU seconds this process has used so far.
double ProcessCpuSeconds();
