// What a screen reader is told of the window, through Qt's own accessibility
// interface: each control's role, name and value before and during a run, the
// message boxes that end a run, and the progress as it moves.

#include "hexgen.h"
#include "virtualbootloader.h"
#include "window/frmflash.h"
#include "windowsupport.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <algorithm>

namespace {

QByteArray hexFile(size_t bytes)
{
    return QByteArray::fromStdString(hexgen::makeIntelHex(hexgen::patternData(bytes, 5)));
}

// A file the check refuses: a merge marker as its second line.
QByteArray fileWithProblem()
{
    const QList<QByteArray> records = hexFile(64).split('\n');
    QByteArray file = records[0] + '\n' + "<<<<<<< HEAD\r\n";
    for (qsizetype i = 1; i < records.size() - 1; ++i)
        file += records[i] + '\n';
    return file;
}

// One control as the accessibility interface tells it at one moment.
struct Told
{
    bool found = false;
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
    QString value;
    QAccessible::State state;
    QVariant current, minimum, maximum; // its value interface, if it has one
    bool treeConsistent = true;         // each child's parent and index lead back here
};

Told tell(QWidget *widget)
{
    Told t;
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    if (!iface || iface->object() != widget)
        return t;
    t.found = true;
    t.role = iface->role();
    t.name = iface->text(QAccessible::Name);
    t.value = iface->text(QAccessible::Value);
    t.state = iface->state();
    if (QAccessibleValueInterface *value = iface->valueInterface()) {
        t.current = value->currentValue();
        t.minimum = value->minimumValue();
        t.maximum = value->maximumValue();
    }
    for (int i = 0; i < iface->childCount(); ++i) {
        QAccessibleInterface *child = iface->child(i);
        if (!child || !child->parent() || child->parent()->object() != widget ||
            iface->indexOfChild(child) != i)
            t.treeConsistent = false;
    }
    return t;
}

QWidget *controlNamed(frmFlash &w, const QString &name)
{
    const std::pair<const char *, QWidget *> controls[] = {
        {"txt_Filename", w.txt_Filename},
        {"Cmd_Openfile", w.Cmd_Openfile},
        {"CMD_Flash_OK", w.CMD_Flash_OK},
        {"CMD_Flash_Cancel", w.CMD_Flash_Cancel},
        {"BtnExit", w.BtnExit},
        {"CmbCommSelect", w.CmbCommSelect},
        {"CMBPortSpeed", w.CMBPortSpeed},
        {"ProgressBar1", w.ProgressBar1},
        {"Label2", w.Label2},
        {"Text1", w.Text1},
    };
    for (const auto &[key, widget] : controls)
        if (name == QLatin1String(key))
            return widget;
    return nullptr;
}

// The events a screen reader would be sent, as they come.
struct Announced
{
    QAccessible::Event type;
    QObject *object;
    QString text;   // an alert's message box text, a name change's new name
    QVariant value; // a value change's value
};
std::vector<Announced> g_announced;

void recordAnnouncement(QAccessibleEvent *event)
{
    Announced a{event->type(), event->object(), {}, {}};
    if (event->type() == QAccessible::Alert) {
        if (auto *box = qobject_cast<QMessageBox *>(event->object()))
            a.text = box->text();
    } else if (event->type() == QAccessible::NameChanged) {
        if (QAccessibleInterface *iface = event->accessibleInterface())
            a.text = iface->text(QAccessible::Name);
    } else if (event->type() == QAccessible::ValueChanged) {
        a.value = static_cast<QAccessibleValueChangeEvent *>(event)->value();
    } else {
        return;
    }
    g_announced.push_back(a);
}

// A message box as the user meets it.
struct BoxSeen
{
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QMessageBox::StandardButton> buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QMessageBox::StandardButton focused = QMessageBox::NoButton; // what Return presses
    QAccessible::Role role = QAccessible::NoRole;
    QString accessibleName, accessibleValue;
};

// Answers every message box by Return, as a keyboard user would, once it has
// the keyboard; a box left unanswered would hold the test up.
class BoxAnswerer
{
public:
    BoxAnswerer()
    {
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { answer(); });
        m_timer.start();
    }
    std::vector<BoxSeen> boxes;

private:
    void answer()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isActiveWindow() || !box->focusWidget())
            return;
        BoxSeen seen;
        seen.text = box->text();
        seen.title = box->windowTitle();
        seen.icon = box->icon();
        for (QAbstractButton *b : box->buttons())
            seen.buttons << box->standardButton(b);
        std::sort(seen.buttons.begin(), seen.buttons.end());
        seen.defaultButton = box->standardButton(box->defaultButton());
        seen.focused = box->standardButton(qobject_cast<QAbstractButton *>(box->focusWidget()));
        if (QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(box)) {
            seen.role = iface->role();
            seen.accessibleName = iface->text(QAccessible::Name);
            seen.accessibleValue = iface->text(QAccessible::Value);
        }
        boxes.push_back(seen);
        QTest::keyClick(box->focusWidget(), Qt::Key_Return);
    }
    QTimer m_timer;
};

