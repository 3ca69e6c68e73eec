// The station window over a real station: virtual boards that appear, pass,
// fail and are on their way; each tile's state as it is drawn and as a
// screen reader reads it through the accessibility tree; the keys; the
// question when a shift starts with another file; screenshots at 1920x1080.

#include "ledger/ledger.h"
#include "stationsupport.h"
#include "testsupport.h"
#include "window/stationwindow.h"
#include "windowsupport.h"

#include <QAccessible>
#include <QApplication>
#include <QScreen>
#include <QSignalSpy>

using namespace station;

namespace {

// What a screen reader finds: every tile under the window, by walking the
// accessibility tree from the window down, and the name each tile has.
QStringList readTiles(QWidget *window)
{
    // Filled in the order of the walk, a tile before whatever lies under it, so the tests can take
    // entry i as slot i as long as the window's children come in slot order.
    QStringList names;
    // A std::function, not auto, because the lambda calls itself; it captures by reference, so it
    // must not outlive this call.
    std::function<void(QAccessibleInterface *)> walk = [&](QAccessibleInterface *iface) {
        if (!iface)
            return;
        // An interface need not have an object behind it; the cast of a null object is null too,
        // so such nodes are passed over but their children are still walked.
        if (qobject_cast<StationTile *>(iface->object()))
            names << iface->text(QAccessible::Name);
        for (int i = 0; i < iface->childCount(); ++i)
            walk(iface->child(i));
    };
    walk(QAccessible::queryAccessibleInterface(window));
    return names;
}

// A station of slots, one per board, with its ledger and window.
struct Shift
{
    // Each is built from the ones above it: boards from the bench, the station from the ledger,
    // the window from the station. A test adds its boards, then calls open(), then plugs them in.
    Bench bench;
    TestConfigDir config;
    std::vector<std::unique_ptr<Board>> boards;
    std::unique_ptr<Ledger> ledger;
    std::unique_ptr<Station> station;
    std::unique_ptr<StationWindow> window;
    QString file;

    Shift()
    {
        qputenv("HEXVANE_DEVICE_LIST", "");
        // Set before open() builds the station, so that ports are looked up in the bench's own
        // directories and not the machine's.
        qputenv("HEXVANE_SERIAL_BY_ID", bench.byId.toLocal8Bit());
        qputenv("HEXVANE_SERIAL_BY_PATH", bench.byPath.toLocal8Bit());
        file = bench.writeHex(1024);
    }
    ~Shift()
    {
        // Taken down in the reverse of the order open() builds them, the window first, as it was
        // made from *station and that from *ledger. Done here and not left to the members' own
        // destruction, because that comes after this body, when the variables below are already
        // unset.
        window.reset();
        station.reset();
        ledger.reset();
        boards.clear();
        qunsetenv("HEXVANE_SERIAL_BY_ID");
        qunsetenv("HEXVANE_SERIAL_BY_PATH");
    }
    // Call it before open(), which collects the ports once. Names count from one, padded to two
    // digits: the first board is VB01, the tenth VB10. The reference stays good while more boards
    // are added, since a growing vector moves the unique_ptrs and not the boards they own.
    Board &add(const vboot::Options &options = {})
    {
        boards.push_back(std::make_unique<Board>(
            bench, QStringLiteral("VB%1").arg(boards.size() + 1, 2, 10, QLatin1Char('0')),
            options));
        return *boards.back();
    }
    // Returns false at the first step that fails; what was built by then stays in the members for
    // the destructor. The window is made after prepare() and before start(), so it is already
    // there when the station begins to work.
    bool open(QString *why, const QString &name = QStringLiteral("line-3"))
    {
        ledger = Ledger::OpenForStation(bench.ledger(), false, why);
        if (!ledger)
            return false;
        StationOptions o;
        o.file = file;
        o.station = name;
        o.settings = EightNOne(115200);
        // One port per board in the order they were added, which is why boards[i], slot i and
        // tile(i) mean the same place throughout the tests.
        for (const auto &b : boards)
            o.ports << b->selector();
        station = std::make_unique<Station>(o, *ledger, nullptr);
        if (station->prepare(why) != 0)
            return false;
        window = std::make_unique<StationWindow>(*station);
        station->start();
        return true;
    }
    // The lowest tile whose state begins with the text, or -1. A prefix, because a state on its
    // way carries its percentage: "FLASHING" finds "FLASHING 12%". Test for >= 0 before handing
    // the result to tile().
    int tileWith(const QString &state) const
    {
        for (int i = 0; i < window->tileCount(); ++i) {
            if (window->tile(i)->stateText().startsWith(state))
                return i;
        }
        return -1;
    }
};

vboot::Options silentFrom(long line)
{
    vboot::Options o;
    o.silentFromLine = line;
    return o;
}

// The larger the time, the longer a board stays in FLASHING; the tests choose it so that the state
// lasts while they look at it.
vboot::Options slow(int ms)
{
    vboot::Options o;
    o.writeTimeMs = ms;
    return o;
}

// The environment wins over the directory compiled in; a variable set to nothing counts as not
// set.
QString screenshotDir()
{
    const QString dir = qEnvironmentVariable("HEXVANE_SCREENSHOT_DIR");
    return dir.isEmpty() ? QStringLiteral(SCREENSHOT_DIR) : dir;
}

} // namespace

class StationWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void tilesTellEveryState();
    // Qt Test pairs the slots by name: screenshots_data() runs first and fills the table, then
    // screenshots() runs once for each row.
    void screenshots_data();
    void screenshots();
    void keys();
    void anotherFileAsks_data();
    void anotherFileAsks();
    void countersComeFromTheLedger();
    void boardBackTileSaysSo();
    void fillsTheScreenByItself();
    void causeWrapsOrShrinks_data();
    void causeWrapsOrShrinks();
};

// Four boards give the four states side by side, then each is checked in three places: the tile
// itself, its accessible name, and the window's counters and header.
void StationWindowTest::tilesTellEveryState()
{
    Shift shift;
    Board &pass = shift.add();
    Board &fail = shift.add(silentFrom(3));
    Board &busy = shift.add(slow(40));
    shift.add(); // never plugged in
    QString why;
    QVERIFY2(shift.open(&why), qPrintable(why));
    shift.window->resize(1280, 800);
    shift.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(shift.window.get()));
    QCOMPARE(shift.window->tileCount(), 4);
    for (Board *b : {&pass, &fail, &busy})
        QVERIFY(b->plug());
    // Both must be over before the slow board is looked at; its delay is there to keep it on its
    // way until then.
    QTRY_VERIFY_WITH_TIMEOUT(shift.tileWith("PASS") >= 0 && shift.tileWith("FAIL") >= 0, 15000);
    // The index is checked first, as tileWith() may give -1. Waiting past 0% proves that progress
    // reaches the tile, not only the change of state.
    QTRY_VERIFY_WITH_TIMEOUT(shift.tileWith("FLASHING") >= 0 &&
                                 shift.window->tile(shift.tileWith("FLASHING"))->stateText() !=
                                     QLatin1String("FLASHING 0%"),
                             10000);

    const QStringList read = readTiles(shift.window.get());
    QCOMPARE(read.size(), 4);
    // Beginnings only: after "FLASHING " comes a percentage that moves, so the whole name cannot
    // be fixed here.
    const QStringList expected = {
        "serial:VB01: PASS",
        "serial:VB02: FAIL, the device stopped answering at line 3",
        "serial:VB03: FLASHING ",
        "serial:VB04: WAITING",
    };
    for (int i = 0; i < 4; ++i)
        QVERIFY2(read[i].startsWith(expected[i]), qPrintable(read[i]));
    for (int i = 0; i < 4; ++i) {
        StationTile *tile = shift.window->tile(i);
        // The state has to be readable from a distance: at least a tenth of the tile's height, so
        // 30 px on a tile of 300. Multiplied, not divided, so that nothing is rounded away.
        QVERIFY2(tile->stateTextHeight() * 10 >= tile->height(),
                 qPrintable(
                     QStringLiteral("%1 of %2").arg(tile->stateTextHeight()).arg(tile->height())));
        // The serial number shown, and told.
        if (i < 3)
            QVERIFY(tile->accessibleDescription().contains(
                QStringLiteral("USB serial VB0%1").arg(i + 1)));
    }
    // The bar moves and the name follows it.
    const QString before = shift.window->tile(2)->stateText();
    QTRY_VERIFY_WITH_TIMEOUT(shift.window->tile(2)->stateText() != before, 5000);
    // The name is read again and compared with the state of the same moment; the event loop does
    // not run between the two reads, so no queued update can come between them.
    QVERIFY(readTiles(shift.window.get())[2].startsWith("serial:VB03: " +
                                                        shift.window->tile(2)->stateText()));
    QTRY_VERIFY_WITH_TIMEOUT(shift.window->tile(2)->stateText() == QLatin1String("PASS"), 15000);
    // VB01 and VB03 passed, VB02 failed. VB04 never came and is not in the total.
    QCOMPARE(shift.window->countersText(), QStringLiteral("PASS 2     FAIL 1     TOTAL 3"));
    // The header shows the first 12 hex digits of the file's hash, not all 64.
    QVERIFY(shift.window->headerText().contains(QStringLiteral("fw.hex   SHA-256 ") +
                                                shift.station->fileSha256().left(12)));
    QVERIFY(shift.window->headerText().contains(QStringLiteral("Station line-3")));
    // Taken out, a tile waits again, and says what the last board did.
    fail.unplug();
    QTRY_VERIFY(readTiles(shift.window.get())[1].startsWith("serial:VB02: WAITING"));
    QVERIFY(shift.window->tile(1)->accessibleDescription().contains("last board: FAIL"));
}

