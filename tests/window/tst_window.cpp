// The window as laid out and its own commands: Open File, Exit, keys.

#include "hexgen.h"
#include "windowsupport.h"
#include "virtualbootloader.h"
#include "window/frmflash.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTextBlock>
#include <QTextLayout>
#include <QtTest>

#include <cmath>

class WindowTest : public QObject
{
    Q_OBJECT

private slots:
    // A fresh TestConfigDir exists before the test body builds its window, so settings saved by
    // one test or data row do not reach the next. A test that needs saved settings must write them
    // before it constructs frmFlash.
    void init() { m_config = std::make_unique<TestConfigDir>(); }
    // Runs after a failed test too. By then the test's local window is already destroyed, so the
    // configuration outlives it.
    void cleanup() { m_config.reset(); }

    void layoutMatchesTheDesign();
    void tabOrderAndFocus();
    void captionsAndFixedFrame();
    void enterAndEscapePressNothing();
    void openFileSetsNameAndCaption();
    void openFileCancelledKeepsTypedPath();
    void exitClosesPortAndWindow();
    void everyCaptionFits_data();
    void everyCaptionFits();
    void openFileFromCommandLine();
    void droppingAFile_data();
    void droppingAFile();
    void droppingAFileDuringARun();
    void lineBoxShowsTheLineStart_data();
    void lineBoxShowsTheLineStart();

private:
    std::unique_ptr<TestConfigDir> m_config;
};

