// The per-user store: missing values, round trips, hand edits, and writes
// that cannot happen.

#include "settings/savedsettings.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <unistd.h>

namespace {
// Checks the settings store from both sides: through its own Read and Write, and through the file
// underneath. Tests write values and read them back, place a file by hand and read it, or put an
// obstacle in the way and expect Write to return false. Each test points the store at a temporary
// folder, so the user's own settings stay out of it. The application name also gives the file its
// name, Vantrel.conf.
const QString kApp = QStringLiteral("Vantrel");
const QString kSection = QStringLiteral("AutoSaveSettings");

// A file that cannot be opened gives the same empty bytes as an empty one, so a caller comparing
// contents must first know that the file was written.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

class SavedSettingsTest : public QObject
{
    Q_OBJECT

private slots:
    void missingValuesReadEmpty();
    void roundTripKeepsOtherGroups();
    void handWrittenValues_data();
    void handWrittenValues();
    void unwritableStoreKeepsOldContents();
    void storeThatCannotBeWritten_data();
    void storeThatCannotBeWritten();
};

void SavedSettingsTest::missingValuesReadEmpty()
{
    TestConfigDir config;
    QCOMPARE(SavedSettings::Read(kApp, kSection, QStringLiteral("Com_Port")), QString());
    QCOMPARE(SavedSettings::Read(kApp, kSection, QStringLiteral("PortSpeed")), QString());
    QVERIFY(!QFile::exists(config.confFile())); // reading writes nothing
    QCOMPARE(SavedSettings::Location(kApp), config.confFile());
}

void SavedSettingsTest::roundTripKeepsOtherGroups()
{
    TestConfigDir config;
    QVERIFY(SavedSettings::Write(kApp, QStringLiteral("Ports"), QStringLiteral("COM1"),
                                 QStringLiteral("/dev/ttyUSB0")));
    QVERIFY(SavedSettings::Write(kApp, kSection, QStringLiteral("PortSpeed"),
                                 QStringLiteral("9600,n,8,1")));
    QVERIFY(SavedSettings::Write(kApp, kSection, QStringLiteral("Com_Port"), QStringLiteral("3")));
    // Writing an empty value over the 3 makes the key read as empty again. QString compares null
    // and empty as equal, so the check below does not tell a removed key from an empty one.
    QVERIFY(SavedSettings::Write(kApp, kSection, QStringLiteral("Com_Port"), QString()));

    QCOMPARE(SavedSettings::Read(kApp, kSection, QStringLiteral("PortSpeed")),
             QStringLiteral("9600,n,8,1"));
    QCOMPARE(SavedSettings::Read(kApp, kSection, QStringLiteral("Com_Port")), QString());
    QCOMPARE(SavedSettings::Read(kApp, QStringLiteral("Ports"), QStringLiteral("COM1")),
             QStringLiteral("/dev/ttyUSB0"));
    // Keys are exact: another case is another key.
    QCOMPARE(SavedSettings::Read(kApp, kSection, QStringLiteral("portspeed")), QString());
    // Lists hidden files too, so a temporary or lock file left behind by the writes would show up
    // here.
    const QStringList left = QDir(config.path()).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(left, QStringList{QStringLiteral("Vantrel.conf")});
}

void SavedSettingsTest::handWrittenValues_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    // In the INI format of QSettings a bare comma separates list items; here all four fields must
    // come back as one string.
    QTest::newRow("speed without quotes")
        << QByteArray("[AutoSaveSettings]\nPortSpeed=19200,n,8,1\n") << QStringLiteral("PortSpeed")
        << QStringLiteral("19200,n,8,1");
    QTest::newRow("speed with quotes")
        << QByteArray("[AutoSaveSettings]\nPortSpeed=\"19200,n,8,1\"\n")
        << QStringLiteral("PortSpeed") << QStringLiteral("19200,n,8,1");
    // The carriage return belongs to the line end. Kept in the value, it would make the port
    // number "2\r".
    QTest::newRow("windows line ends") << QByteArray("[AutoSaveSettings]\r\nCom_Port=2\r\n")
                                       << QStringLiteral("Com_Port") << QStringLiteral("2");
    QTest::newRow("other group only")
        << QByteArray("[Ports]\nCOM1=/dev/ttyACM0\n") << QStringLiteral("Com_Port") << QString();
}

void SavedSettingsTest::handWrittenValues()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, key);
    QFETCH(QString, value);
    TestConfigDir config;
    QVERIFY(WriteFile(config.confFile(), file));
    QCOMPARE(SavedSettings::Read(kApp, kSection, key), value);
}

void SavedSettingsTest::unwritableStoreKeepsOldContents()
{
    if (::geteuid() == 0)
        QSKIP("root writes to read-only folders");
    TestConfigDir config;
    QVERIFY(SavedSettings::Write(kApp, kSection, QStringLiteral("Com_Port"), QStringLiteral("2")));
    const QByteArray before = readAll(config.confFile());
    // A store can be replaced by renaming a new file over it or be rewritten in place. The
    // read-only folder stops the first way, the read-only file below the second.
    QVERIFY(QFile::setPermissions(config.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    QFile::setPermissions(config.confFile(), QFileDevice::ReadOwner);

    QVERIFY(!SavedSettings::Write(kApp, kSection, QStringLiteral("Com_Port"), QStringLiteral("5")));
    QCOMPARE(readAll(config.confFile()), before);
    QCOMPARE(SavedSettings::Read(kApp, kSection, QStringLiteral("Com_Port")), QStringLiteral("2"));
    // The folder needs its write permission back before the file in it can be removed.
    QFile::setPermissions(config.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void SavedSettingsTest::storeThatCannotBeWritten_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::newRow("a folder where the file goes") << QStringLiteral("folder");
    QTest::newRow("a file where the folder goes") << QStringLiteral("file");
}

void SavedSettingsTest::storeThatCannotBeWritten()
{
    QFETCH(QString, obstacle);
    QTemporaryDir dir;
    QString configHome = dir.path();
    if (obstacle == QLatin1String("folder")) {
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("Vantrel.conf")));
    } else {
        QVERIFY(WriteFile(dir.filePath(QStringLiteral("plain")), "x"));
        // This path runs through a regular file, so the folder can never be made. Unlike missing
        // permissions this stops root as well, and the test needs no skip.
        configHome = dir.filePath(QStringLiteral("plain/config"));
    }
    qputenv("XDG_CONFIG_HOME", configHome.toLocal8Bit());
    QVERIFY(!SavedSettings::Write(kApp, kSection, QStringLiteral("Com_Port"), QStringLiteral("5")));
    // The refused 5 must not be readable afterwards, as it would be if a value were remembered
    // without reaching the file.
    QCOMPARE(SavedSettings::Read(kApp, kSection, QStringLiteral("Com_Port")), QString());
    qunsetenv("XDG_CONFIG_HOME");
}

QTEST_GUILESS_MAIN(SavedSettingsTest)
#include "tst_savedsettings.moc"
