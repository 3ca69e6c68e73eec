// The window as laid out and its own commands: Open File, Exit, keys.

#include "testsupport.h"
#include "window/frmflash.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QtTest>

class WindowTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { m_config = std::make_unique<TestConfigDir>(); }
    void cleanup() { m_config.reset(); }

    void layoutMatchesTheDesign();
    void tabOrderAndFocus();
    void captionsAndFixedFrame();
    void enterAndEscapePressNothing();
    void openFileSetsNameAndCaption();
    void openFileCancelledKeepsTypedPath();
    void exitClosesPortAndWindow();

private:
    std::unique_ptr<TestConfigDir> m_config;
};

void WindowTest::layoutMatchesTheDesign()
{
    frmFlash w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Twips / 15, at 96 dpi.
    QCOMPARE(w.size(), QSize(397, 137));
    struct Expected
    {
        QWidget *widget;
        QRect geometry;
    };
    const Expected expected[] = {
        {w.txt_Filename, QRect(8, 8, 385, 25)},   {w.Cmd_Openfile, QRect(8, 40, 65, 25)},
        {w.CMD_Flash_OK, QRect(72, 40, 57, 25)},  {w.CMD_Flash_Cancel, QRect(128, 40, 57, 25)},
        {w.BtnExit, QRect(184, 40, 49, 25)},      {w.CmbCommSelect, QRect(240, 40, 65, 21)},
        {w.CMBPortSpeed, QRect(312, 40, 81, 21)}, {w.ProgressBar1, QRect(8, 72, 313, 25)},
        {w.Label2, QRect(336, 72, 57, 25)},       {w.Text1, QRect(8, 104, 385, 25)},
    };
    for (const Expected &e : expected)
        QCOMPARE(e.widget->geometry(), e.geometry);

    QCOMPARE(w.Cmd_Openfile->text(), QStringLiteral("Open File"));
    QCOMPARE(w.CMD_Flash_OK->text(), QStringLiteral("Update"));
    QCOMPARE(w.CMD_Flash_Cancel->text(), QStringLiteral("Cancel"));
    QCOMPARE(w.BtnExit->text(), QStringLiteral("Exit"));
    QCOMPARE(w.ProgressBar1->minimum(), 0);
    QCOMPARE(w.ProgressBar1->maximum(), 100);
    QVERIFY(w.CmbCommSelect->isEditable());
    QVERIFY(w.CMBPortSpeed->isEditable());
    QCOMPARE(w.Text1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(w.Text1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(!w.windowIcon().isNull());
    QVERIFY(w.windowIcon().availableSizes().contains(QSize(32, 32)));
}

void WindowTest::tabOrderAndFocus()
{
    frmFlash w;
    w.show();
    w.activateWindow(); // no window manager under a bare X server
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(QApplication::focusWidget(), w.txt_Filename);
    const QList<QWidget *> order = {w.CMD_Flash_OK, w.CMD_Flash_Cancel, w.Cmd_Openfile,
                                    w.Text1,        w.CmbCommSelect,    w.CMBPortSpeed,
                                    w.BtnExit,      w.txt_Filename};
    for (QWidget *next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *focus = QApplication::focusWidget();
        // A combo's focus sits in its line edit.
        if (focus && focus->parentWidget() && qobject_cast<QComboBox *>(focus->parentWidget()))
            focus = focus->parentWidget();
        QCOMPARE(focus, next);
    }
    QCOMPARE(w.ProgressBar1->focusPolicy(), Qt::NoFocus);
    QCOMPARE(w.Label2->focusPolicy(), Qt::NoFocus);
}

void WindowTest::captionsAndFixedFrame()
{
    frmFlash w;
    QCOMPARE(w.windowTitle(), QStringLiteral("Hexvane"));
    const Qt::WindowFlags flags = w.windowFlags();
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QCOMPARE(w.minimumSize(), w.maximumSize());
}

void WindowTest::enterAndEscapePressNothing()
{
    frmFlash w;
    w.show();
    w.activateWindow(); // no window manager under a bare X server
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QSignalSpy update(w.CMD_Flash_OK, &QPushButton::clicked);
    QSignalSpy cancel(w.CMD_Flash_Cancel, &QPushButton::clicked);
    QSignalSpy speed(w.CMBPortSpeed, &QComboBox::activated);
    w.txt_Filename->setText(QStringLiteral("/nonexistent.hex"));
    MessageRecorder recorder;
    for (QWidget *target : {static_cast<QWidget *>(w.txt_Filename),
                            static_cast<QWidget *>(w.CMBPortSpeed->lineEdit())}) {
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Return);
        QTest::keyClick(target, Qt::Key_Enter);
        QTest::keyClick(target, Qt::Key_Escape);
    }
    // Typed text that names a listed speed is still not a choice.
    w.CMBPortSpeed->lineEdit()->setText(QStringLiteral("9600bps"));
    QTest::keyClick(w.CMBPortSpeed->lineEdit(), Qt::Key_Return);
    QCOMPARE(update.count(), 0);
    QCOMPARE(cancel.count(), 0);
    QCOMPARE(speed.count(), 0);
    QVERIFY(recorder.messages.empty());
    QVERIFY(w.isVisible());
    QCOMPARE(TestConfigDir::saved(QStringLiteral("PortSpeed")), QString());
}

void WindowTest::openFileSetsNameAndCaption()
{
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath(QStringLiteral("lower.hex")), ":00000001FF\r\n"));
    QVERIFY(WriteFile(dir.filePath(QStringLiteral("UPPER.HEX")), ":00000001FF\r\n"));
    QVERIFY(WriteFile(dir.filePath(QStringLiteral("notes.txt")), "x"));
    frmFlash w;
    w.show();
    w.CommonDialog1->setDirectory(dir.path());

    QStringList listed;
    QString filter;
    QFileDialog *dialog = w.CommonDialog1;
    // What the dialog's list shows; a file the filter rejects is hidden or
    // disabled.
    auto shown = [dialog] {
        QStringList names;
        auto *view = dialog->findChild<QAbstractItemView *>(QStringLiteral("listView"));
        if (!view)
            return names;
        QAbstractItemModel *model = view->model();
        for (int r = 0; r < model->rowCount(view->rootIndex()); ++r) {
            const QModelIndex i = model->index(r, 0, view->rootIndex());
            if (model->flags(i) & Qt::ItemIsEnabled)
                names << model->data(i).toString();
        }
        names.sort();
        return names;
    };
    QTimer::singleShot(0, this, [&] {
        QTRY_VERIFY(dialog->isVisible());
        filter = dialog->selectedNameFilter();
        // Given time to read the folder, the list settles on both hex files.
        QTRY_COMPARE(shown().size(), 2);
        listed = shown();
        // As a user would: type the name, press Enter.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->clear();
        QTest::keyClicks(name, QStringLiteral("lower.hex"));
        QTest::keyClick(name, Qt::Key_Return);
    });
    // Whatever happened above, the dialog must not stay open.
    QTimer::singleShot(10000, dialog, &QDialog::reject);
    w.Cmd_Openfile->click();

    QCOMPARE(filter, QStringLiteral("Data Files (*.HEX)"));
    QCOMPARE(listed, (QStringList{QStringLiteral("UPPER.HEX"), QStringLiteral("lower.hex")}));
    const QString chosen = dir.filePath(QStringLiteral("lower.hex"));
    QCOMPARE(w.txt_Filename->text(), chosen);
    QCOMPARE(w.windowTitle(), QStringLiteral("Hexvane - ") + chosen);
}

void WindowTest::openFileCancelledKeepsTypedPath()
{
    frmFlash w;
    w.show();
    w.txt_Filename->setText(QStringLiteral("/typed/by/hand.hex"));
    QTimer::singleShot(0, this, [&] {
        QTRY_VERIFY(w.CommonDialog1->isVisible());
        w.CommonDialog1->reject();
    });
    w.Cmd_Openfile->click();
    QCOMPARE(w.txt_Filename->text(), QStringLiteral("/typed/by/hand.hex"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Hexvane - /typed/by/hand.hex"));
}

void WindowTest::exitClosesPortAndWindow()
{
    AttachedDevice device(8);
    QVERIFY(device.started());
    frmFlash w;
    w.show();
    w.MSComm1.setPortOpen(true);
    w.BtnExit->click();
    QVERIFY(!w.MSComm1.PortOpen());
    QVERIFY(!w.isVisible());
}

QTEST_MAIN(WindowTest)
#include "tst_window.moc"
