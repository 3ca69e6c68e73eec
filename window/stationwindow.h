#pragma once

#include "station/station.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <vector>

class QGridLayout;

// One slot of the station window: its name and device, its state in large
// text with a colour and a word (WAITING, FLASHING n% with a bar, PASS, FAIL
// with its cause) and the board's USB serial. Every text is a share of the
// tile's height: the state a fifth, readable from across a room. A cause
// that does not fit its lines wraps at spaces and then shrinks, never cut
// inside a word. A screen reader reads the slot and its state as the tile's
// name.
class StationTile : public QWidget
{
    Q_OBJECT
public:
    // While a board is on its way, its percent is drawn at most this often:
    // sixteen busy slots would otherwise ask for a hundred paints a second.
    static constexpr std::chrono::milliseconds kFlashingPace{250};

    explicit StationTile(QWidget *parent = nullptr);

    // Shows the slot as it is now; a new percent of the same run waits for
    // kFlashingPace since the last one drawn.
    void show(const Station::Slot &slot);
    // The state as the tile shows it: "PASS", "FLASHING 42%".
    QString stateText() const { return m_state; }
    QString causeText() const { return m_cause; }
    // The height of the state text in pixels, for the readability check.
    int stateTextHeight() const;
    // The pixel size of the slot's name, and the cause (or last board's line)
    // as drawn: its lines and their pixel size.
    int nameTextPixels() const;
    QStringList causeLines() const { return m_causeLines; }
    int causePixels() const { return m_causePixels; }
    // Where the cause is drawn, in the tile.
    QRectF causeArea() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void apply(const Station::Slot &slot);
    void layoutCause();

    QElapsedTimer m_shown;
    QTimer m_pace;
    Station::Slot m_pending;
    QString m_name, m_device, m_serial, m_state, m_cause, m_last;
    Station::State m_kind = Station::State::Waiting;
    int m_percent = 0;
    QStringList m_causeLines;
    int m_causePixels = 0;
};

// The station window: a header (the file, its short SHA-256, the station's
// name, the time; the counters of pass, fail and total for this file from
// the ledger) over a grid of tiles, one per slot, that fills the screen.
// Keyboard only: F11 full screen, Esc asks before ending the shift. A second
// window class beside frmFlash, over the same station as the command line.
class StationWindow : public QWidget
{
    Q_OBJECT
public:
    explicit StationWindow(Station &station, QWidget *parent = nullptr);

    int tileCount() const { return int(m_tiles.size()); }
    StationTile *tile(int index) const { return m_tiles[size_t(index)]; }
    QString headerText() const;
    QString countersText() const;
    // Asks whether to end the shift; with yes, stops the station.
    bool askToEnd();
    // Shows the window over the whole of its screen, by itself: a kiosk
    // often runs no window manager, which would otherwise maximize it.
    void showFillingScreen();
    // F11: full screen and back, also without a window manager.
    void toggleFullScreen();

signals:
    // The shift is over and every board has stopped: the window may close.
    void ended();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void addTile(int slot);
    void relayout();
    void refreshHeader();

    Station &m_station;
    QLabel *m_file = nullptr;
    QLabel *m_station_ = nullptr;
    QLabel *m_clock = nullptr;
    QLabel *m_counters = nullptr;
    QLabel *m_empty = nullptr;
    QWidget *m_grid = nullptr;
    QGridLayout *m_gridLayout = nullptr;
    std::vector<StationTile *> m_tiles;
    QTimer m_tick;
    bool m_ending = false;
    bool m_closable = false;
};

// Whether a shift of file may start at station: asks, naming both files and
// their SHA-256, when the station's last shift flashed another file.
bool ConfirmShiftFile(QWidget *parent, const Ledger &ledger, const QString &station,
                      const ReceiptFile &file);

// `hexvane station --window ...`: the application, the station and its
// window; returns the exit code. Before any board, a shift whose file is not
// the last shift's asks to go on, naming both files' SHA-256.
int RunStationWindow(int argc, char **argv);
