#pragma once

// A virtual serial bootloader on a pseudo-terminal: the host opens devicePath()
// as its serial port. For each CR-terminated line the device answers
// XOFF, (write time), ACK, XON; the ACK is withheld for a line that is not a
// valid Intel HEX record. An empty line gets just an ACK (after ackDelayMs).
// LF bytes are ignored; a leading STX 'R' start command is stripped and counted.
// Faults at chosen lines (a lost or late ACK, garbage, stray bytes, a restart)
// are set in Options; what the device received, and when, is kept per line.
// POSIX only, no Qt; one worker thread; every getter is safe to call while it runs.
//
// Unlike a real port, the pty keeps what the device sent while no host had it open
// (a late ACK, junk): the next host to open it reads that first unless it flushes
// its input after opening (QSerialPort::clear()).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vboot {

struct Options
{
    int writeTimeMs = 0;      // simulated flash write time per line, before the ACK
    int ackDelayMs = 0;       // extra delay before the ACK (after the write time)
    long silentFromLine = 0;  // >0: from this 1-based line on, the device sends nothing at all
                              // (no replies, no junk); lines are still recorded and loaded
    long hangUpAfterLine = 0; // >0: after receiving this line, close the pty (no reply), as a
                              // pulled cable: the host's reads then return 0 (end of
                              // file) and its writes fail with EIO
    // >0: pace both directions as an 8N1 UART (10 bit times per byte each way). Each
    // byte the device sends is handed to the pty on its own, one character time after
    // the one before at the earliest, so two ACKs back to back reach the host apart.
    int baud = 0;
    bool junk = false; // send junk bytes (XON, XOFF, STX, LF, random bytes, never ACK) between
                       // replies: back to back when baud > 0, else 32 bytes per millisecond
    int extraAcks = 0; // this many additional ACKs after each ACK (1 = double ACK); unpaced,
                       // all of a line's replies go out in one write
    bool xonBetweenAcks = false; // each extra ACK comes after an XON: ACK XON ACK ... XON

    // Faults at single lines, by 1-based line number as the device counts lines (every
    // CR-terminated line, blank ones too, across start commands).
    std::set<long> lostAckLines;            // the ACK is lost on the wire: XOFF, XON only
    std::map<long, int> lateAckMs;          // the ACK (and what follows it) this much later
    std::map<long, int> garbageBytes;       // this many random bytes (never ACK) before the ACK
    std::map<long, std::string> strayBytes; // these bytes right after the ACK, before the XON
                                            // (NUL, XON, XOFF...; ACKs are removed)
    // >0: after answering this line, the device restarts once: it sends restartBanner
    // (ACKs removed), ignores every line until the next start command (recorded as
    // ignored: not answered, not loaded) and then answers again. The image is kept,
    // as flash memory would keep it.
    long restartAfterLine = 0;
    std::string restartBanner;
};

// CLOCK_MONOTONIC nanoseconds of a line: when its first byte and its CR counted as
// received (after the wire time, if baud is set) and when its first ACK was written
// to the pty (-1 if none was). An empty line's firstByteNs is its CR's time.
struct LineTiming
{
    int64_t firstByteNs;
    int64_t completeNs;
    int64_t ackWrittenNs;
    // Its first byte came before the device had answered the line before it (that
    // line's ACK not yet written, or never): the host did not wait for the ACK. The
    // first line after a start command is never outrun.
    bool outrun = false;
    bool ignored = false; // came while the device waited for a start command after a restart
};

// One ACK byte the device wrote: the line it answered (0-based, as in lines())
// and when (CLOCK_MONOTONIC ns).
struct AckWrite
{
    long line;
    int64_t ns;
};

// From byte offset (in received()) on, the host had its end of the line at
// baud (0: a speed termios does not name). Read from the pty before each read,
// so a text sent at another speed shows at that speed.
struct SpeedRun
{
    size_t offset;
    int baud;
};

