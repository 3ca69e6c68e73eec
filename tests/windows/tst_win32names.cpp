// COM names, device paths, the causes of Win32 failures and the ids in a
// device's instance path: plain logic, run on Linux and under Wine.
#include "serial/win/win32names.h"

#include <QTest>

using win32::Failure;
using win32::Step;
namespace e = win32::error;

// The QTest columns below store their values through Qt's metatype system, so a type used in
// addColumn and QFETCH is declared here, at global scope and by its full name.
Q_DECLARE_METATYPE(win32::Step)
Q_DECLARE_METATYPE(win32::Failure)
Q_DECLARE_METATYPE(std::optional<int>)

class TestWin32Names : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs the private slots in declaration order. A slot ending in _data is not a test
    // itself: it fills the table for its namesake, which then runs once per row, so the two names
    // must change together.
    void parseComName_data();
    void parseComName();
    void devicePath_data();
    void devicePath();
    void comNumbersAreSortedAndUnique();
    void classifyError_data();
    void classifyError();
    void failureText_data();
    void failureText();
    void parseInstanceId_data();
    void parseInstanceId();
};

// Accepted are the numbers 1 to 256 in either letter case, with an optional device prefix, a
// trailing colon or blanks around; other names must give an empty optional, not 0.
void TestWin32Names::parseComName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<std::optional<int>>("number");
    // Typed as the column is: QTestData checks the type of each value against its column at run
    // time, so a bare std::nullopt would not fit.
    const std::optional<int> none;
    QTest::newRow("COM1") << "COM1" << std::optional<int>(1);
    QTest::newRow("lower case") << "com12" << std::optional<int>(12);
    QTest::newRow("COM10 and up") << "COM10" << std::optional<int>(10);
    QTest::newRow("the last") << "COM256" << std::optional<int>(256);
    QTest::newRow("device path") << "\\\\.\\COM10" << std::optional<int>(10);
    QTest::newRow("DOS colon") << "COM5:" << std::optional<int>(5);
    QTest::newRow("blanks around") << " COM7 " << std::optional<int>(7);
    QTest::newRow("COM0") << "COM0" << none;
    QTest::newRow("past the last") << "COM257" << none;
    // Digits alone are not enough: 012 would read as 12, but the name is refused.
    QTest::newRow("leading zero") << "COM012" << none;
    QTest::newRow("no number") << "COM" << none;
    QTest::newRow("letters") << "COMx" << none;
    QTest::newRow("trailing letter") << "COM1a" << none;
    QTest::newRow("sign") << "COM-1" << none;
    // Too large for a 32-bit int, so it must be refused and not wrap round to some valid port.
    QTest::newRow("huge") << "COM99999999999" << none;
    QTest::newRow("other device") << "LPT1" << none;
    QTest::newRow("POSIX path") << "/dev/ttyS0" << none;
    QTest::newRow("empty") << "" << none;
}

void TestWin32Names::parseComName()
{
    QFETCH(QString, name);
    QFETCH(std::optional<int>, number);
    QCOMPARE(win32::ParseComName(name), number);
    // A valid name must survive the trip through its device path: "com12" becomes \\.\COM12 and
    // parses to 12 again. The colon and blank rows go this way too, so DevicePath has to cope with
    // "COM5:" and " COM7 ". Names without a number have nothing to compare.
    if (number)
        QCOMPARE(win32::ParseComName(win32::DevicePath(name)), number);
}

void TestWin32Names::devicePath_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shortName");
    QTest::newRow("COM1") << "COM1"
                          << "\\\\.\\COM1"
                          << "COM1";
    QTest::newRow("COM10 needs the prefix") << "com10"
                                            << "\\\\.\\COM10"
                                            << "COM10";
    QTest::newRow("COM256") << "COM256"
                            << "\\\\.\\COM256"
                            << "COM256";
    // The prefix must not be added twice.
    QTest::newRow("already a path") << "\\\\.\\COM3"
                                    << "\\\\.\\COM3"
                                    << "COM3";
    // A name outside the COM pattern is still given the prefix rather than refused.
    QTest::newRow("a driver's own name") << "CNCA0"
                                         << "\\\\.\\CNCA0"
                                         << "CNCA0";
    QTest::newRow("its path") << "\\\\.\\CNCA0"
                              << "\\\\.\\CNCA0"
                              << "CNCA0";
}

void TestWin32Names::devicePath()
{
    QFETCH(QString, name);
    QFETCH(QString, path);
    QFETCH(QString, shortName);
    QCOMPARE(win32::DevicePath(name), path);
    // ShortName gets the expected path, not the name, so this checks the way back independently of
    // what DevicePath returned.
    QCOMPARE(win32::ShortName(path), shortName);
}

