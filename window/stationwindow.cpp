/*
 * Shows a flashing station on the whole screen, one tile a slot, and runs a shift from the command
 * line to the exit code. RunStationWindow opens the ledger, builds the Station and then the
 * window, and hands over to the event loop. From there the Station's signals drive the display: a
 * new slot adds a tile and lays out the grid again, a changed one goes through the tile's show and
 * apply to a repaint. Ending runs the other way: Escape or a close asks the operator and stops the
 * Station, whose stopped signal lets the window close and the application quit.
 */
#include "window/stationwindow.h"

#include "engine/exitcodes.h"
#include "engine/nativepath.h"
#include "ledger/ledgersync.h"
#include "window/messagebox.h"

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QGridLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Share of a tile's height: the state text's font, and the lines around it.
constexpr double kStateFont = 0.2;
constexpr double kSmallFont = 0.075;
// Height of the progress bar. causeArea and paintEvent both add this and 0.04 to get below the
// bar, so the two must change together.
constexpr double kBar = 0.07;
// A cause that does not fit shrinks down to this share of the small text.
constexpr double kCauseFloor = 0.55;

// Given to the sync's flush once the event loop has returned, with a server ledger only.
constexpr std::chrono::milliseconds kFlushAtEnd{3000};

const char kFontFamily[] = "Liberation Sans";

// There is no default label, so a compiler can warn when a new state has no colour; black is for a
// value outside the four.
QColor background(Station::State s)
{
    switch (s) {
    case Station::State::Waiting:
        return QColor(0x3a, 0x3f, 0x44);
    case Station::State::Flashing:
        return QColor(0x1f, 0x4e, 0x99);
    case Station::State::Pass:
        return QColor(0x1b, 0x6e, 0x2e);
    case Station::State::Fail:
        return QColor(0xa8, 0x1f, 0x1a);
    }
    return Qt::black;
}

// Never below 8 pixels, so a low tile still gets a size that Qt accepts and text that can be read.
// Callers that need the size after this floor read pixelSize() back.
QFont fontOfHeight(int pixels, bool bold)
{
    QFont f{QString::fromLatin1(kFontFamily)};
    f.setPixelSize(qMax(8, pixels));
    f.setBold(bold);
    return f;
}

// text's words in lines no wider than width, by fm; a word wider than
// width on its own is broken only where breakWords allows.
QStringList wrapWords(const QString &text, const QFontMetricsF &fm, qreal width, bool breakWords)
{
    QStringList lines;
    QString line;
    for (QString word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString joined = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        if (fm.horizontalAdvance(joined) <= width) {
            line = joined;
            continue;
        }
        if (!line.isEmpty())
            lines << line;
        line.clear();
        // The whole word is known to be too wide, so the search starts one character short of it.
        // At least one character is taken each time, however narrow the width, so the loop ends.
        while (breakWords && word.size() > 1 && fm.horizontalAdvance(word) > width) {
            qsizetype n = word.size() - 1;
            while (n > 1 && fm.horizontalAdvance(word.left(n)) > width)
                --n;
            lines << word.left(n);
            word = word.mid(n);
        }
        // The word, or what is left of a broken one, begins the next line. Without breakWords it
        // may be wider than width; layoutCause rules that out by asking wordsFit first.
        line = word;
    }
    if (!line.isEmpty())
        lines << line;
    return lines;
}

bool wordsFit(const QString &text, const QFontMetricsF &fm, qreal width)
{
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return std::all_of(words.cbegin(), words.cend(),
                       [&](const QString &w) { return fm.horizontalAdvance(w) <= width; });
}

