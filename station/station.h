#pragma once

#include "engine/attempt.h"
#include "engine/flashsession.h"
#include "engine/receipt.h"
#include "ledger/ledger.h"
#include "station/stationoptions.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <memory>
#include <vector>

class DeviceWatch;
class LedgerSync;
class PortTable;
struct SerialSnapshot;

// A production station: slots that each take the boards of one port (a -p
// as given, or, without -p, every serial device that appears), flash each
// new board once with the same file, and wait for it to be removed before
// the next. A board that failed stays failed until it goes; none is flashed
// twice by itself, nor is a board whose USB serial number passed this shift
// when it comes back (without --again). Every attempt is one row of the
// ledger. Each board is one
// flash session, all on this thread, woken by the system's device events.
// The command line's station and the station window both drive it.
class Station : public QObject
{
    Q_OBJECT
public:
    // Without -p, how long a device may take to get its by-path name before
    // it is a slot by its own device name.
    static constexpr std::chrono::milliseconds kSettle{300};
    // How often the ledger keeps the line a board in flight has reached, for
    // the row a kill would leave.
    static constexpr std::chrono::milliseconds kKeepLine{1000};

    enum class State {
        Waiting,  // no board (cause: why one that is there is not taken)
        Flashing, // percent, line, lines
        Pass,     // the board is still there
        Fail,     // likewise; cause in one line
    };
    Q_ENUM(State)

    struct Slot
    {
        QString name;     // the -p as given; without -p, the board's usb: selector or device
        QString selector; // what it looks for
        QString device;   // the board's device while one is there
        QString usbSerial;
        State state = State::Waiting;
        QString cause;
        int percent = 0;
        qint64 line = 0;
        qint64 lines = 0;
        QString lastOutcome; // of the latest attempt, kept once its board has gone
        QString lastCause;
        qint64 attempts = 0;
    };

    Station(const StationOptions &options, Ledger &ledger, LedgerSync *sync,
            QObject *parent = nullptr);
    ~Station() override;

    // Hashes and checks the file, tries the receipts folder with a write
    // and records the shift in the ledger. 0, else the exit code with why: 3
    // the file cannot be read or the receipts folder cannot be made or
    // written, 5 the check found problems (unless forced; check() has
    // them), 7 the ledger cannot be written or the receipts folder is
    // another user's link.
    int prepare(QString *why);
    // Makes the slots and takes the boards that are there; from then on
    // those that appear.
    void start();
    const HexCheckResult &check() const { return m_check; }
    // Boards being flashed stop before their next line; stopped() follows
    // once none is running (at once when none is). With options().boards,
    // the shift also ends by itself once that many boards have ended.
    void stop();
    // Whether the shift ended by stop() rather than after its boards.
    bool interrupted() const { return m_interrupted; }
    // A record that could not be written ended the shift: the exit code (3
    // a receipt, 7 the ledger, as hexvane flash and the ledger give them),
    // 0 while none did; faultReason() says why.
    int faultCode() const { return m_faultCode; }
    QString faultReason() const { return m_faultReason; }
    // The boards that passed this shift before the fault (all of them while
    // there is none): "serial:VB01 (serial VB01)".
    QStringList passedBoards() const { return m_faultCode ? m_passedBeforeFault : m_passed; }
    bool running() const;
    int flashing() const;

    int slotCount() const { return int(m_slots.size()); }
    const Slot &slotAt(int index) const;
    const ReceiptFile &file() const { return m_file; }
    QString fileSha256() const;
    const StationOptions &options() const { return m_options; }
    Ledger &ledger() { return m_ledger; }
    LedgerSync *sync() const { return m_sync; }

    // This shift's attempts, and the ledger's for this file at this station.
    const LedgerCounts &shiftCounts() const { return m_shift; }
    const LedgerCounts &fileCounts() const { return m_fileCounts; }

signals:
    void slotAdded(int slot);
    void slotChanged(int slot);
    void attemptStarted(int slot, const LedgerRow &row);
    // row as the ledger has it; cause in words for a failure.
    void attemptEnded(int slot, const LedgerRow &row, const QString &cause);
    void boardRemoved(int slot);
    // Something the user should know of a slot: several devices match it.
    void notice(int slot, const QString &text);
    // The ledger could not be written: what was lost and why.
    void ledgerFailed(const QString &why);
    // An attempt's receipt could not be written into --receipts: why. Its
    // ledger row names no receipt.
    void receiptFailed(int slot, const QString &why);
    // A receipt or a row could not be written: no further board is taken
    // and the shift ends once those on their way have ended (faultCode()).
    void fault(int code, const QString &why, const QStringList &passedBefore);
    void stopped();

private:
    struct Board; // a board as the system has it: its device and what tells it apart
    struct SlotRun;

    void look();
    void addDeviceSlots(const SerialSnapshot &snapshot);
    int addSlot(const QString &name, const QString &selector);
    Board find(SlotRun &s, const SerialSnapshot &snapshot, const PortTable &table, QString *cause);
    // A board whose USB serial number passed this shift, back again: held
    // as PASS, not flashed (unless --again).
    bool passedBefore(const Board &board) const;
    void holdPassed(int index, const Board &board);
    void startAttempt(int index, const Board &board);
    void failBeforeStart(int index, const QString &cause);
    void onEnded(int index, const AttemptEnd &end);
    void record(int index, LedgerRow row, const QString &cause);
    void refreshCounts();
    void checkStopped();
    void endByFault(int code, const QString &why);

    StationOptions m_options;
    Ledger &m_ledger;
    LedgerSync *m_sync;
    std::unique_ptr<DeviceWatch> m_watch;
    std::vector<std::unique_ptr<SlotRun>> m_slots;
    ReceiptFile m_file;
    ReceiptPlace m_receipts;
    HexCheckResult m_check;
    LedgerCounts m_shift;
    LedgerCounts m_fileCounts;
    int m_started = 0; // attempts begun this shift
    bool m_stopping = false;
    bool m_stoppedSent = false;
    bool m_interrupted = false;
    int m_faultCode = 0;
    QString m_faultReason;
    QStringList m_passed, m_passedBeforeFault;
    QSet<QString> m_passedSerials; // USB serial numbers of the boards that passed
    bool m_looking = false;
    // Without -p: devices with no by-path name yet, and when they were first seen.
    QHash<QString, qint64> m_firstSeen;
    QElapsedTimer m_clock;
    QTimer m_settle;
    bool m_lookAgain = false;
};
