// The Open File dialog as it opens: every column of every file whole, at
// any scale (the scale and the screen come from the environment; see
// CMakeLists.txt), Qt's own dialog with the window's filter; and a window
// that opened it leaves nothing of the dialog's in the user's configuration.

#include "testsupport.h"
#include "window/frmflash.h"

#include <QAbstractItemDelegate>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStyleOptionViewItem>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

class OpenDialogTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { m_config = std::make_unique<TestConfigDir>(); }
    void cleanup() { m_config.reset(); }

    void columnsWhole_data();
    void columnsWhole();
    void writesNothingButItsOwnSettings();

private:
    std::unique_ptr<TestConfigDir> m_config;
};

void OpenDialogTest::columnsWhole_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<qint64>>("sizes");
    // Sizes that make long texts: "90.00 KiB", "999.00 KiB", "1.46 MiB".
    QTest::newRow("release files")
        << QStringList{"firmware-release-v2.hex", "BOOT.HEX", "board-rev-c-bootloader.hex"}
        << QList<qint64>{92160, 1022976, 1536000};
    QTest::newRow("one small file") << QStringList{"a.hex"} << QList<qint64>{18};
}

void OpenDialogTest::columnsWhole()
{
    QFETCH(QStringList, names);
    QFETCH(QList<qint64>, sizes);
    QTemporaryDir dir;
    for (qsizetype i = 0; i < names.size(); ++i) {
        // Text, as tool chains write it, so the type is the long one a
        // user sees ("plain text document").
        const QByteArray record = ":00000001FF\r\n";
        QByteArray text = record.repeated(sizes[i] / record.size() + 1);
        text.truncate(sizes[i]);
        QFile f(dir.filePath(names[i]));
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(text) == text.size());
    }
    frmFlash w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QFileDialog *dialog = w.CommonDialog1;
    dialog->setDirectory(dir.path());

    QStringList elided;
    QString filter;
    bool native = true, fits = false, inspected = false;
    QTimer::singleShot(0, this, [&] {
        const auto done = qScopeGuard([&] { dialog->reject(); });
        QTRY_VERIFY(dialog->isVisible());
        filter = dialog->selectedNameFilter();
        native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
        const QRect screen = dialog->screen()->availableGeometry();
        fits = dialog->width() <= screen.width() && dialog->height() <= screen.height();
        auto *view = dialog->findChild<QTreeView *>();
        QVERIFY(view);
        QAbstractItemModel *model = view->model();
        // Every file listed, with its size and type found out (that comes later
        // than the name, from another thread).
        const auto listed = [&] {
            if (model->rowCount(view->rootIndex()) != names.size())
                return false;
            for (int r = 0; r < names.size(); ++r) {
                for (int c = 0; c < model->columnCount(view->rootIndex()); ++c) {
                    if (model->index(r, c, view->rootIndex()).data().toString().isEmpty())
                        return false;
                }
            }
            return true;
        };
        QTRY_VERIFY(listed());
        // Let the columns take the widths of what was listed.
        QTRY_VERIFY(view->header()->sectionSize(1) > 0);
        QCoreApplication::processEvents();

        // A cell is whole when the delegate's own measure of it fits the
        // cell: then nothing is elided.
        QStyleOptionViewItem option;
        option.initFrom(view->viewport());
        option.widget = view;
        option.font = view->font();
        option.fontMetrics = view->fontMetrics();
        const int icon = view->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, view);
        option.decorationSize = view->iconSize().isValid() ? view->iconSize() : QSize(icon, icon);
        for (int r = 0; r < names.size(); ++r) {
            for (int c = 0; c < model->columnCount(view->rootIndex()); ++c) {
                const QModelIndex index = model->index(r, c, view->rootIndex());
                const int needed = view->itemDelegate()->sizeHint(option, index).width();
                const int shown = view->visualRect(index).width();
                if (needed > shown)
                    elided << QStringLiteral("%1 (column %2): %3 > %4 px")
                                  .arg(index.data().toString())
                                  .arg(c)
                                  .arg(needed)
                                  .arg(shown);
            }
        }
        // The header's captions too.
        for (int c = 0; c < view->header()->count(); ++c) {
            if (view->header()->sectionSizeHint(c) > view->header()->sectionSize(c))
                elided << QStringLiteral("header %1").arg(c);
        }
        inspected = true;
    });
    // Whatever happened above, the dialog must not stay open.
    QTimer::singleShot(20000, dialog, &QDialog::reject);
    w.Cmd_Openfile->click();

    QVERIFY(inspected);
    QVERIFY(!native);
    QCOMPARE(filter, QStringLiteral("Data Files (*.HEX)"));
    QVERIFY2(fits, qPrintable(QStringLiteral("%1x%2").arg(dialog->width()).arg(dialog->height())));
    QVERIFY2(elided.isEmpty(), qPrintable(elided.join(QLatin1Char('\n'))));
}

void OpenDialogTest::writesNothingButItsOwnSettings()
{
    // Where Qt's dialog keeps its state (fixed for the process by Qt's first
    // look at it), and the configuration the program sees now.
    const QString qtProject = QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName();
    QFile::remove(qtProject);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.hex"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(":00000001FF\r\n") > 0);
    f.close();
    {
        frmFlash w;
        w.show();
        w.CommonDialog1->setDirectory(dir.path());
        QTimer::singleShot(0, this, [&] {
            QTRY_VERIFY(w.CommonDialog1->isVisible());
            auto *name = w.CommonDialog1->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            name->clear();
            QTest::keyClicks(name, QStringLiteral("fw.hex"));
            QTest::keyClick(name, Qt::Key_Return);
        });
        QTimer::singleShot(10000, w.CommonDialog1, &QDialog::reject);
        w.Cmd_Openfile->click();
        QCOMPARE(w.txt_Filename->text(), file);
    }
    QVERIFY2(!QFile::exists(qtProject), qPrintable(qtProject));
    QStringList left = QDir(m_config->path())
                           .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    left.removeAll(QStringLiteral("Vantrel.conf"));
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
    // Qt's own settings still go where they did, for whatever else uses them.
    QCOMPARE(QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName(), qtProject);
}

QTEST_MAIN(OpenDialogTest)
#include "tst_opendialog.moc"