// Pins positions to the pixel. A twip is 1/1440 inch, so at 96 dpi a pixel is 15 twips: the
// 385-pixel path box was 5775 twips wide. Neighbouring buttons share one pixel column: Open File
// starts at 8 and is 65 wide, so its last column is 72, where Update begins.
void WindowTest::layoutMatchesTheDesign()
{
    frmFlash w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Twips / 15, at 96 dpi.
    QCOMPARE(w.size(), QSize(397, 137));
    // Pairs a control with its rectangle in the parent's coordinates, window frame not included.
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
    // Stops at the first mismatch. The message shows the two rectangles but not which control they
    // belong to.
    for (const Expected &e : expected)
        QCOMPARE(e.widget->geometry(), e.geometry);

    QCOMPARE(w.Cmd_Openfile->text(), QStringLiteral("Open File"));
    QCOMPARE(w.CMD_Flash_OK->text(), QStringLiteral("Update"));
    QCOMPARE(w.CMD_Flash_Cancel->text(), QStringLiteral("Cancel"));
    QCOMPARE(w.BtnExit->text(), QStringLiteral("Exit"));
    QCOMPARE(w.ProgressBar1->minimum(), 0);
    QCOMPARE(w.ProgressBar1->maximum(), 100);
    // Other tests call lineEdit() on these combos, which returns null unless the combo is
    // editable.
    QVERIFY(w.CmbCommSelect->isEditable());
    QVERIFY(w.CMBPortSpeed->isEditable());
    QCOMPARE(w.Text1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(w.Text1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(!w.windowIcon().isNull());
    // The icon must hold a real 32 x 32 image; a size obtained by scaling does not appear in
    // availableSizes().
    QVERIFY(w.windowIcon().availableSizes().contains(QSize(32, 32)));
}

void WindowTest::tabOrderAndFocus()
{
    frmFlash w;
    w.show();
    w.activateWindow(); // no window manager under a bare X server
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // The walk below starts from this box and ends on it again, so eight Tab presses must close
    // the full cycle.
    QCOMPARE(QApplication::focusWidget(), w.txt_Filename);
    const QList<QWidget *> order = {w.CMD_Flash_OK, w.CMD_Flash_Cancel, w.Cmd_Openfile,
                                    w.Text1,        w.CmbCommSelect,    w.CMBPortSpeed,
                                    w.BtnExit,      w.txt_Filename};
    for (QWidget *next : order) {
        // The key goes to whatever has the focus now, so one wrong stop shows up at once. Text1 is
        // a stop as well: it has to pass Tab on and not take it as typed text.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *focus = QApplication::focusWidget();
        // A combo's focus sits in its line edit.
        if (focus && focus->parentWidget() && qobject_cast<QComboBox *>(focus->parentWidget()))
            focus = focus->parentWidget();
        QCOMPARE(focus, next);
    }
    // The progress bar and the percentage label must take focus neither by Tab nor by a click.
    QCOMPARE(w.ProgressBar1->focusPolicy(), Qt::NoFocus);
    QCOMPARE(w.Label2->focusPolicy(), Qt::NoFocus);
}

void WindowTest::captionsAndFixedFrame()
{
    frmFlash w;
    QCOMPARE(w.windowTitle(), QStringLiteral("Hexvane"));
    // These are the flags the window asks for, so they can be read without showing it.
    const Qt::WindowFlags flags = w.windowFlags();
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    // Equal minimum and maximum sizes are what stop the user from resizing the window.
    QCOMPARE(w.minimumSize(), w.maximumSize());
}

// In a plain QDialog, Enter clicks the default button and Escape closes the window. Here neither
// key may do anything, whether the focus is in the path box or in the speed combo's edit field.
void WindowTest::enterAndEscapePressNothing()
{
    frmFlash w;
    w.show();
    w.activateWindow(); // no window manager under a bare X server
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // The spies must exist before the keys are sent, as they count only signals emitted after
    // their construction.
    QSignalSpy update(w.CMD_Flash_OK, &QPushButton::clicked);
    QSignalSpy cancel(w.CMD_Flash_Cancel, &QPushButton::clicked);
    QSignalSpy speed(w.CMBPortSpeed, &QComboBox::activated);
    // With a path filled in, a wrongly triggered Update has a name to work on, and the recorder
    // below would catch a message about it.
    w.txt_Filename->setText(QStringLiteral("/nonexistent.hex"));
    MessageRecorder recorder;
    for (QWidget *target : {static_cast<QWidget *>(w.txt_Filename),
                            static_cast<QWidget *>(w.CMBPortSpeed->lineEdit())}) {
        // Key_Return is the main key and Key_Enter the one on the keypad; Qt reports them
        // separately, so both are tried.
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Return);
        QTest::keyClick(target, Qt::Key_Enter);
        QTest::keyClick(target, Qt::Key_Escape);
    }
    // Typed text that names a listed speed is still not a choice.
    w.CMBPortSpeed->lineEdit()->setText(QStringLiteral("9600bps"));
    // An editable QComboBox can match typed text to a list item on Return and emit activated, as
    // if the user had picked it. That must not happen here, nor may the speed be saved, which the
    // empty PortSpeed setting below confirms.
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
    // The content is a lone Intel HEX end record: no data bytes, address 0000, type 01, checksum
    // FF. The two names differ in case so that the "*.HEX" filter has to match both, even on a
    // case-sensitive file system.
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
        // The object names "listView" and "fileNameEdit" belong to Qt's own file dialog, not to a
        // native one. Without the view the list stays empty, and the wait for two names times out.
        QStringList names;
        auto *view = dialog->findChild<QAbstractItemView *>(QStringLiteral("listView"));
        if (!view)
            return names;
        QAbstractItemModel *model = view->model();
        // Rows are counted under the view's root index, which is the folder on display, not under
        // the model's top level.
        for (int r = 0; r < model->rowCount(view->rootIndex()); ++r) {
            const QModelIndex i = model->index(r, 0, view->rootIndex());
            if (model->flags(i) & Qt::ItemIsEnabled)
                names << model->data(i).toString();
        }
        // The sort is case-sensitive, so capitals come first: UPPER.HEX before lower.hex, as the
        // comparison at the end expects.
        names.sort();
        return names;
    };
    // Queued before the click because the click does not return until the dialog closes; the
    // lambda then runs inside the dialog's event loop. Its captured locals are still alive at that
    // point.
    QTimer::singleShot(0, this, [&] {
        QTRY_VERIFY(dialog->isVisible());
        filter = dialog->selectedNameFilter();
        // Given time to read the folder, the list settles on both hex files.
        QTRY_COMPARE(shown().size(), 2);
        listed = shown();
        // As a user would: type the name, press Enter.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        // On failure this leaves the lambda only. The dialog is then still open, and the timer
        // below has to end it.
        QVERIFY(name);
        name->clear();
        QTest::keyClicks(name, QStringLiteral("lower.hex"));
        QTest::keyClick(name, Qt::Key_Return);
    });
    // Whatever happened above, the dialog must not stay open.
    QTimer::singleShot(10000, dialog, &QDialog::reject);
    // Blocks until Enter or the ten-second timer closes the dialog. The filter and listed values
    // are filled in by then, or left empty if the lambda failed early.
    w.Cmd_Openfile->click();

    QCOMPARE(filter, QStringLiteral("Data Files (*.HEX)"));
    QCOMPARE(listed, (QStringList{QStringLiteral("UPPER.HEX"), QStringLiteral("lower.hex")}));
    // Only the bare name was typed, so the dialog must have resolved it against its directory to
    // give this full path.
    const QString chosen = dir.filePath(QStringLiteral("lower.hex"));
    QCOMPARE(w.txt_Filename->text(), chosen);
    QCOMPARE(w.windowTitle(), QStringLiteral("Hexvane - ") + chosen);
}