void printError(const QString &line)
{
    const QByteArray bytes = (QStringLiteral("hexvane: ") + line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

StationTile::StationTile(QWidget *parent) : QWidget(parent)
{
    setMinimumSize(160, 90);
    setFocusPolicy(Qt::NoFocus);
    m_pace.setSingleShot(true);
    // m_pending is read when the timer fires, so the tile gets the latest slot held back, not the
    // one that started the timer.
    connect(&m_pace, &QTimer::timeout, this, [this] { apply(m_pending); });
}

// Limits progress updates of one device's run to one per kFlashingPace. A change of state or
// device is applied at once, so a PASS or FAIL never waits.
void StationTile::show(const Station::Slot &slot)
{
    const bool sameRun = slot.state == Station::State::Flashing &&
                         m_kind == Station::State::Flashing && slot.device == m_device;
    if (sameRun && m_shown.isValid() && m_shown.elapsed() < kFlashingPace.count()) {
        // Each update held back replaces the one before. The timer is not restarted for it, or a
        // steady stream of updates could put off the repaint for ever.
        m_pending = slot;
        if (!m_pace.isActive())
            m_pace.start(kFlashingPace - std::chrono::milliseconds(m_shown.elapsed()));
        return;
    }
    // Without this a progress update still waiting would be applied after the new state, and put
    // FLASHING back over a PASS.
    m_pace.stop();
    apply(slot);
}

// Takes over all that the tile shows of the slot and restarts the clock that show measures its
// pace by.
void StationTile::apply(const Station::Slot &slot)
{
    m_shown.start();
    m_name = slot.name;
    m_device = slot.device;
    m_serial = slot.usbSerial;
    m_kind = slot.state;
    m_percent = slot.percent;
    // Not every state sets these two, so a FAIL's cause would otherwise stay on the tile while the
    // next board is flashed.
    m_cause.clear();
    m_last.clear();
    switch (slot.state) {
    case Station::State::Waiting:
        m_state = QStringLiteral("WAITING");
        m_cause = slot.cause;
        // An empty outcome means there is no earlier board to tell of. Any outcome but the
        // completed one reads as a failure with its cause, as in "last board: FAIL, no answer".
        if (!slot.lastOutcome.isEmpty())
            m_last = QStringLiteral("last board: %1")
                         .arg(slot.lastOutcome == QLatin1String(kCompletedOutcome)
                                  ? QStringLiteral("PASS")
                                  : QStringLiteral("FAIL, ") + slot.lastCause);
        break;
    case Station::State::Flashing:
        m_state = QStringLiteral("FLASHING %1%").arg(slot.percent);
        break;
    case Station::State::Pass:
        m_state = QStringLiteral("PASS");
        m_cause = slot.cause; // not flashed again; a receipt that is missing
        break;
    case Station::State::Fail:
        m_state = QStringLiteral("FAIL");
        m_cause = slot.cause;
        break;
    }
    // What a screen reader says of the tile: the slot and its state.
    QString name = QStringLiteral("%1: %2").arg(m_name, m_state);
    if (!m_cause.isEmpty())
        name += QStringLiteral(", ") + m_cause;
    QStringList about;
    if (!m_device.isEmpty())
        about << QStringLiteral("device %1").arg(m_device);
    if (!m_serial.isEmpty())
        about << QStringLiteral("USB serial %1").arg(m_serial);
    if (!m_last.isEmpty())
        about << m_last;
    // Set only when it differs, so a repaint with the same words raises no accessibility event.
    if (accessibleName() != name)
        setAccessibleName(name);
    const QString description = about.join(QStringLiteral(", "));
    if (accessibleDescription() != description)
        setAccessibleDescription(description);
    // Comes after the kind, serial number and causes are set, since the wrapping depends on all of
    // them.
    layoutCause();
    update();
}

// Height of the state's capitals at full size, before paintEvent shrinks a text too wide for the
// tile. A tile 200 high has a 40 pixel font.
int StationTile::stateTextHeight() const
{
    return QFontMetrics(fontOfHeight(int(height() * kStateFont), true)).capHeight();
}

// The 8 is the margin of 4 pixels above and below that paintEvent leaves. A tile 90 high gives
// int(82 * 0.075) = 6, which fontOfHeight raises to 8.
int StationTile::nameTextPixels() const
{
    return fontOfHeight(int((height() - 8) * kSmallFont), true).pixelSize();
}

// The room between the state, or the bar while flashing, and the serial number's line. In a tile
// 108 high, h is 100: the area starts at 4 + 62 = 66, or at 77 while flashing, and ends at 99,
// less one line of text when there is a serial number.
QRectF StationTile::causeArea() const
{
    const QRectF r = QRectF(rect()).adjusted(4, 4, -4, -4);
    const qreal h = r.height();
    const qreal pad = h * 0.05;
    const QRectF inner = r.adjusted(pad, pad, -pad, -pad);
    qreal top = r.top() + h * 0.62;
    if (m_kind == Station::State::Flashing)
        top += h * (kBar + 0.04);
    qreal bottom = inner.bottom();
    if (!m_serial.isEmpty())
        bottom -= QFontMetricsF(fontOfHeight(int(h * kSmallFont), true)).height();
    // In a low tile the serial number's line can reach above top; the height is then 0, not
    // negative.
    return QRectF(inner.left(), top, inner.width(), qMax<qreal>(0, bottom - top));
}

// Font size and wrapping both follow the tile's size, so lines stored for the old size no longer
// hold.
void StationTile::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutCause();
}

// Fills m_causeLines and m_causePixels for paintEvent, so the search for a size runs once per
// change and not at every paint.
void StationTile::layoutCause()
{
    // The text of its own size; where it does not fit, smaller, down to a
    // floor, each line whole words; at the floor a word too wide for the
    // tile on its own is broken, and lines that do not fit end in "...".
    m_causeLines.clear();
    // The last board's result is shown only when there is no cause. Line breaks and runs of blanks
    // become single spaces, because the wrapping splits at spaces alone.
    const QString text = (!m_cause.isEmpty() ? m_cause : m_last).simplified();
    const QRectF area = causeArea();
    const int h = int(QRectF(rect()).adjusted(4, 4, -4, -4).height());
    const int largest = fontOfHeight(int(h * kSmallFont), false).pixelSize();
    m_causePixels = largest;
    if (text.isEmpty() || area.width() <= 0)
        return;
    // A largest size of 20 goes down to 11. One of 12 stops at 8, not 6, since fontOfHeight would
    // give 8 for the sizes below as well.
    const int smallest = qMin(largest, qMax(8, int(largest * kCauseFloor)));
    for (int px = largest; px >= smallest; --px) {
        const QFontMetricsF fm(fontOfHeight(px, false));
        // A smaller font may still take the widest word whole, so words are not broken before
        // every size has been tried.
        if (!wordsFit(text, fm, area.width()))
            continue;
        const QStringList lines = wrapWords(text, fm, area.width(), false);
        // A single line is accepted even where the area is lower than it. Several lines must fit
        // by the same line spacing that paintEvent steps by.
        if (lines.size() == 1 || lines.size() * fm.lineSpacing() <= area.height()) {
            m_causeLines = lines;
            m_causePixels = px;
            return;
        }
    }
    const QFontMetricsF fm(fontOfHeight(smallest, false));
    QStringList lines = wrapWords(text, fm, area.width(), true);
    // Room for at least one line, so a cause is not dropped even when the area has no height. An
    // area 50 high with a spacing of 12 takes 4 lines.
    const int room = qMax(1, int(area.height() / fm.lineSpacing()));
    if (lines.size() > room) {
        lines = lines.mid(0, room);
        QString &last = lines.last();
        const QString more = QStringLiteral("\u2026");
        // Drops whole words until the mark fits behind the rest; a line that is down to one word
        // is kept as it is.
        while (last.contains(QLatin1Char(' ')) && fm.horizontalAdvance(last + more) > area.width())
            last = last.left(last.lastIndexOf(QLatin1Char(' ')));
        last += more;
    }
    m_causeLines = lines;
    m_causePixels = smallest;
}

// Draws only what apply and layoutCause have stored. The margins and the shares of the height are
// the same as in causeArea, and have to stay so, or the cause would run into the bar or the serial
// number.
void StationTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(4, 4, -4, -4);
    QPainterPath frame;
    frame.addRoundedRect(r, 10, 10);
    p.fillPath(frame, background(m_kind));
    p.setPen(Qt::white);
    const qreal h = r.height();
    const qreal pad = h * 0.05;
    const QRectF inner = r.adjusted(pad, pad, -pad, -pad);

    // The slot's name and device, over the state.
    const QFont small = fontOfHeight(int(h * kSmallFont), false);
    const QFont smallBold = fontOfHeight(int(h * kSmallFont), true);
    p.setFont(smallBold);
    const QFontMetricsF sm(smallBold);
    p.drawText(QRectF(inner.left(), inner.top(), inner.width(), sm.height()),
               Qt::AlignLeft | Qt::AlignVCenter,
               sm.elidedText(m_name, Qt::ElideMiddle, inner.width()));
    p.setFont(small);
    const QFontMetricsF smn(small);
    // A slot named after its device would otherwise show the same text twice.
    if (!m_device.isEmpty() && m_device != m_name)
        p.drawText(QRectF(inner.left(), inner.top() + sm.height(), inner.width(), smn.height()),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   smn.elidedText(m_device, Qt::ElideMiddle, inner.width()));

    // The state: large, and smaller only as far as the tile's width needs.
    int statePixels = int(h * kStateFont);
    QFont big = fontOfHeight(statePixels, true);
    // With h at 200 the state starts at 40 pixels and may shrink to 30; a text still too wide
    // there is drawn at that size.
    const int floorPixels = int(h * 0.15);
    while (statePixels > floorPixels &&
           QFontMetricsF(big).horizontalAdvance(m_state) > inner.width()) {
        --statePixels;
        big = fontOfHeight(statePixels, true);
    }
    p.setFont(big);
    // Ends at 58 percent of the height, above the 62 percent where the bar or the cause begins.
    const QRectF stateRect(inner.left(), r.top() + h * 0.28, inner.width(), h * 0.3);
    p.drawText(stateRect, Qt::AlignCenter, m_state);

    qreal y = r.top() + h * 0.62;
    if (m_kind == Station::State::Flashing) {
        const QRectF bar(inner.left(), y, inner.width(), h * kBar);
        p.setPen(QPen(Qt::white, 2));
        p.drawRect(bar);
        // The outline is drawn apart from the filling, so the bar can be seen at 0 percent as
        // well. At 40 percent, a bar 300 wide is filled for 120.
        p.fillRect(QRectF(bar.left(), bar.top(), bar.width() * m_percent / 100.0, bar.height()),
                   Qt::white);
        y += h * (kBar + 0.04);
    }
    p.setPen(Qt::white);
    if (!m_causeLines.isEmpty()) {
        // This must be the size the lines were wrapped for, or they would no longer fit the area.
        const QFont causeFont = fontOfHeight(m_causePixels, false);
        const QFontMetricsF cm(causeFont);
        p.setFont(causeFont);
        const QRectF area = causeArea();
        qreal top = area.top();
        for (const QString &text : std::as_const(m_causeLines)) {
            p.drawText(QRectF(area.left(), top, area.width(), cm.height()), Qt::AlignCenter, text);
            top += cm.lineSpacing();
        }
    }
    if (!m_serial.isEmpty()) {
        p.setFont(smallBold);
        p.drawText(QRectF(inner.left(), inner.bottom() - sm.height(), inner.width(), sm.height()),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   sm.elidedText(QStringLiteral("USB serial ") + m_serial, Qt::ElideMiddle,
                                 inner.width()));
    }
}