const QString kComplete = QStringLiteral("Flash Complete.");
const QString kTimeout =
    QStringLiteral("Timeout!, Writing PIC  Please check the cable and try again");

} // namespace

class AccessibilityTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void controlsBeforeAndDuringRun_data();
    void controlsBeforeAndDuringRun();
    void endings_data();
    void endings();
    void endingsAreAnnounced_data() { endings_data(); }
    void endingsAreAnnounced();
    void progressAnnouncedOncePerWholePercent();

private:
    // Starts a run of file into a device with options, and returns once the
    // run is over and the message box that ended it (if any) answered.
    void runAnsweringBoxes(const QByteArray &file, const vboot::Options &options,
                           BoxAnswerer &boxes, bool wholeFile = false,
                           QByteArray *received = nullptr, bool *portOpenAfter = nullptr);
    bool needsAnnouncements();

    WindowRunFixture m_run;
};

void AccessibilityTest::initTestCase()
{
    // Where a bridge to the platform's screen readers is asked for, it must
    // come up, or the announcement checks would pass by skipping.
    if (qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"))
        QTRY_VERIFY_WITH_TIMEOUT(QAccessible::isActive(), 10000);
}

void AccessibilityTest::init()
{
    m_run.setUp();
    g_announced.clear();
}

void AccessibilityTest::cleanup()
{
    QAccessible::installUpdateHandler(nullptr);
    m_run.tearDown();
}

bool AccessibilityTest::needsAnnouncements()
{
    // Qt sends events only while a bridge is active: not offscreen.
    if (!QAccessible::isActive())
        return false;
    QAccessible::installUpdateHandler(recordAnnouncement);
    return true;
}

void AccessibilityTest::controlsBeforeAndDuringRun_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QAccessible::Role>("role");
    QTest::addColumn<QString>("nameBefore");
    QTest::addColumn<QString>("nameDuring");
    QTest::addColumn<QString>("valueBefore");
    QTest::addColumn<QString>("valueDuring");
    // What stops the control from applying to the run: "disabled",
    // "readOnly", or nothing (both states as before the run).
    QTest::addColumn<QString>("lockedDuring");

    // $path is the file, $line2 the line on its way, $percent the progress
    // after the first ACK.
    const auto row = [](const char *control, QAccessible::Role role, const char *nameBefore,
                        const char *nameDuring, const char *valueBefore, const char *valueDuring,
                        const char *lockedDuring) {
        QTest::newRow(control) << QString::fromLatin1(control) << role
                               << QString::fromLatin1(nameBefore) << QString::fromLatin1(nameDuring)
                               << QString::fromLatin1(valueBefore)
                               << QString::fromLatin1(valueDuring)
                               << QString::fromLatin1(lockedDuring);
    };
    row("txt_Filename", QAccessible::EditableText, "Hex file", "Hex file", "$path", "$path",
        "readOnly");
    row("Cmd_Openfile", QAccessible::Button, "Open File", "Open File", "", "", "disabled");
    row("CMD_Flash_OK", QAccessible::Button, "Update", "Update", "", "", "disabled");
    row("CMD_Flash_Cancel", QAccessible::Button, "Cancel", "Cancel", "", "", "");
    row("BtnExit", QAccessible::Button, "Exit", "Exit", "", "", "");
    row("CmbCommSelect", QAccessible::ComboBox, "Serial port", "Serial port", "COM1", "COM1",
        "disabled");
    row("CMBPortSpeed", QAccessible::ComboBox, "Line speed", "Line speed", "115200bps", "115200bps",
        "disabled");
    row("ProgressBar1", QAccessible::ProgressBar, "Progress", "Progress", "0", "$percent", "");
    // Its own text is its name: nothing before a run.
    row("Label2", QAccessible::StaticText, "", "$percent% Done", "", "", "");
    row("Text1", QAccessible::EditableText, "Line being sent", "Line being sent", "", "$line2", "");
}