void TestWin32Names::comNumbersAreSortedAndUnique()
{
    // COM3 appears twice and counts once; LPT1, COM0 and the empty name drop out; the device path
    // counts as 256. The order is numeric: sorted as text, COM10 would come before COM3.
    const QStringList names{"COM3", "COM10", "COM1", "COM3", "LPT1", "COM0", "\\\\.\\COM256", ""};
    // The parentheses keep the commas in the braces from splitting the macro's arguments.
    QCOMPARE(win32::ComNumbers(names), (QList<int>{1, 3, 10, 256}));
    QCOMPARE(win32::ComName(42), QStringLiteral("COM42"));
}

// The same system error means different things at different steps, which is why the step is an
// input. Access denied is Busy at Open but Gone at Io; an invalid function is SpeedRefused at
// SetSpeed but NotSerial at Setup.
void TestWin32Names::classifyError_data()
{
    QTest::addColumn<Step>("step");
    // The literals below carry the ul suffix because a plain 1234 is an int and would fail the
    // column's type check.
    QTest::addColumn<unsigned long>("error");
    QTest::addColumn<Failure>("failure");
    // Opening: held by another program, or not there.
    QTest::newRow("open: access denied") << Step::Open << e::kAccessDenied << Failure::Busy;
    QTest::newRow("open: sharing") << Step::Open << e::kSharingViolation << Failure::Busy;
    QTest::newRow("open: busy") << Step::Open << e::kBusy << Failure::Busy;
    QTest::newRow("open: file not found") << Step::Open << e::kFileNotFound << Failure::Missing;
    QTest::newRow("open: path not found") << Step::Open << e::kPathNotFound << Failure::Missing;
    QTest::newRow("open: no device") << Step::Open << e::kDevNotExist << Failure::Missing;
    QTest::newRow("open: bad name") << Step::Open << e::kInvalidName << Failure::Missing;
    QTest::newRow("open: not connected")
        << Step::Open << e::kDeviceNotConnected << Failure::Missing;
    QTest::newRow("open: removed") << Step::Open << e::kDeviceRemoved << Failure::Missing;
    // Too vague at Open to name a cause, whereas at Io the same error counts as the device being
    // gone.
    QTest::newRow("open: general failure") << Step::Open << e::kGenFailure << Failure::Other;
    QTest::newRow("open: unknown") << Step::Open << 1234ul << Failure::Other;
    // The speed or framing.
    QTest::newRow("speed: invalid parameter")
        << Step::SetSpeed << e::kInvalidParameter << Failure::SpeedRefused;
    QTest::newRow("speed: not supported")
        << Step::SetSpeed << e::kNotSupported << Failure::SpeedRefused;
    QTest::newRow("speed: invalid function")
        << Step::SetSpeed << e::kInvalidFunction << Failure::SpeedRefused;
    // The port had already opened, so a disconnect here is Gone, neither Missing as at Open nor a
    // refusal of the speed.
    QTest::newRow("speed: unplugged meanwhile")
        << Step::SetSpeed << e::kDeviceNotConnected << Failure::Gone;
    // Not a serial port at all.
    QTest::newRow("setup: invalid function")
        << Step::Setup << e::kInvalidFunction << Failure::NotSerial;
    QTest::newRow("setup: not supported") << Step::Setup << e::kNotSupported << Failure::NotSerial;
    QTest::newRow("setup: invalid handle")
        << Step::Setup << e::kInvalidHandle << Failure::NotSerial;
    QTest::newRow("setup: unknown") << Step::Setup << 1234ul << Failure::Other;
    // A port that goes away under a run.
    QTest::newRow("io: access denied") << Step::Io << e::kAccessDenied << Failure::Gone;
    QTest::newRow("io: bad command") << Step::Io << e::kBadCommand << Failure::Gone;
    QTest::newRow("io: general failure") << Step::Io << e::kGenFailure << Failure::Gone;
    QTest::newRow("io: aborted") << Step::Io << e::kOperationAborted << Failure::Gone;
    QTest::newRow("io: not connected") << Step::Io << e::kDeviceNotConnected << Failure::Gone;
    QTest::newRow("io: removed") << Step::Io << e::kDeviceRemoved << Failure::Gone;
    QTest::newRow("io: end of file") << Step::Io << e::kHandleEof << Failure::Gone;
    QTest::newRow("io: broken pipe") << Step::Io << e::kBrokenPipe << Failure::Gone;
    QTest::newRow("io: device error") << Step::Io << e::kIoDevice << Failure::Gone;
    // Blamed on the speed only at SetSpeed; during transfers it stays Other.
    QTest::newRow("io: invalid parameter") << Step::Io << e::kInvalidParameter << Failure::Other;
    QTest::newRow("io: unknown") << Step::Io << 1234ul << Failure::Other;
}

void TestWin32Names::classifyError()
{
    QFETCH(Step, step);
    QFETCH(unsigned long, error);
    QFETCH(Failure, failure);
    QCOMPARE(win32::ClassifyError(step, error), failure);
}