// Keeps a reference to the station, which therefore has to outlive the window. The widgets made
// here are children of the window, and go with it.
StationWindow::StationWindow(Station &station, QWidget *parent)
    : QWidget(parent), m_station(station)
{
    setWindowTitle(QStringLiteral("Hexvane station %1").arg(station.options().station));
    setObjectName(QStringLiteral("StationWindow"));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0x16, 0x18, 0x1b));
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);

    const auto label = [this](int pixels, bool bold, const QString &name) {
        auto *l = new QLabel(this);
        l->setFont(fontOfHeight(pixels, bold));
        l->setObjectName(name);
        return l;
    };
    m_file = label(28, true, QStringLiteral("file"));
    m_station_ = label(28, false, QStringLiteral("station"));
    m_clock = label(28, false, QStringLiteral("clock"));
    m_counters = label(34, true, QStringLiteral("counters"));
    m_clock->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_station_->setAlignment(Qt::AlignCenter);
    m_counters->setAlignment(Qt::AlignCenter);

    auto *header = new QHBoxLayout;
    header->addWidget(m_file, 3);
    header->addWidget(m_station_, 2);
    header->addWidget(m_clock, 2);
    m_grid = new QWidget(this);
    m_gridLayout = new QGridLayout(m_grid);
    m_gridLayout->setContentsMargins(0, 0, 0, 0);
    m_gridLayout->setSpacing(6);
    m_empty = label(40, false, QStringLiteral("empty"));
    m_empty->setText(QStringLiteral("Waiting for boards: plug one in"));
    m_empty->setAlignment(Qt::AlignCenter);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 12);
    layout->addLayout(header);
    layout->addWidget(m_counters);
    layout->addWidget(m_empty, 1);
    layout->addWidget(m_grid, 1);
    // Hidden until there is a tile. relayout shows either this or the empty message, and as both
    // have the same stretch, the one shown takes the space.
    m_grid->hide();

    // Slots that are there already were added before the signal below was connected, so they get
    // their tiles here.
    for (int i = 0; i < station.slotCount(); ++i)
        addTile(i);
    connect(&station, &Station::slotAdded, this, [this](int i) { addTile(i); });
    connect(&station, &Station::slotChanged, this, [this](int i) {
        // A change of a slot that has no tile yet can be passed over, because addTile reads the
        // slot's state when it makes the tile.
        if (i < int(m_tiles.size()))
            m_tiles[size_t(i)]->show(m_station.slotAt(i));
    });
    connect(&station, &Station::attemptEnded, this, [this] { refreshHeader(); });
    // Only from here on does closeEvent let the window go; RunStationWindow quits the application
    // on ended.
    connect(&station, &Station::stopped, this, [this] {
        m_closable = true;
        emit ended();
    });
    // The clock shows seconds: one wake a second, nothing in between.
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, [this] {
        m_clock->setText(
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    });
    m_tick.start();
    // Fills in the clock too, which would otherwise stay blank until the first tick.
    refreshHeader();
}