void WindowTest::openFileCancelledKeepsTypedPath()
{
    frmFlash w;
    w.show();
    w.txt_Filename->setText(QStringLiteral("/typed/by/hand.hex"));
    // Same pattern as above: the rejection is queued first, because the click blocks while the
    // dialog is open.
    QTimer::singleShot(0, this, [&] {
        QTRY_VERIFY(w.CommonDialog1->isVisible());
        w.CommonDialog1->reject();
    });
    w.Cmd_Openfile->click();
    QCOMPARE(w.txt_Filename->text(), QStringLiteral("/typed/by/hand.hex"));
    // Setting the text of the path box does not change the caption by itself, as the refused drops
    // in droppingAFile show. So the caption here is set by Open File, even when it is cancelled.
    QCOMPARE(w.windowTitle(), QStringLiteral("Hexvane - /typed/by/hand.hex"));
}

void WindowTest::exitClosesPortAndWindow()
{
    // Port 8 matches COM8, which a window without saved settings selects. The device is declared
    // before the window and so outlives it.
    AttachedDevice device(8);
    QVERIFY(device.started());
    frmFlash w;
    w.show();
    w.MSComm1.setPortOpen(true);
    w.BtnExit->click();
    QVERIFY(!w.MSComm1.PortOpen());
    QVERIFY(!w.isVisible());
}

void WindowTest::everyCaptionFits_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text");
    // The text stays empty for buttons, because the test reads the caption from the button itself.
    // Combos and the label get theirs from the row, as their content changes at run time. That
    // makes 4 + 8 + 9 + 1 = 22 rows.
    for (const char *button : {"Cmd_Openfile", "CMD_Flash_OK", "CMD_Flash_Cancel", "BtnExit"})
        QTest::newRow(button) << button << QString();
    for (int n = 1; n <= 8; ++n)
        QTest::addRow("CmbCommSelect COM%d", n)
            << "CmbCommSelect" << QStringLiteral("COM%1").arg(n);
    for (const char *label : {"600bps", "1200bps", "2400bps", "4800bps", "9600bps", "19200bps",
                              "38400bps", "57600bps", "115200bps"})
        QTest::addRow("CMBPortSpeed %s", label) << "CMBPortSpeed" << label;
    QTest::newRow("Label2") << "Label2"
                            << "100% Done";
}

