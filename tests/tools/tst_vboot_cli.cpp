// hexvane-vboot as a user runs it: a rehearsed flash end to end.

#include "hexgen.h"
#include "hostport.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace testhost;

class TstVbootCli : public QObject
{
    Q_OBJECT

private slots:
    void rehearsedFlash();
};

void TstVbootCli::rehearsedFlash()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString config = dir.filePath("config");
    const QString link = dir.filePath("ttyVBOOT");
    const QString stats = dir.filePath("stats.txt");
    const QString imageFile = dir.filePath("image.hex");

    QProcess vboot;
    vboot.start(VBOOT_EXECUTABLE, {"--com", "7", "--config-dir", config, "--link", link, "--stats",
                                   stats, "--image", imageFile, "--write-ms", "1", "--quiet"});
    QVERIFY(vboot.waitForStarted());
    QTRY_VERIFY(vboot.canReadLine());
    QCOMPARE(vboot.readLine(), ("device: " + link + "\n").toUtf8());
    QTRY_VERIFY(vboot.canReadLine());
    QVERIFY(vboot.readLine().startsWith("pty: /dev/"));
    QTRY_VERIFY(vboot.canReadLine());
    QVERIFY(vboot.readLine().startsWith("port: COM7"));
    QSettings settings(config + "/Vantrel.conf", QSettings::IniFormat);
    QCOMPARE(settings.value("Ports/COM7").toString(), link);

    const std::vector<uint8_t> data = hexgen::patternData(300, 5);
    const QByteArray text = QByteArray::fromStdString(
        hexgen::makeIntelHex(data, 0xFF80, 32, hexgen::LineEnd::Cr, false));
    const QList<QByteArray> records = text.split('\r');
    {
        HostPort host;
        QVERIFY(host.open(link.toStdString()));
        QVERIFY(host.send("\x02R"));
        for (const QByteArray &record : records) {
            QVERIFY(host.send(record + "\r"));
            QVERIFY(host.readReply(2000));
            host.takeData();
        }
    }

    vboot.terminate();
    QVERIFY(vboot.waitForFinished(10000));
    QCOMPARE(vboot.exitStatus(), QProcess::NormalExit);
    QCOMPARE(vboot.exitCode(), 0);
    const QString n = QString::number(records.size());
    QCOMPARE(
        QString::fromUtf8(vboot.readAll()).trimmed(),
        QString("lines: %1, acks: %1, bad records: 0, start commands: 1, image: 300 bytes").arg(n));
    QVERIFY(!QFileInfo(link).isSymLink());

    QFile statsFile(stats);
    QVERIFY(statsFile.open(QIODevice::ReadOnly));
    int timingLines = 0;
    QStringList summary;
    for (const QByteArray &raw : statsFile.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.isEmpty())
            continue;
        if (line.startsWith('#')) {
            summary << line;
            continue;
        }
        const QStringList f = line.split(' ');
        QCOMPARE(f.size(), 3);
        const qint64 first = f[0].toLongLong(), complete = f[1].toLongLong(),
                     ack = f[2].toLongLong();
        QVERIFY(first <= complete);
        QVERIFY(ack >= complete + 1000000); // --write-ms 1
        ++timingLines;
    }
    QCOMPARE(timingLines, records.size());
    QVERIFY(summary.contains("# lines " + n));
    QVERIFY(summary.contains("# image_bytes 300"));

    QFile image(imageFile);
    QVERIFY(image.open(QIODevice::ReadOnly));
    QCOMPARE(image.readAll(), QByteArray::fromStdString(
                                  hexgen::makeIntelHex(data, 0xFF80, 16, hexgen::LineEnd::Lf)));
}

QTEST_GUILESS_MAIN(TstVbootCli)
#include "tst_vboot_cli.moc"