// For a known cause the system's own words are dropped in favour of a fixed text; only Other
// passes them on, together with the error number.
void TestWin32Names::failureText_data()
{
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<QString>("systemText");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");
    QTest::newRow("busy") << Failure::Busy << "Access denied."
                          << "busy: another program has the port open"
                          << "busy";
    QTest::newRow("missing") << Failure::Missing << "File not found."
                             << "not present: no such port"
                             << "missing";
    // The 600 is the speed that failureText() passes for every row.
    QTest::newRow("speed") << Failure::SpeedRefused << "The parameter is incorrect."
                           << "speed refused: the driver does not accept 600 bps"
                           << "speed refused";
    QTest::newRow("not serial") << Failure::NotSerial << "Invalid function."
                                << "not a serial port"
                                << "not serial";
    QTest::newRow("gone") << Failure::Gone << "The device is not connected."
                          << "the device is gone (unplugged or switched off)"
                          << "gone";
    // The line break and the full stop are cut from the system's message before the error number
    // is appended.
    QTest::newRow("other: the system's words") << Failure::Other << "Something odd happened.\r\n"
                                               << "Something odd happened (error 1234)"
                                               << "error";
    QTest::newRow("other: no words") << Failure::Other << ""
                                     << "system error (error 1234)"
                                     << "error";
}

void TestWin32Names::failureText()
{
    QFETCH(Failure, failure);
    QFETCH(QString, systemText);
    QFETCH(QString, text);
    QFETCH(QString, name);
    // Speed 600 and error 1234 go in for each row, so the rows also show which causes leave them
    // out of the text.
    QCOMPARE(win32::FailureText(failure, 600, 1234, systemText), text);
    QCOMPARE(win32::FailureName(failure), name);
}

void TestWin32Names::parseInstanceId_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("vendor"); // -1: none
    QTest::addColumn<int>("product");
    QTest::addColumn<QString>("serial");
    QTest::newRow("USB with serial")
        << "USB\\VID_0403&PID_6001\\A9XXXXXX" << 0x0403 << 0x6001 << "A9XXXXXX";
    QTest::newRow("USB lower case") << "usb\\vid_2341&pid_0043\\5573932393735151F0A1" << 0x2341
                                    << 0x0043 << "5573932393735151F0A1";
    // An ampersand in the last part marks an id that Windows generated from where the device is
    // plugged in, so it must not be reported as a serial number.
    QTest::newRow("USB, a made-up place")
        << "USB\\VID_2341&PID_0043\\7&2A4B1C3&0&2" << 0x2341 << 0x0043 << "";
    QTest::newRow("USB interface")
        << "USB\\VID_1A86&PID_7523&MI_00\\6&1B2C3D4&0&0000" << 0x1A86 << 0x7523 << "";
    // Here the fields are joined by plus signs and the serial number sits in the middle part. Its
    // final letter names the channel and is cut: A9XXXXXXA gives A9XXXXXX.
    QTest::newRow("FTDI bus") << "FTDIBUS\\VID_0403+PID_6001+A9XXXXXXA\\0000" << 0x0403 << 0x6001
                              << "A9XXXXXX";
    QTest::newRow("FTDI second channel")
        << "FTDIBUS\\VID_0403+PID_6010+FT1234B\\0000" << 0x0403 << 0x6010 << "FT1234";
    // Without vendor and product ids the last part, here 1, is not taken for a serial number.
    QTest::newRow("ACPI UART") << "ACPI\\PNP0501\\1" << -1 << -1 << "";
    QTest::newRow("virtual port") << "ROOT\\PORTS\\0000" << -1 << -1 << "";
    // G is no hex digit. One bad id voids the whole result: the well-formed product id and the X
    // at the end are not reported either.
    QTest::newRow("bad hex") << "USB\\VID_04G3&PID_6001\\X" << -1 << -1 << "";
    QTest::newRow("empty") << "" << -1 << -1 << "";
}

void TestWin32Names::parseInstanceId()
{
    QFETCH(QString, id);
    QFETCH(int, vendor);
    QFETCH(int, product);
    QFETCH(QString, serial);
    const win32::DeviceIds ids = win32::ParseInstanceId(id);
    QCOMPARE(ids.vendorId.has_value(), vendor >= 0);
    QCOMPARE(ids.productId.has_value(), product >= 0);
    // A failed QCOMPARE returns from the test, so both optionals are known to be filled here,
    // provided that a row gives both ids or neither. A row with a vendor and product -1 would
    // dereference an empty optional.
    if (vendor >= 0) {
        QCOMPARE(int(*ids.vendorId), vendor);
        QCOMPARE(int(*ids.productId), product);
    }
    QCOMPARE(ids.serialNumber, serial);
}

// Supplies main() with a QCoreApplication, so no display is needed. The moc include has to stay
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestWin32Names)
#include "tst_win32names.moc"