void StationWindowTest::screenshots_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("4 slots") << 4;
    QTest::newRow("16 slots") << 16;
}

// The window as a line sees it, full screen: every kind of state at once.
void StationWindowTest::screenshots()
{
    QFETCH(int, count);
    Shift shift;
    for (int i = 0; i < count; ++i) {
        // The slots repeat in fours: passes, slow, passes or fails, never plugged in.
        switch (i % 4) {
        case 0:
            shift.add();
            break;
        case 1:
            shift.add(slow(200)); // on its way for the whole picture
            break;
        case 2:
            // Only slot 2 fails, whatever the count; with 16 slots, 6, 10 and 14 are ordinary
            // boards that pass.
            shift.add(i == 2 ? silentFrom(7) : vboot::Options{});
            break;
        default:
            shift.add(); // stays out
        }
    }
    QString why;
    QVERIFY2(shift.open(&why), qPrintable(why));
    // Where no window manager makes it full screen (a bare Xvfb), its place is given.
    shift.window->setGeometry(shift.window->screen()->geometry());
    shift.window->showFullScreen();
    QVERIFY(QTest::qWaitForWindowExposed(shift.window.get()));
    QTRY_COMPARE(shift.window->size(), shift.window->screen()->size());
    for (int i = 0; i < count; ++i) {
        // The same i % 4 as in the switch above: every fourth slot stays empty and shows WAITING.
        if (i % 4 != 3)
            QVERIFY(shift.boards[size_t(i)]->plug());
    }
    QTRY_VERIFY_WITH_TIMEOUT(shift.tileWith("FAIL") >= 0, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(shift.tileWith("PASS") >= 0, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(shift.window->tile(1)->stateText() >= QLatin1String("FLASHING 2"),
                             15000);
    QTest::qWait(50); // the last repaint
    const QScreen *screen = shift.window->screen();
    // In a real X11 session the screen as it is; offscreen, the window as drawn.
    const QImage shot = QGuiApplication::platformName() == QLatin1String("xcb")
                            ? shift.window->screen()->grabWindow(0).toImage()
                            : shift.window->grab().toImage();
    QCOMPARE(shot.size(), screen->size());
    // A picture is kept only at this size; on any other screen the layout checks below still run.
    // QImage::save() makes no directories, so the target must exist.
    if (screen->size() == QSize(1920, 1080)) {
        const QString path =
            QDir(screenshotDir()).filePath(QStringLiteral("station-%1.png").arg(count));
        QVERIFY2(shot.save(path), qPrintable(path));
        qInfo("screenshot: %s", qPrintable(path));
    }
    // The tiles fill the grid: one size, side by side, no overlap.
    const QRect first = shift.window->tile(0)->geometry();
    int right = 0, bottom = 0;
    for (int i = 0; i < count; ++i) {
        const QRect r = shift.window->tile(i)->geometry();
        // A pixel of difference is allowed, since a width that does not divide evenly is shared
        // out: 1910 px over 4 columns gives tiles of 477 and 478.
        QVERIFY(qAbs(r.width() - first.width()) <= 1 && qAbs(r.height() - first.height()) <= 1);
        // Each pair is compared once, the later tile against those before it.
        for (int j = 0; j < i; ++j)
            QVERIFY(!r.intersects(shift.window->tile(j)->geometry()));
        right = qMax(right, r.right());
        // mapTo() wants a point in the tile's own coordinates, hence the corner less the top left,
        // (0, height - 1). Mapped to the window, the result counts whatever lies above the grid,
        // so it can be held against the window's height.
        bottom = qMax(
            bottom,
            shift.window->tile(i)->mapTo(shift.window.get(), r.bottomLeft() - r.topLeft()).y());
        QVERIFY(shift.window->tile(i)->stateTextHeight() * 10 >= r.height());
    }
    // On a screen of 1920x1080 the last column must reach x = 1704 (1728 - 24) and the last row y
    // = 972.
    QVERIFY(right >= shift.window->width() * 9 / 10 - 24);
    QVERIFY(bottom >= shift.window->height() * 9 / 10);
}

void StationWindowTest::keys()
{
    Shift shift;
    // Slow enough to be still on its way after two questions answered No; a board that had
    // finished would leave nothing to ask about.
    Board &busy = shift.add(slow(30));
    QString why;
    QVERIFY2(shift.open(&why), qPrintable(why));
    shift.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(shift.window.get()));
    QTest::keyClick(shift.window.get(), Qt::Key_F11);
    QTRY_VERIFY(shift.window->isFullScreen());
    QTest::keyClick(shift.window.get(), Qt::Key_F11);
    QTRY_VERIFY(!shift.window->isFullScreen());

    QVERIFY(busy.plug());
    // Some lines must have gone out first, since the cause checked at the end names the line after
    // which the board was interrupted.
    QTRY_VERIFY_WITH_TIMEOUT(shift.tileWith("FLASHING") == 0 && busy.device().lineCount() > 3,
                             10000);
    // Set up before the first Esc, so that an end that came too early, on a No, would be counted
    // as well.
    QSignalSpy ended(shift.window.get(), &StationWindow::ended);
    {
        // Esc asks; No goes on.
        MessageRecorder recorder;
        // The recorder answers the question inside the key event, so it can be checked at once. It
        // answers No unless answerYes is set.
        QTest::keyClick(shift.window.get(), Qt::Key_Escape);
        QCOMPARE(recorder.questions.size(), size_t(1));
        QVERIFY2(recorder.questions[0].prompt.startsWith(
                     "End the shift? 1 board(s) being flashed stop before their next line"),
                 qPrintable(recorder.questions[0].prompt));
        // Closing it asks too.
        QVERIFY(!shift.window->close());
        // The same recorder is still in place, so the count goes on from the Esc above: two
        // questions in all.
        QCOMPARE(recorder.questions.size(), size_t(2));
    }
    // After two refusals nothing may have changed: the shift runs and its one board is still being
    // flashed.
    QVERIFY(shift.station->running());
    QCOMPARE(shift.station->flashing(), 1);
    {
        // A new recorder, so its count starts again from zero.
        MessageRecorder recorder;
        recorder.answerYes = true;
        QTest::keyClick(shift.window.get(), Qt::Key_Escape);
        QCOMPARE(recorder.questions.size(), size_t(1));
    }
    // Waited for, not checked at once: the board stops before its next line, and only then does
    // the shift end.
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 5000);
    QCOMPARE(shift.station->flashing(), 0);
    // A board that was cut off shows as FAIL, never as a pass or as waiting; the cause tells it
    // from a real fault.
    QVERIFY(shift.window->tile(0)->stateText() == QLatin1String("FAIL"));
    QVERIFY(shift.window->tile(0)->causeText().startsWith("interrupted after line"));
    // The call that was refused during the shift goes through now that it has ended.
    QVERIFY(shift.window->close());
}

