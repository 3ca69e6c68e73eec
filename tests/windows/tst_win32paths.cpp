// File names outside the ANSI code page: the reader opens, reads and
// re-checks them by their UTF-16 names, and a name survives the trip
// through the program's bytes. Run under Wine (or on Windows).
#include "engine/hexlinereader.h"
#include "engine/nativepath.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestWin32Paths : public QObject
{
    Q_OBJECT
private slots:
    void readsByTheWholeName_data();
    void readsByTheWholeName();
    void argumentsKeepTheName();
};

void TestWin32Paths::readsByTheWholeName_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::newRow("Cyrillic") << QStringLiteral("Прошивка") << QStringLiteral("прошивка.hex");
    QTest::newRow("CJK") << QStringLiteral("固件") << QStringLiteral("固件 v2.hex");
    QTest::newRow("outside the BMP") << QStringLiteral("x") << QStringLiteral("\U0001F600.hex");
    QTest::newRow("ANSI") << QStringLiteral("Übung") << QStringLiteral("fw.hex");
}

void TestWin32Paths::readsByTheWholeName()
{
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(folder));
    const QString path = dir.filePath(folder + QLatin1Char('/') + name);
    const QByteArray text = ":0400000001020304F2\r\n:00000001FF\r\n";
    {
        QFile f(path);
        QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(f.errorString()));
        f.write(text);
    }
    HexLineReader reader;
    QString why;
    QVERIFY2(reader.open(QDir::toNativeSeparators(path), &why), qPrintable(why));
    QCOMPARE(reader.length(), qint64(text.size()));
    QByteArrayList lines;
    while (!reader.atEnd())
        lines << reader.readLine().text;
    // A name the reader kept wrongly shows here as a file that "changed".
    QVERIFY(!reader.failed());
    QVERIFY(reader.stillUnchanged());
    QCOMPARE(lines, QByteArrayList({":0400000001020304F2", ":00000001FF"}));
    QCOMPARE(DecodeNativePath(EncodeNativePath(path)), path);
}

void TestWin32Paths::argumentsKeepTheName()
{
    QByteArray program = "hexvane.exe", file = QStringLiteral("Z:\\Прошивка\\固件.hex").toUtf8();
    char *argv[] = {program.data(), file.data(), nullptr};
    QCOMPARE(NativeArguments(2, argv), QStringList({QStringLiteral("hexvane.exe"),
                                                    QStringLiteral("Z:\\Прошивка\\固件.hex")}));
    // This process's own command line, as Windows has it.
    int argc = 0;
    char **own = Utf8CommandLine(&argc);
    QVERIFY(argc >= 1);
    QVERIFY(own[argc] == nullptr);
    QVERIFY2(
        DecodeNativePath(own[0]).endsWith(QLatin1String("tst_win32paths.exe"), Qt::CaseInsensitive),
        own[0]);
}

QTEST_GUILESS_MAIN(TestWin32Paths)
#include "tst_win32paths.moc"