QString StationWindow::headerText() const
{
    return QStringLiteral("%1 | %2 | %3").arg(m_file->text(), m_station_->text(), m_clock->text());
}

QString StationWindow::countersText() const
{
    return m_counters->text();
}

// Shows the first 12 digits of the hash to save width; the accessible name has all of it.
void StationWindow::refreshHeader()
{
    const ReceiptFile &f = m_station.file();
    m_file->setText(QStringLiteral("%1   SHA-256 %2")
                        .arg(QFileInfo(f.path).fileName(), m_station.fileSha256().left(12)));
    m_file->setAccessibleName(QStringLiteral("File %1, SHA-256 %2")
                                  .arg(QFileInfo(f.path).fileName(), m_station.fileSha256()));
    m_station_->setText(QStringLiteral("Station %1").arg(m_station.options().station));
    m_clock->setText(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    const LedgerCounts &c = m_station.fileCounts();
    m_counters->setText(
        QStringLiteral("PASS %1     FAIL %2     TOTAL %3").arg(c.pass).arg(c.fail).arg(c.total()));
    m_counters->setAccessibleName(QStringLiteral("This file at this station: %1 pass, %2 fail, "
                                                 "%3 in all")
                                      .arg(c.pass)
                                      .arg(c.fail)
                                      .arg(c.total()));
}

// Slots have to be added in order, 0 then 1 and so on: the tile goes to the end of m_tiles, while
// slotChanged finds it by the slot's number.
void StationWindow::addTile(int slot)
{
    auto *tile = new StationTile(m_grid);
    tile->setObjectName(QStringLiteral("tile%1").arg(slot));
    m_tiles.push_back(tile);
    tile->show(m_station.slotAt(slot));
    relayout();
}

void StationWindow::relayout()
{
    const int n = int(m_tiles.size());
    m_empty->setVisible(n == 0);
    m_grid->setVisible(n > 0);
    if (n == 0)
        return;
    // The number of columns that makes tiles closest to twice as wide as
    // high, in the space the grid has (the screen's, before it is shown).
    QSize space = m_grid->size();
    // Before the window is shown the grid has no real size to go by, and 1280 by 800 stands in
    // when there is no screen either.
    if (!isVisible() || space.width() < 100 || space.height() < 100) {
        const QScreen *screen = QGuiApplication::primaryScreen();
        space = screen ? screen->availableSize() - QSize(24, 150) : QSize(1280, 800);
    }
    int best = 1;
    double bestScore = 1e9;
    for (int cols = 1; cols <= n; ++cols) {
        // Rounded up, so 5 tiles in 2 columns need 3 rows.
        const int rows = (n + cols - 1) / cols;
        const double aspect = (double(space.width()) / cols) / (double(space.height()) / rows);
        // The logarithm counts twice too wide and twice too narrow alike: 4:1 and 1:1 both score
        // 0.69. Four tiles in 1600 by 800 score 1.39 in one column and 0 in two, where each is 800
        // by 400.
        const double score = std::abs(std::log(aspect / 2.0));
        // The small margin keeps rounding errors from deciding between equal scores; the fewer
        // columns win.
        if (score < bestScore - 1e-9) {
            bestScore = score;
            best = cols;
        }
    }
    // A new number of columns moves tiles to other cells. This takes them out of the layout only;
    // they stay children of m_grid.
    for (StationTile *t : m_tiles)
        m_gridLayout->removeWidget(t);
    for (int i = 0; i < n; ++i) {
        m_gridLayout->addWidget(m_tiles[size_t(i)], i / best, i % best);
        // A child added to a parent that is already on screen stays hidden until it is shown
        // itself.
        m_tiles[size_t(i)]->setVisible(true);
    }
    const int rows = (n + best - 1) / best;
    for (int c = 0; c < best; ++c)
        m_gridLayout->setColumnStretch(c, 1);
    for (int r = 0; r < rows; ++r)
        m_gridLayout->setRowStretch(r, 1);
}

// Returns whether the shift is ending, without asking again once that is settled. It does not
// close the window: that waits for the station's stopped signal.
bool StationWindow::askToEnd()
{
    if (m_ending)
        return true;
    const int busy = m_station.flashing();
    const QString prompt =
        busy > 0 ? QStringLiteral("End the shift? %1 board(s) being flashed stop before their "
                                  "next line and are recorded as interrupted.")
                       .arg(busy)
                 : QStringLiteral("End the shift?");
    if (MsgBox(this, prompt, MsgIcon::Exclamation, kAppTitle, MsgButtons::YesNo) != MsgAnswer::Yes)
        return false;
    // Set before stop, so that whatever stop sets off already finds the shift ending and asks no
    // second question.
    m_ending = true;
    m_station.stop();
    return true;
}

void StationWindow::showFillingScreen()
{
    // A window manager maximizes a window; without one the window would stay
    // at its own size in a corner. It takes the screen itself, so it fills
    // it either way.
    const QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (s)
        setGeometry(s->availableGeometry());
    showMaximized();
    raise();
    activateWindow(); // without a window manager, the keys come only so
}

// Sets the geometry by hand in both directions, as showFillingScreen does, since without a window
// manager the change of state alone would not resize the window. Full screen takes geometry(), the
// whole screen; the way back takes availableGeometry(), which leaves out panels.
void StationWindow::toggleFullScreen()
{
    const QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (isFullScreen()) {
        showNormal();
        if (s)
            setGeometry(s->availableGeometry());
        showMaximized();
    } else {
        if (s)
            setGeometry(s->geometry());
        showFullScreen();
    }
    activateWindow();
}

void StationWindow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_F11) {
        toggleFullScreen();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        askToEnd();
        return;
    }
    QWidget::keyPressEvent(event);
}