// The first three columns set the scene, the last two are what is expected. Where no question is
// asked the answer stands at No and the shift must still go on, which shows that the recorder was
// not consulted.
void StationWindowTest::anotherFileAsks_data()
{
    QTest::addColumn<bool>("earlierShift");
    QTest::addColumn<bool>("sameFile");
    QTest::addColumn<bool>("answerYes");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("goesOn");
    QTest::newRow("first shift: no question") << false << false << false << false << true;
    QTest::newRow("the same file: no question") << true << true << false << false << true;
    QTest::newRow("another file, No") << true << false << false << true << false;
    QTest::newRow("another file, Yes") << true << false << true << true << true;
}

void StationWindowTest::anotherFileAsks()
{
    QFETCH(bool, earlierShift);
    QFETCH(bool, sameFile);
    QFETCH(bool, answerYes);
    QFETCH(bool, asked);
    QFETCH(bool, goesOn);
    // No station or window here: ConfirmShiftFile() needs only the ledger and the file's hash, so
    // it is called directly, with no parent widget.
    Bench bench;
    const QString older = bench.writeHex(1024, QStringLiteral("old.hex"), 7);
    const QString newer = bench.writeHex(1024, QStringLiteral("new.hex"), 8);
    QString why;
    std::unique_ptr<Ledger> ledger = Ledger::OpenForStation(bench.ledger(), false, &why);
    QVERIFY2(ledger, qPrintable(why));
    ReceiptFile oldFile, newFile;
    QVERIFY(HashReceiptFile(older, &oldFile, &why) && HashReceiptFile(newer, &newFile, &why));
    const ReceiptFile &last = sameFile ? newFile : oldFile;
    // The line-5 shift below is written after this one, so a lookup that took the latest shift of
    // any station would find the wrong one. With no earlier shift here, it is the only record, and
    // there must still be no question.
    if (earlierShift)
        QVERIFY(ledger->recordShift("line-4", last.path, QString::fromLatin1(last.sha256.toHex()),
                                    &why));
    // Another station's shift is not this one's.
    QVERIFY(ledger->recordShift("line-5", newer, "ffff", &why));
    MessageRecorder recorder;
    recorder.answerYes = answerYes;
    QCOMPARE(ConfirmShiftFile(nullptr, *ledger, "line-4", newFile), goesOn);
    // The bool becomes the count expected: true is one question, false is none.
    QCOMPARE(recorder.questions.size(), size_t(asked));
    if (asked) {
        const QString prompt = recorder.questions[0].prompt;
        // Both paths and both full hashes must be in the prompt, so that the operator can tell the
        // files apart even when their names look alike.
        for (const QString &named : {older, QString::fromLatin1(oldFile.sha256.toHex()), newer,
                                     QString::fromLatin1(newFile.sha256.toHex())})
            QVERIFY2(prompt.contains(named), qPrintable(prompt));
    }
}