// At the layout's own sizes, at every scale (the suite runs again with
// QT_SCALE_FACTOR set), as measured by each control's font and style.
void WindowTest::everyCaptionFits()
{
    QFETCH(QString, control);
    QFETCH(QString, text);
    frmFlash w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const double scale = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                             ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                             : 1.0;
    // Makes sure the requested scale is really in effect; otherwise a scaled run would just repeat
    // the measurements at 1.0.
    QCOMPARE(w.devicePixelRatioF(), scale);
    const QHash<QString, QWidget *> controls = {
        {QStringLiteral("Cmd_Openfile"), w.Cmd_Openfile},
        {QStringLiteral("CMD_Flash_OK"), w.CMD_Flash_OK},
        {QStringLiteral("CMD_Flash_Cancel"), w.CMD_Flash_Cancel},
        {QStringLiteral("BtnExit"), w.BtnExit},
        {QStringLiteral("CmbCommSelect"), w.CmbCommSelect},
        {QStringLiteral("CMBPortSpeed"), w.CMBPortSpeed},
        {QStringLiteral("Label2"), w.Label2},
    };
    // A control name missing from the table yields a null pointer, which the next line reports.
    QWidget *widget = controls.value(control);
    QVERIFY(widget);

    // The three branches fill these in: the space the style leaves for text, the font used, and
    // the width the text takes, rounded up to whole pixels.
    QRect room;
    QFont font;
    int needed = 0;
    if (auto *button = qobject_cast<QPushButton *>(widget)) {
        text = button->text();
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = text;
        // Some styles reserve a margin for the default-button frame, which shrinks the contents,
        // so the option must say whether the button is an auto-default one.
        option.features = button->autoDefault() ? QStyleOptionButton::AutoDefaultButton
                                                : QStyleOptionButton::None;
        room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        font = button->font();
        needed = int(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
    } else if (auto *combo = qobject_cast<QComboBox *>(widget)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = true;
        option.frame = combo->hasFrame();
        option.subControls = QStyle::SC_All;
        const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                           QStyle::SC_ComboBoxEditField, combo);
        // The text is the line edit's, laid over the edit field; it scrolls
        // (cutting off the start or the end) unless text, the cursor after
        // it and the bearings fit inside its 2-pixel side margins.
        QCOMPARE(combo->lineEdit()->geometry(), field);
        // Takes the two margins off: a field 40 pixels wide leaves 36 for the text.
        room = field.adjusted(2, 0, -2, 0);
        font = combo->lineEdit()->font();
        const QFontMetricsF metrics(font);
        // One pixel is for the cursor. A negative bearing means a glyph may stick out past its
        // advance: a minimum of -1 adds one pixel, while zero or a positive value adds nothing.
        needed = int(std::ceil(metrics.horizontalAdvance(text))) + 1 +
                 qMax(0, -QFontMetrics(font).minLeftBearing()) +
                 qMax(0, -QFontMetrics(font).minRightBearing());
        // Confirms that the line edit takes the text whole, so that what was measured is what it
        // shows.
        combo->setEditText(text);
        QCOMPARE(combo->lineEdit()->text(), text);
    } else {
        room = widget->contentsRect();
        font = widget->font();
        needed = int(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
    }
    // The three strings go in with one call; the later calls then fill the lowest marker still
    // left, so their order must follow %4 to %9.
    const QString what = QStringLiteral("%1 \"%2\" in %3: needs %4 x %5 of %6 x %7 (%8 %9pt)")
                             .arg(control, text, widget->style()->name())
                             .arg(needed)
                             .arg(QFontMetrics(font).height())
                             .arg(room.width())
                             .arg(room.height())
                             .arg(QFontInfo(font).family())
                             .arg(font.pointSizeF());
    // An exact fit passes: 40 needed of 40 is enough, 41 is not.
    QVERIFY2(needed <= room.width(), qPrintable(what));
    QVERIFY2(QFontMetrics(font).height() <= room.height(), qPrintable(what));
}

void WindowTest::openFileFromCommandLine()
{
    frmFlash w;
    const QString path = QStringLiteral("/some/where/firmware.hex");
    // The path is not created first: handing over a name sets the box and caption without needing
    // the file.
    w.OpenFileFromCommandLine(path);
    QCOMPARE(w.txt_Filename->text(), path);
    QCOMPARE(w.windowTitle(), QStringLiteral("Hexvane - ") + path);
    // Nothing else of start-up changes.
    QVERIFY(!w.MSComm1.PortOpen());
    // COM8 and 600bps are what the window selects when nothing has been saved.
    QCOMPARE(w.CmbCommSelect->currentText(), QStringLiteral("COM8"));
    QCOMPARE(w.CMBPortSpeed->currentText(), QStringLiteral("600bps"));
}

namespace {

// Drags mime onto target and drops it there, as a file manager would;
// returns whether the drag was taken, and the drop's action.
std::pair<bool, Qt::DropAction> dragAndDrop(QWidget *target, const QMimeData &mime,
                                            Qt::DropActions offered)
{
    // The position is in the target's own coordinates, as a widget expects for events sent to it.
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, offered, &mime, Qt::LeftButton, Qt::NoModifier);
    // Qt offers an enter event that a widget does not take to its parents, and remembers who
    // accepted it. The move and drop events then go to that widget, so the enter event must come
    // first.
    QCoreApplication::sendEvent(target, &enter);
    // A refused drag ends here, as a real one would: no drop follows, and the action is reported
    // as ignored.
    if (!enter.isAccepted())
        return {false, Qt::IgnoreAction};
    QDragMoveEvent move(at, offered, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
    QDropEvent drop(QPointF(at), offered, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    // The action is read after delivery, because the receiver may have changed it from the one
    // proposed.
    return {drop.isAccepted(), drop.dropAction()};
}

} // namespace

void WindowTest::droppingAFile_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("taken");
    // Five kinds of drag onto four targets give 20 rows, and only a single local file offered for
    // copying is taken. The targets include text boxes, which have drop handling of their own.
    for (const char *target : {"window", "txt_Filename", "Text1", "CMBPortSpeed"}) {
        QTest::addRow("one file onto %s", target) << target << "one file" << true;
        QTest::addRow("two files onto %s", target) << target << "two files" << false;
        QTest::addRow("a web address onto %s", target) << target << "web address" << false;
        QTest::addRow("a folder onto %s", target) << target << "folder" << false;
        QTest::addRow("a file only to move onto %s", target) << target << "move only" << false;
    }
}

void WindowTest::droppingAFile()
{
    QFETCH(QString, target);
    QFETCH(QString, what);
    QFETCH(bool, taken);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("dropped.hex"));
    QVERIFY(WriteFile(file, ":00000001FF\r\n"));
    frmFlash w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // A known path to start from, so that a refused drop can be seen to leave it alone.
    w.txt_Filename->setText(QStringLiteral("/typed.hex"));
    // Drops on a QPlainTextEdit arrive at its viewport, and those on an editable combo at its line
    // edit, so these are the widgets the events must go to.
    const QHash<QString, QWidget *> targets = {
        {QStringLiteral("window"), &w},
        {QStringLiteral("txt_Filename"), w.txt_Filename},
        {QStringLiteral("Text1"), w.Text1->viewport()},
        {QStringLiteral("CMBPortSpeed"), w.CMBPortSpeed->lineEdit()},
    };
    QWidget *onto = targets.value(target);
    QMimeData mime;
    Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    if (what == QLatin1String("two files"))
        mime.setUrls({QUrl::fromLocalFile(file), QUrl::fromLocalFile(dir.filePath("b.hex"))});
    else if (what == QLatin1String("web address"))
        mime.setUrls({QUrl(QStringLiteral("https://quellbrook.example/fw.hex"))});
    else if (what == QLatin1String("folder"))
        mime.setUrls({QUrl::fromLocalFile(dir.path())});
    else
        mime.setUrls({QUrl::fromLocalFile(file)});
    // Carries the same single file as the accepted case; only the offered action differs, so the
    // refusal rests on that alone.
    if (what == QLatin1String("move only"))
        offered = Qt::MoveAction;
    // File managers also offer the names as text, which the text boxes
    // would paste.
    mime.setText(QUrl::fromLocalFile(file).toString());

    const auto [accepted, action] = dragAndDrop(onto, mime, offered);

    QCOMPARE(accepted, taken);
    QCOMPARE(w.txt_Filename->text(), taken ? file : QStringLiteral("/typed.hex"));
    QCOMPARE(w.windowTitle(),
             taken ? QStringLiteral("Hexvane - ") + file : QStringLiteral("Hexvane"));
    // Taken as a copy: the file manager must not delete a file it moved.
    if (taken)
        QCOMPARE(action, Qt::CopyAction);
    // Neither box may have pasted the text that came along with the files.
    QCOMPARE(w.Text1->toPlainText(), QString());
    QCOMPARE(w.CMBPortSpeed->currentText(), QStringLiteral("600bps"));
}