// A close is refused until the station has stopped, whatever the answer to the question, so boards
// being flashed are not cut off by the window going away.
void StationWindow::closeEvent(QCloseEvent *event)
{
    if (m_closable) {
        event->accept();
        return;
    }
    event->ignore();
    askToEnd();
}

// Goes by content, not by name: the same bytes under another name start unasked, and a changed
// file under the old name is asked about. A station without an earlier shift has nothing to
// compare, and starts.
bool ConfirmShiftFile(QWidget *parent, const Ledger &ledger, const QString &station,
                      const ReceiptFile &file)
{
    // Another file than the last shift's is a choice to confirm, not a slip.
    const QString sha = QString::fromLatin1(file.sha256.toHex());
    const std::optional<Ledger::Shift> last = ledger.lastShift(station);
    if (!last || last->sha256 == sha)
        return true;
    // All six values go in with one call of arg, so a "%1" inside a path is not taken for a place
    // to fill.
    const QString prompt =
        QStringLiteral("The last shift at station %1 flashed %2\n(SHA-256 %3).\n\nThis shift "
                       "would flash %4\n(SHA-256 %5).\n\nStart the shift with %6?")
            .arg(station, last->file, last->sha256, file.path, sha,
                 QFileInfo(file.path).fileName());
    return MsgBox(parent, prompt, MsgIcon::Exclamation, kAppTitle, MsgButtons::YesNo) ==
           MsgAnswer::Yes;
}