class VirtualBootloader
{
public:
    explicit VirtualBootloader(Options options = {});
    ~VirtualBootloader(); // stops the thread, closes the pty
    VirtualBootloader(const VirtualBootloader &) = delete;
    VirtualBootloader &operator=(const VirtualBootloader &) = delete;

    // Creates the pty (raw mode: no CR/LF translation, no echo, no XON/XOFF handling)
    // and starts the thread. Clears everything recorded before. The device keeps its
    // own slave fd open, so the pty lives on while the host opens and closes it.
    bool start(std::string *error = nullptr);
    void stop(); // also removes the link made by setLinkPath(); recorded data stays readable
    // "Device back": a new pty with a new slave path (the old one is closed, so a host
    // still holding it sees a hang-up). Clears everything recorded, like start().
    // Options are kept as they are, so clear hangUpAfterLine first if it is set.
    bool restart(std::string *error = nullptr);

    std::string devicePath() const; // the link path if one was set, else the slave path
    std::string slavePath() const;  // the pty slave, e.g. /dev/pts/7 ("" before start)
    // Keeps a symlink at p to the current slave, replaced atomically on start/restart.
    void setLinkPath(const std::string &p);
    void setOptions(const Options &options); // takes effect from the next line
    Options options() const;

    std::string received() const;           // every byte received, in order, start command included
    std::vector<SpeedRun> receivedSpeeds() const; // the host's line speed over received()
    std::vector<std::string> lines() const; // every CR-terminated line without the CR,
                                            // a leading STX 'R' stripped; empty lines included
    size_t lineCount() const;
    size_t acksSent() const; // ACK bytes written, extra ACKs included
    size_t startCommands() const;
    size_t badRecords() const;
    // Memory image of the valid data records (00), placed by 02 and 04 address records;
    // 01 resets the address base, 03/05 are ignored. Bad records are not loaded.
    std::map<uint32_t, uint8_t> image() const;
    std::vector<LineTiming> timings() const; // one per line, same order as lines()
    std::vector<int64_t> ackTimes() const;   // CLOCK_MONOTONIC ns each ACK byte was written
    std::vector<AckWrite> ackWrites() const; // the same, each with the line it answered
    size_t outrunLines() const;              // lines whose timing says outrun
    bool restarted() const;                  // the restart of restartAfterLine has happened
    bool hungUp() const;
    bool waitForLines(size_t n, int timeoutMs) const; // true once lineCount() >= n
    bool waitForAcks(size_t n, int timeoutMs) const;  // true once acksSent() >= n

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// What writePortsEntry() found before it set COMn, so restorePortsEntry() can
// put it back.
struct PortsEntryBefore
{
    bool existed = false;     // COMn was set
    std::string line;         // its line as it was, without the line end
    bool groupAdded = false;  // there was no [Ports] group
    bool fileCreated = false; // there was no Vantrel.conf
};

// The program's settings file in configDir (Vantrel.conf), as QSettings names it.
std::string settingsFilePath(const std::string &configDir);

// Sets COMn=devicePath in group [Ports] of configDir/Vantrel.conf as plain text,
// keeping every other line and group, creating the folder and file if needed and
// replacing the file atomically. A value QSettings would not read back verbatim
// (commas, quotes, surrounding spaces...) is written quoted. The file always ends
// with a line end.
bool writePortsEntry(const std::string &configDir, int comNumber, const std::string &devicePath,
                     std::string *error, PortsEntryBefore *before = nullptr);

// Undoes writePortsEntry(): COMn gets its earlier line back, or goes (with the
// [Ports] group and the file, if they were made for it and hold nothing else).
// Only while COMn still names devicePath: a number that was removed or given to
// another device meanwhile is left as it is. Every other line stays; the file is
// replaced atomically.
bool restorePortsEntry(const std::string &configDir, int comNumber, const std::string &devicePath,
                       const PortsEntryBefore &before, std::string *error);

} // namespace vboot
