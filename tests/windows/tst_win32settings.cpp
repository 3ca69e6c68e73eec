// The saved port and speed in the registry, where the earlier Windows
// program kept them: string values Com_Port and PortSpeed in
// HKCU\Software\VB and VBA Program Settings\Vantrel\AutoSaveSettings. Checked through
// the registry's own calls, both ways. Whatever the key held before is put
// back at the end.
#include "engine/bootentry.h"
#include "settings/appsettings.h"

#include <QTest>

#include <optional>
#include <vector>

#include <windows.h>

namespace {

// The path is relative: the helpers below pair it with HKEY_CURRENT_USER, so the tests work on the
// live settings of whoever runs them. That is why the values are saved first and put back last.
const wchar_t kKey[] = L"Software\\VB and VBA Program Settings\\Vantrel\\AutoSaveSettings";

// A string value as the registry holds it; nullopt when there is none.
std::optional<QString> ReadValue(const wchar_t *name, DWORD *type = nullptr)
{
    DWORD size = 0;
    DWORD t = 0;
    // The first call passes no buffer and so learns just the type and the size in bytes.
    // RRF_RT_ANY lets a value of the wrong type through, so that a test can compare the type
    // itself; RRF_NOEXPAND keeps environment references as stored.
    if (RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_ANY | RRF_NOEXPAND, &t, nullptr,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    // The size is in bytes, the buffer in wide characters. "3" with its terminator takes 4 bytes,
    // which gives 4 / 2 + 1 = 3 elements; the extra zero ends the text even if the stored data has
    // no terminator.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_ANY | RRF_NOEXPAND, &t, buffer.data(),
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    if (type)
        *type = t;
    // Without a length this reads up to the first zero character, so it relies on the extra
    // element above.
    return QString::fromWCharArray(buffer.data());
}

// As VB's SaveSetting wrote them: REG_SZ in the key.
bool WriteValue(const wchar_t *name, const QString &value)
{
    const std::wstring text = value.toStdWString();
    // The length is in bytes and must include the terminator: "600,n,8,1" has 9 characters, so (9
    // + 1) * 2 = 20 bytes are written. The call creates the key if it does not exist yet.
    return RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, REG_SZ, text.c_str(),
                           DWORD((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

void DeleteValue(const wchar_t *name)
{
    // The result is ignored because a value that is not there is an ordinary case here.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, name);
}

} // namespace

class TestWin32Settings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void savedAsStringValuesInTheKey_data();
    void savedAsStringValuesInTheKey();
    void earlierProgramsValuesAreRead_data();
    void earlierProgramsValuesAreRead();
    void locationNamesTheKey();
    void resetEntriesAreReadAsWritten();

private:
    // An empty optional records that the value did not exist, which is different from an empty
    // string.
    std::optional<QString> m_port, m_speed;
};

// Qt Test calls this once before the first init(), so the user's values are read before init()
// deletes them.
void TestWin32Settings::initTestCase()
{
    m_port = ReadValue(L"Com_Port");
    m_speed = ReadValue(L"PortSpeed");
}

void TestWin32Settings::cleanupTestCase()
{
    // Deleting first means a value that was absent at the start is absent again at the end.
    DeleteValue(L"Com_Port");
    DeleteValue(L"PortSpeed");
    if (m_port)
        WriteValue(L"Com_Port", *m_port);
    if (m_speed)
        WriteValue(L"PortSpeed", *m_speed);
}

// Runs before each data row as well as each plain test, so no row can pass on a value left by the
// row before it.
void TestWin32Settings::init()
{
    DeleteValue(L"Com_Port");
    DeleteValue(L"PortSpeed");
}

void TestWin32Settings::savedAsStringValuesInTheKey_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("speed");
    QTest::newRow("COM1, 600") << 1 << "600,n,8,1";
    QTest::newRow("COM5, 115200") << 5 << "115200,n,8,1";
    QTest::newRow("COM8, 9600") << 8 << "9600,n,8,1";
}

void TestWin32Settings::savedAsStringValuesInTheKey()
{
    QFETCH(int, port);
    QFETCH(QString, speed);
    QVERIFY(AppSettings::SavePort(port));
    QVERIFY(AppSettings::SaveSettingsText(speed));
    DWORD type = 0;
    // ReadValue goes to the registry directly, so a mistake shared by the saving and loading code
    // cannot hide here. The port is stored as decimal text: 5 becomes "5".
    QCOMPARE(ReadValue(L"Com_Port", &type), std::optional<QString>(QString::number(port)));
    QCOMPARE(type, DWORD(REG_SZ));
    QCOMPARE(ReadValue(L"PortSpeed", &type), std::optional<QString>(speed));
    QCOMPARE(type, DWORD(REG_SZ));
    // And read back as the program reads them.
    QCOMPARE(AppSettings::SavedPort(), std::optional<int>(port));
    QCOMPARE(AppSettings::SavedSettingsText(), speed);
    QVERIFY(AppSettings::SavedLineSettings().has_value());
}

void TestWin32Settings::earlierProgramsValuesAreRead_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("speed");
    // Zero stands for "no value" in both expected columns, so a row cannot expect a real port or
    // speed of 0.
    QTest::addColumn<int>("expectedPort"); // 0: none
    QTest::addColumn<int>("expectedBaud"); // 0: none
    QTest::newRow("COM3 at 19200") << "3"
                                   << "19200,n,8,1" << 3 << 19200;
    QTest::newRow("COM8 at 600") << "8"
                                 << "600,n,8,1" << 8 << 600;
    // Port and speed are judged separately: "9" must give no port while the speed beside it still
    // reads as 9600.
    QTest::newRow("port out of range") << "9"
                                       << "9600,n,8,1" << 0 << 9600;
    QTest::newRow("port emptied by a failed choice") << ""
                                                     << "9600,n,8,1" << 0 << 9600;
    QTest::newRow("not a settings string") << "2"
                                           << "fast" << 2 << 0;
}

void TestWin32Settings::earlierProgramsValuesAreRead()
{
    QFETCH(QString, port);
    QFETCH(QString, speed);
    QFETCH(int, expectedPort);
    QFETCH(int, expectedBaud);
    // The values are written without AppSettings, so this test covers reading alone.
    QVERIFY(WriteValue(L"Com_Port", port));
    QVERIFY(WriteValue(L"PortSpeed", speed));
    QCOMPARE(AppSettings::SavedPort(),
             expectedPort ? std::optional<int>(expectedPort) : std::optional<int>());
    const std::optional<LineSettings> line = AppSettings::SavedLineSettings();
    // Presence is compared before the content, so "fast" must give no line settings at all; the
    // check below then skips the dereference.
    QCOMPARE(line.has_value(), expectedBaud != 0);
    if (line)
        QCOMPARE(line->baud, expectedBaud);
}

void TestWin32Settings::locationNamesTheKey()
{
    // The reported location stops one level above the key used by the helpers: it leaves out
    // AutoSaveSettings.
    QCOMPARE(AppSettings::Location(),
             QStringLiteral("HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Vantrel"));
}

// [Reset] as a user writes it with regedit: REG_SZ values in the Reset key,
// the enter text with its escapes as typed. The bytes are those --enter and
// the Linux settings file give for the same text.
void TestWin32Settings::resetEntriesAreReadAsWritten()
{
    const wchar_t key[] = L"Software\\VB and VBA Program Settings\\Vantrel\\Reset";
    const auto write = [&key](const wchar_t *name, const QString &value) {
        const std::wstring text = value.toStdWString();
        return RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_SZ, text.c_str(),
                               DWORD((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    };
    QVERIFY(write(L"COM7", QStringLiteral("custom:D1|W50|D0|W200")));
    QVERIFY(write(L"COM7.enter", QStringLiteral("BOOT\\x01!\\r")));
    QVERIFY(write(L"COM12", QStringLiteral("dtr")));
    const AppSettings::SavedEntry seven = AppSettings::SavedEntryOf(7);
    const AppSettings::SavedEntry twelve = AppSettings::SavedEntryOf(12);
    const AppSettings::SavedEntry none = AppSettings::SavedEntryOf(3);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"COM7");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"COM7.enter");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"COM12");

    QCOMPARE(seven.reset, QStringLiteral("custom:D1|W50|D0|W200"));
    QCOMPARE(seven.enter, QStringLiteral("BOOT\\x01!\\r"));
    QString why;
    QCOMPARE(DecodeEnterText(seven.enter, &why), std::optional<QByteArray>("BOOT\x01!\r"));
    QCOMPARE(twelve.reset, QStringLiteral("dtr"));
    QVERIFY(twelve.enter.isEmpty());
    QVERIFY(none.empty());
}

QTEST_GUILESS_MAIN(TestWin32Settings)
#include "tst_win32settings.moc"