// While a run is under way, neither a drop nor a command-line path may replace the file name. The
// attempt is made from inside the run, and the run must still finish normally.
void WindowTest::droppingAFileDuringARun()
{
    vboot::Options options;
    options.writeTimeMs = 20;
    AttachedDevice device(options, 1);
    QVERIFY(device.started());
    // Saved before the window is built, and matching the port the device is attached to. The speed
    // string reads as 115200 baud, no parity, 8 data bits, 1 stop bit.
    TestConfigDir::save(QStringLiteral("Com_Port"), QStringLiteral("1"));
    TestConfigDir::save(QStringLiteral("PortSpeed"), QStringLiteral("115200,n,8,1"));
    QTemporaryDir dir;
    const QString sent = dir.filePath(QStringLiteral("sent.hex"));
    const QString other = dir.filePath(QStringLiteral("other.hex"));
    QVERIFY(WriteFile(sent, QByteArray::fromStdString(hexgen::makeIntelHex(
                                hexgen::patternData(256), 0, 16, hexgen::LineEnd::CrLf, true))));
    QVERIFY(WriteFile(other, ":00000001FF\r\n"));
    frmFlash w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.txt_Filename->setText(sent);
    MessageRecorder recorder;
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(other)});
    // Set at the end of the callback, so it stays false if the callback never ran or if one of its
    // checks returned early.
    bool tried = false;
    // Armed before Update is clicked, because the click returns only after the run. The condition
    // waits until the device has counted three lines, so the attempts fall in the middle of the
    // transfer.
    WhenTrue([&] { return device->lineCount() >= 3; },
             [&] {
                 QVERIFY(w.Flashing());
                 for (QWidget *onto :
                      {static_cast<QWidget *>(&w), static_cast<QWidget *>(w.txt_Filename)})
                     QCOMPARE(dragAndDrop(onto, mime, Qt::CopyAction).first, false);
                 // This route bypasses drag and drop, so it needs its own refusal during a run.
                 w.OpenFileFromCommandLine(other);
                 QCOMPARE(w.txt_Filename->text(), sent);
                 tried = true;
             });
    w.CMD_Flash_OK->click();

    QVERIFY(tried);
    // Comparing the whole list also shows that the refused attempts raised no message of their
    // own.
    QCOMPARE(recorder.prompts(), QStringList{QStringLiteral("Flash Complete.")});
    QCOMPARE(w.txt_Filename->text(), sent);
    // The caption names the sent file although the path was only set as text, so the run itself
    // put it there.
    QCOMPARE(w.windowTitle(), QStringLiteral("Hexvane - ") + sent);
    // Once the run is over, a drop is taken again.
    QCOMPARE(dragAndDrop(&w, mime, Qt::CopyAction).first, true);
    QCOMPARE(w.txt_Filename->text(), other);
}