// Each step returns its own exit code on failure, before the next one begins. A shift that the
// operator ends, or declines to start, returns kInterrupted.
int RunStationWindow(int argc, char **argv)
{
    QApplication app(argc, argv);
    QStringList args = NativeArguments(argc, argv);
    // Keeps what follows the word "station". Where the word is not found, indexOf gives -1 and
    // mid(0) keeps the whole list.
    const qsizetype at = args.indexOf(QStringLiteral("station"));
    args = args.mid(at + 1);
    StationOptions o;
    QString why;
    if (!ParseStationArguments(args, &o, &why)) {
        printError(QStringLiteral("usage: %1 (see hexvane --help)").arg(why));
        return exitcode::kUsage;
    }
    // For failures past the command line: stderr has the text for a log, and the box tells the
    // operator, who has no window yet.
    const auto fail = [](const QString &what, int code) {
        printError(what);
        MsgBox(nullptr, what, MsgIcon::Critical, kAppTitle);
        return code;
    };
    const std::optional<LedgerLocation> where =
        ParseLedgerLocation(o.ledger.isEmpty() ? DefaultLedgerPath() : o.ledger, &why);
    if (!where) {
        printError(QStringLiteral("usage: --ledger: %1 (see hexvane --help)").arg(why));
        return exitcode::kUsage;
    }
    ReceiptFile file;
    if (!HashReceiptFile(o.file, &file, &why))
        return fail(QStringLiteral("%1: %2").arg(o.file, why), exitcode::kFileError);
    const bool shared = where->kind == LedgerLocation::Kind::Postgres;
    // Asked before the ledger is opened, so a problem with the driver ends the start and not a
    // shift under way.
    if (shared) {
        if (const QString problem = PostgresDriverProblem(); !problem.isEmpty())
            return fail(QStringLiteral("ledger %1: %2").arg(where->shown(), problem),
                        exitcode::kLedgerError);
    }
    // With a server, the rows wait in this station's own queue.
    const QString localPath = shared ? StationQueuePath(o.station) : where->path;
    std::unique_ptr<Ledger> ledger = shared ? Ledger::OpenQueue(o.station, &why)
                                            : Ledger::OpenForStation(localPath, false, &why);
    if (!ledger)
        return fail(QStringLiteral("ledger %1: %2").arg(localPath, why), exitcode::kLedgerError);
    // Warnings are only printed; the shift goes on with the ledger as opened.
    for (const QString &warning : ledger->warnings())
        printError(QStringLiteral("ledger %1: %2").arg(ledger->path(), warning));

    if (!ConfirmShiftFile(nullptr, *ledger, o.station, file))
        return exitcode::kInterrupted;

    // Stays null with a local ledger, hence the checks below. Declared after the ledger and before
    // the station, so it is destroyed after the station that holds a pointer to it.
    std::unique_ptr<LedgerSync> sync;
    if (shared)
        sync = std::make_unique<LedgerSync>(ledger->path(), *where);
    // No receiver object is given, so the lambda runs directly in whichever thread emits the
    // warning; it must not touch a widget.
    if (sync)
        QObject::connect(sync.get(), &LedgerSync::warning, [](const QString &text) {
            printError(QStringLiteral("ledger: ") + text);
        });
    Station station(o, *ledger, sync.get());
    // Comes before the window, whose constructor reads the station's file, counts and slots.
    if (const int code = station.prepare(&why); code != 0)
        return fail(why, code);
    StationWindow window(station);
    QObject::connect(&window, &StationWindow::ended, &app, &QCoreApplication::quit);
    // A record that cannot be written ends the shift: said at once on
    // stderr, and to the operator once the boards on their way have ended.
    QString faultText;
    QObject::connect(&station, &Station::fault, &window,
                     [&faultText](int, const QString &why, const QStringList &passed) {
                         // Only kept here, and shown in a box after the event loop has returned.
                         // As both values go in with one arg call, a percent sign in why stays as
                         // it is.
                         faultText =
                             QStringLiteral("%1. The shift ends: no further board is taken. %2")
                                 .arg(why, passed.isEmpty()
                                               ? QStringLiteral("No board passed before it.")
                                               : QStringLiteral("Passed before it: %1.")
                                                     .arg(passed.join(QStringLiteral(", "))));
                         printError(faultText);
                     });
    // Started only now that the warnings, the fault and the window's slots are connected, so that
    // no early signal is lost.
    if (sync)
        sync->start();
    station.start();
    window.showFillingScreen();
    app.exec();
    if (sync)
        sync->flush(kFlushAtEnd);
    // A fault decides the exit code even though the window closed in the usual way.
    if (station.faultCode() != 0) {
        MsgBox(&window, faultText, MsgIcon::Critical, kAppTitle);
        return station.faultCode();
    }
    return exitcode::kInterrupted;
}