// The counters are the ledger's for this file at this station: a restart
// keeps them, and another file's or station's rows are not counted.
void StationWindowTest::countersComeFromTheLedger()
{
    Shift shift;
    Board &one = shift.add();
    QString why;
    {
        // Plays an earlier run of the station. The block ends its hold on the ledger before open()
        // opens the same one.
        std::unique_ptr<Ledger> earlier = Ledger::OpenForStation(shift.bench.ledger(), false, &why);
        QVERIFY2(earlier, qPrintable(why));
        ReceiptFile f;
        QVERIFY(HashReceiptFile(shift.file, &f, &why));
        // Writes one attempt that has already ended, under a uid of its own, straight through
        // finish(). Only "completed" gets exit code 0.
        const auto row = [&](const QString &station, const QString &sha, const QString &outcome) {
            LedgerRow r;
            r.uid = NewAttemptUid(station);
            r.station = station;
            r.slot = r.port = QStringLiteral("serial:X");
            r.file = shift.file;
            r.fileSha256 = sha;
            r.startedUtc = r.endedUtc = QDateTime::currentDateTimeUtc();
            r.outcome = outcome;
            r.exitCode = outcome == QLatin1String("completed") ? 0 : 1;
            QVERIFY(earlier->finish(r, &why));
        };
        const QString sha = QString::fromLatin1(f.sha256.toHex());
        // Eight rows in all, of which six count: five passes and one timeout. The last two differ
        // in one thing each, the hash or the station, so each condition is tested by itself.
        for (int i = 0; i < 5; ++i)
            row("line-3", sha, "completed");
        row("line-3", sha, "timeout");
        row("line-3", "another", "completed");
        row("line-9", sha, "completed");
    }
    QVERIFY2(shift.open(&why), qPrintable(why));
    QCOMPARE(shift.window->countersText(), QStringLiteral("PASS 5     FAIL 1     TOTAL 6"));
    QVERIFY(one.plug());
    // The new pass is added to what the ledger held: 5 + 1 passes, 6 + 1 in total.
    QTRY_COMPARE_WITH_TIMEOUT(shift.window->countersText(),
                              QStringLiteral("PASS 6     FAIL 1     TOTAL 7"), 10000);
}

