// The installed icons are rendered from packaging/icons/hexvane.svg; the
// window draws its own with QPainter. Both must stay one design.
#include "window/appicon.h"

#include <QApplication>
#include <QImage>
#include <QTest>

#include <algorithm>
#include <cstdlib>

class TestAppIcon : public QObject
{
    Q_OBJECT

private slots:
    void installedIconMatchesWindowIcon();
};

void TestAppIcon::installedIconMatchesWindowIcon()
{
    QImage installed(QStringLiteral(HEXVANE_ICON_PNG_32));
    QVERIFY2(!installed.isNull(), HEXVANE_ICON_PNG_32);
    installed = installed.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage window =
        HexvaneIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(installed.size(), window.size());

    // Two rasterisers: edge pixels may differ a little, shapes and colours not.
    // Premultiplied, so the colour of an almost transparent pixel counts little.
    int worst = 0;
    long long total = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const QRgb a = installed.pixel(x, y);
            const QRgb b = window.pixel(x, y);
            const int d =
                std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            worst = std::max(worst, d);
            total += d;
        }
    }
    const double mean = double(total) / (32 * 32);
    qInfo("largest channel difference %d, mean %.2f", worst, mean);
    QVERIFY2(worst <= 32, qPrintable(QStringLiteral("largest difference %1").arg(worst)));
    QVERIFY2(mean <= 1.0, qPrintable(QStringLiteral("mean difference %1").arg(mean)));
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestAppIcon test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_appicon.moc"