void AccessibilityTest::controlsBeforeAndDuringRun()
{
    QFETCH(QString, control);
    QFETCH(QAccessible::Role, role);
    QFETCH(QString, nameBefore);
    QFETCH(QString, nameDuring);
    QFETCH(QString, valueBefore);
    QFETCH(QString, valueDuring);
    QFETCH(QString, lockedDuring);

    // Two data records and the end record; the second record is never
    // answered, so the window holds still after the first ACK.
    const QByteArray file = hexFile(32);
    const QList<QByteArray> lines = file.split('\n');
    const QByteArray line2 = lines[1].chopped(1); // without its CR
    const qint64 sentAfterAck = lines[0].size() + 1;
    const QString percent = QString::number(sentAfterAck * 100 / file.size());
    vboot::Options options;
    options.silentFromLine = 2;
    AttachedDevice device(options);
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    const QString path = m_run.writeHex(file);
    w->txt_Filename->setText(path);
    QWidget *widget = controlNamed(*w, control);
    QVERIFY(widget);

    const auto expand = [&](QString text) {
        return text.replace(QLatin1String("$path"), path)
            .replace(QLatin1String("$line2"), QString::fromLatin1(line2))
            .replace(QLatin1String("$percent"), percent);
    };

    const Told before = tell(widget);
    QVERIFY(before.found);
    QCOMPARE(before.role, role);
    QCOMPARE(before.name, expand(nameBefore));
    QCOMPARE(before.value, expand(valueBefore));
    QVERIFY(before.treeConsistent);

    Told during;
    bool caught = false;
    WhenTrue(
        [&] {
            return w->Flashing() && w->ProgressBar1->value() > 0 &&
                   w->Text1->toPlainText() == QString::fromLatin1(line2);
        },
        [&] {
            during = tell(widget);
            caught = true;
            w->BtnExit->click(); // stops the run at once
        });
    MessageRecorder recorder;
    w->CMD_Flash_OK->click();
    QTRY_VERIFY(caught);
    QTRY_VERIFY(!w->Flashing());
    QVERIFY(recorder.messages.empty());

    QVERIFY(during.found);
    QCOMPARE(during.role, role);
    QCOMPARE(during.name, expand(nameDuring));
    QCOMPARE(during.value, expand(valueDuring));
    if (lockedDuring == QLatin1String("disabled")) {
        QVERIFY(!before.state.disabled && during.state.disabled);
    } else if (lockedDuring == QLatin1String("readOnly")) {
        QVERIFY(!before.state.readOnly && during.state.readOnly);
    } else {
        QCOMPARE(bool(during.state.disabled), bool(before.state.disabled));
        QCOMPARE(bool(during.state.readOnly), bool(before.state.readOnly));
        QVERIFY(!during.state.disabled);
    }
    QVERIFY(during.treeConsistent);
    if (role == QAccessible::ProgressBar) {
        QCOMPARE(before.current, QVariant(0));
        QCOMPARE(during.current, QVariant(percent.toInt()));
        QCOMPARE(during.minimum, QVariant(0));
        QCOMPARE(during.maximum, QVariant(100));
    }
}

void AccessibilityTest::endings_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<long>("silentFromLine");
    QTest::addColumn<QString>("text"); // $path is the file
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QList<QMessageBox::StandardButton>>("buttons");
    QTest::addColumn<int>("returnPresses"); // the focused button, and the default of two
    QTest::addColumn<bool>("fileSent");     // once the box is answered by Return

    const QList<QMessageBox::StandardButton> ok{QMessageBox::Ok};
    const QList<QMessageBox::StandardButton> yesNo{QMessageBox::Yes, QMessageBox::No};
    QTest::newRow("complete") << hexFile(256) << 0L << kComplete << "Hexvane"
                              << int(QMessageBox::Information) << ok << int(QMessageBox::Ok)
                              << true;
    QTest::newRow("timeout") << hexFile(256) << 1L << kTimeout << "Timeout"
                             << int(QMessageBox::Critical) << ok << int(QMessageBox::Ok) << false;
    // The question names the file and the problem's line, and Return answers
    // No: nothing is sent.
    QTest::newRow("file with a problem")
        << fileWithProblem() << 0L << "The file \"$path\" is not a valid hex file: line 2"
        << "Hexvane" << int(QMessageBox::Warning) << yesNo << int(QMessageBox::No) << false;
}

void AccessibilityTest::runAnsweringBoxes(const QByteArray &file, const vboot::Options &options,
                                          BoxAnswerer &boxes, bool wholeFile, QByteArray *received,
                                          bool *portOpenAfter)
{
    AttachedDevice device(options);
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    w->txt_Filename->setText(m_run.writeHex(file));
    w->CMD_Flash_OK->click();
    QTRY_VERIFY(!boxes.boxes.empty());
    QTRY_VERIFY(!w->Flashing());
    // Completion comes once the last line is on its way, not yet received.
    if (wholeFile)
        QVERIFY(device->waitForLines(size_t(file.count('\n')), 5000));
    if (received)
        *received = QByteArray::fromStdString(device->received());
    if (portOpenAfter)
        *portOpenAfter = w->MSComm1.PortOpen();
}