// A board that passed comes back: its tile shows PASS and why it is not
// flashed again.
void StationWindowTest::boardBackTileSaysSo()
{
    Shift shift;
    Board &board = shift.add();
    QString why;
    QVERIFY2(shift.open(&why), qPrintable(why));
    QVERIFY(board.plug());
    QTRY_COMPARE_WITH_TIMEOUT(shift.window->tile(0)->stateText(), QStringLiteral("PASS"), 15000);
    board.unplug();
    // The station must have seen the board go before it is plugged in again; otherwise the two
    // visits could run into one.
    QTRY_COMPARE_WITH_TIMEOUT(shift.window->tile(0)->stateText(), QStringLiteral("WAITING"), 5000);
    QVERIFY(board.plug());
    // The cause is what tells this PASS from the first one, so it is waited for before the state
    // is checked.
    QTRY_VERIFY_WITH_TIMEOUT(shift.window->tile(0)->causeText().contains("not flashed again"),
                             5000);
    QCOMPARE(shift.window->tile(0)->stateText(), QStringLiteral("PASS"));
    QVERIFY(shift.window->tile(0)->accessibleName().contains("not flashed again"));
    // The PASS alone does not prove that the board was left alone: no start command may have
    // reached it, and the shift still counts one attempt, not two.
    QCOMPARE(board.device().startCommands(), size_t(0));
    QCOMPARE(shift.station->shiftCounts().total(), 1);
}

// On a kiosk's screen with no window manager (the Xvfb of the test run has
// none), the window fills the screen by itself, as it does under one, and
// F11 keeps it so; the text grows with the tiles.
void StationWindowTest::fillsTheScreenByItself()
{
    Shift shift;
    for (int i = 0; i < 4; ++i)
        shift.add();
    QString why;
    QVERIFY2(shift.open(&why), qPrintable(why));
    shift.window->showFillingScreen();
    QVERIFY(QTest::qWaitForWindowExposed(shift.window.get()));
    const QScreen *screen = shift.window->screen();
    // With a frame where something draws one.
    QTRY_COMPARE(shift.window->frameGeometry(), screen->availableGeometry());
    // Round 0 goes to full screen, round 1 comes back.
    for (int round = 0; round < 2; ++round) {
        shift.window->toggleFullScreen();
        QTRY_VERIFY(shift.window->isFullScreen() == (round == 0));
        // Full screen covers the whole screen, panels included, and has no frame. Otherwise the
        // frame is part of the size, and the window keeps to the area that panels leave free.
        QTRY_COMPARE(round == 0 ? shift.window->geometry() : shift.window->frameGeometry(),
                     round == 0 ? screen->geometry() : screen->availableGeometry());
    }
    // Four tiles share the screen: each about a quarter of it, its text in
    // proportion (a name of 8 px was a window left at its own size).
    const QSize tile = shift.window->tile(0)->size();
    // In a grid of two by two a tile gets nearly half of each side; a third is asked for, to leave
    // room for the header and margins. At a width of 1920 that is 640 px.
    QVERIFY2(tile.width() * 3 >= screen->availableSize().width() &&
                 tile.height() * 3 >= screen->availableSize().height(),
             qPrintable(QStringLiteral("%1x%2").arg(tile.width()).arg(tile.height())));
    // In proportion and in absolute size: on a tile 480 px high the name needs 30 px, and on a
    // small one never less than 14.
    QVERIFY(shift.window->tile(0)->nameTextPixels() * 16 >= tile.height());
    QVERIFY(shift.window->tile(0)->nameTextPixels() >= 14);
    QVERIFY(shift.window->tile(0)->stateTextHeight() * 10 >= tile.height());
}