// Supplies main() with a QApplication and runs the slots. The moc output is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(WindowTest)
#include "tst_window.moc"

void WindowTest::lineBoxShowsTheLineStart_data()
{
    QTest::addColumn<QString>("line");
    const std::string hex =
        hexgen::makeIntelHex(hexgen::patternData(64), 0, 32, hexgen::LineEnd::CrLf, true);
    const QString record32 = QString::fromStdString(hex.substr(0, hex.find('\r')));
    QCOMPARE(record32.size(), 75);
    QTest::newRow("32-byte record") << record32;
    QTest::newRow("16-byte record")
        << QStringLiteral(":10010000214601360121470136007EFE09D2190140");
    QTest::newRow("colon, then more than fits") << QStringLiteral(":") + QString(120, u'7');
    QTest::newRow("words") << QStringLiteral(
        "not a record: words that do not fit in the box, with spaces between them all the way");
    QTest::newRow("one long word after a space") << QStringLiteral("x ") + QString(120, u'F');
}

void WindowTest::lineBoxShowsTheLineStart()
{
    QFETCH(QString, line);
    frmFlash w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.Text1->setPlainText(line);
    QCoreApplication::processEvents();

    // The one row the box has room for is its first, and it holds the
    // line's start: the whole line, or as much of it as fits.
    const QRect start = w.Text1->cursorRect(QTextCursor(w.Text1->document()));
    QVERIFY(w.Text1->viewport()->rect().contains(start));
    const QTextLayout *layout = w.Text1->document()->firstBlock().layout();
    QVERIFY(layout && layout->lineCount() > 0);
    const QTextLine row = layout->lineAt(0);
    QCOMPARE(row.textStart(), 0);
    const int shown = row.textLength();
    if (shown < line.size()) {
        const QFontMetricsF metrics(w.Text1->font());
        QVERIFY2(metrics.horizontalAdvance(line.left(shown + 1)) > row.width(),
                 qPrintable(QStringLiteral("the row ends after %1 of %2 characters, %3 of %4 px")
                                .arg(shown)
                                .arg(line.size())
                                .arg(row.naturalTextWidth())
                                .arg(row.width())));
    }
    QVERIFY(row.y() + row.height() <= w.Text1->viewport()->height());
}