void AccessibilityTest::endings()
{
    QFETCH(QByteArray, file);
    QFETCH(long, silentFromLine);
    QFETCH(QString, text);
    QFETCH(QString, title);
    QFETCH(int, icon);
    QFETCH(QList<QMessageBox::StandardButton>, buttons);
    QFETCH(int, returnPresses);
    QFETCH(bool, fileSent);

    vboot::Options options;
    options.silentFromLine = silentFromLine;
    BoxAnswerer boxes;
    QByteArray received;
    bool portOpen = false;
    runAnsweringBoxes(file, options, boxes, fileSent, &received, &portOpen);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(boxes.boxes.size(), size_t(1)); // the one ending, or the question and no run
    const BoxSeen &box = boxes.boxes.front();
    text.replace(QLatin1String("$path"), m_run.files->filePath(QStringLiteral("fw.hex")));

    QVERIFY2(box.text.startsWith(text), qPrintable(box.text));
    QCOMPARE(box.title, title);
    QCOMPARE(int(box.icon), icon);
    QCOMPARE(box.buttons, buttons);
    QCOMPARE(int(box.focused), returnPresses);
    if (buttons.size() > 1)
        QCOMPARE(int(box.defaultButton), returnPresses);
    // A screen reader meets an alert, named by its title, saying its text.
    QCOMPARE(box.role, QAccessible::AlertMessage);
    QCOMPARE(box.accessibleName, title);
    QCOMPARE(box.accessibleValue, box.text);

    if (fileSent) {
        QCOMPARE(received, ExpectedWire(file));
    } else if (returnPresses == QMessageBox::No) {
        QCOMPARE(received, QByteArray());
        QVERIFY(!portOpen);
    }
}

void AccessibilityTest::endingsAreAnnounced()
{
    QFETCH(QByteArray, file);
    QFETCH(long, silentFromLine);
    QFETCH(QString, text);
    if (!needsAnnouncements())
        QSKIP("no accessibility bridge is active (tst_accessibility_atspi runs this)");

    vboot::Options options;
    options.silentFromLine = silentFromLine;
    BoxAnswerer boxes;
    runAnsweringBoxes(file, options, boxes);
    if (QTest::currentTestFailed())
        return;

    // Each box is an alert, told with its text.
    QStringList alerts, shown;
    for (const Announced &a : g_announced)
        if (a.type == QAccessible::Alert)
            alerts << a.text;
    for (const BoxSeen &box : boxes.boxes)
        shown << box.text;
    QVERIFY2(shown.constFirst().startsWith(text.section(QLatin1Char('$'), 0, 0)),
             qPrintable(shown.constFirst()));
    QCOMPARE(alerts, shown);
}

void AccessibilityTest::progressAnnouncedOncePerWholePercent()
{
    if (!needsAnnouncements())
        QSKIP("no accessibility bridge is active (tst_accessibility_atspi runs this)");
    // About ten lines to a percent: most ACKs leave the percent as it was.
    const QByteArray file = hexFile(16 * 1024);
    AttachedDevice device;
    QVERIFY(device.started());
    auto w = m_run.makeWindow();
    w->txt_Filename->setText(m_run.writeHex(file));
    MessageRecorder recorder;
    w->CMD_Flash_OK->click();
    QTRY_VERIFY(!w->Flashing());
    QCOMPARE(recorder.prompts(), QStringList{kComplete});

    // The bar's values climb, each told once, then the reset to 0; the
    // label's text changes with each, never told twice over.
    QList<int> bar;
    QStringList label;
    for (const Announced &a : g_announced) {
        if (a.type == QAccessible::ValueChanged && a.object == w->ProgressBar1)
            bar << a.value.toInt();
        if (a.type == QAccessible::NameChanged && a.object == w->Label2)
            label << a.text;
    }
    QVERIFY2(bar.size() >= 2 && bar.constLast() == 0, qPrintable(QDebug::toString(bar)));
    for (qsizetype i = 1; i + 1 < bar.size(); ++i)
        QVERIFY2(bar[i] > bar[i - 1] && bar[i] <= 100, qPrintable(QDebug::toString(bar)));
    QVERIFY(bar.constFirst() > 0);
    QVERIFY2(!label.isEmpty() && label.constLast().isEmpty(), qPrintable(label.join('|')));
    for (qsizetype i = 1; i < label.size(); ++i)
        QVERIFY2(label[i] != label[i - 1], qPrintable(label.join('|')));
}

QTEST_MAIN(AccessibilityTest)
#include "tst_accessibility.moc"