// The same long cause is put into smaller and smaller tiles, so it goes from wrapping to shrinking
// to losing words. "file-error" has no space to wrap at and must fit as it is.
void StationWindowTest::causeWrapsOrShrinks_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<bool>("whole"); // every word shown
    const QString timeout =
        QStringLiteral("the device stopped answering at line 7 (3120 of 65536 bytes sent)");
    const QString portLost = QStringLiteral(
        "the port went away at line 2049 (112640 of 131072 bytes sent); the receipt is "
        "missing: cannot write /srv/line-4/receipts: No space left on device");
    QTest::newRow("short, a large tile: one line") << QSize(900, 500) << "file-error" << true;
    QTest::newRow("a timeout, a small tile") << QSize(310, 160) << timeout << true;
    QTest::newRow("a long cause, a large tile") << QSize(620, 340) << portLost << true;
    QTest::newRow("a long cause, a small tile") << QSize(310, 160) << portLost << true;
    QTest::newRow("a long cause, a tiny tile: ends at a word")
        << QSize(160, 90) << portLost << false;
}

// A FAIL cause that does not fit one line wraps at spaces, then shrinks;
// never a word cut off.
void StationWindowTest::causeWrapsOrShrinks()
{
    QFETCH(QSize, size);
    QFETCH(QString, cause);
    QFETCH(bool, whole);
    // A tile by itself, with a slot filled in by hand; no station, port or ledger is needed to
    // test the layout.
    StationTile tile;
    tile.resize(size);
    Station::Slot slot;
    slot.name = QStringLiteral("serial:VB01");
    slot.device = QStringLiteral("/dev/ttyUSB0");
    slot.usbSerial = QStringLiteral("VB01");
    slot.state = Station::State::Fail;
    slot.cause = cause;
    // The tile's own show(slot), which takes the state to display; it is not QWidget::show().
    tile.show(slot);
    const QStringList lines = tile.causeLines();
    QVERIFY(!lines.isEmpty());
    const QRectF area = tile.causeArea();
    QFont font(QStringLiteral("Liberation Sans"));
    // Measured at the size the tile reports, so the widths and heights below are compared with the
    // text as the tile laid it out. The family must be the tile's too.
    font.setPixelSize(tile.causePixels());
    const QFontMetricsF fm(font);
    QVERIFY(tile.causePixels() >= 8);
    // A single line is let off, because a very low tile may not have the height even for one. The
    // half pixel allows for rounding.
    QVERIFY2(lines.size() * fm.lineSpacing() <= area.height() + 0.5 || lines.size() == 1,
             qPrintable(lines.join('|')));
    const QStringList words = cause.split(' ');
    QStringList shown;
    for (QString line : lines) {
        // Measured with the ellipsis still on, as it takes up room in the tile too; only after
        // that is it removed, in the copy, to compare the words.
        QVERIFY2(fm.horizontalAdvance(line) <= area.width() + 0.5, qPrintable(line));
        if (line.endsWith(QChar(0x2026)))
            line.chop(1);
        shown += line.split(' ', Qt::SkipEmptyParts);
    }
    // Only whole words, in order; with room, all of them.
    QCOMPARE(shown, words.mid(0, shown.size()));
    // Equal counts mean that nothing was dropped, and that must be so exactly in the rows marked
    // whole.
    QCOMPARE(shown.size() == words.size(), whole);
    // Never larger than the tile's small text; one that fits keeps that size.
    const int own = qMax(8, int((size.height() - 8) * 0.075));
    // The tile's own size is 7.5% of its height less 8, and at least 8: 500 px gives 36, 160 gives
    // 11. At 90 px the sum is 6, so 8 holds; with the floor checked above, the size can only be 8
    // there, and words have to go instead.
    QVERIFY(tile.causePixels() <= own);
    if (lines.size() == 1)
        QCOMPARE(tile.causePixels(), own);
    // Whatever the tile had to leave out when drawing, the full cause can still be read from it.
    QCOMPARE(tile.causeText(), cause);
}

// Widgets need a QApplication, which this macro creates before it runs the slots.
QTEST_MAIN(StationWindowTest)
#include "tst_stationwindow.moc"
