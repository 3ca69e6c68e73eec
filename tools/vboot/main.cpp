// hexvane-vboot: the virtual bootloader as a program, for rehearsing a flash
// without hardware and for scripted tests of the real application.

#include "hexgen.h"
#include "protocol/protocol.h"
#include "virtualbootloader.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// The limits quoted in this text are enforced by separate code in main(), so a changed limit has
// to be changed in both places.
const char usage[] =
    R"(Usage: hexvane-vboot [options]

A virtual PIC serial bootloader on a pseudo-terminal: rehearse a flash with
Hexvane without any hardware. It answers every CR-terminated line with
XOFF, ACK, XON (no ACK for a line that is not a valid Intel HEX record) and
an empty line (a CR alone) with just an ACK; it ignores LF and the STX 'R'
start command, and keeps the loaded image.

  1. Start it:   hexvane-vboot --com 3
  2. In Hexvane, pick COM3 as the port, choose a HEX file and flash.
  3. Stop it with Ctrl+C; it prints what it received.

  A slow, noisy device:  hexvane-vboot --com 3 --baud 19200 --write-ms 5 --junk
  A fixture of 8 boards on COM1 to COM8, where only COM5 hangs up after line 40:
      hexvane-vboot --com 1 --count 8 --hang-up-after 40 --fault-com 5
  A UART that answers every line twice, the ACKs one character time apart:
      hexvane-vboot --com 2 --baud 115200 --write-ms 2 --extra-acks 1

Standard output shows, for each device in turn, "device: PATH" (the serial
device to open: the pty, or the --link path), then "pty: PTY" with --link and
"port: COMn in FILE" with --com. By then every [Ports] entry is written. It
runs until SIGINT, SIGTERM or SIGHUP; then each [Ports] entry it set holds
again what it held before (or is removed if there was none; one that meanwhile
names another device is left alone), and it prints what the device received
in one "lines: ..." line (with --count, one "COMn lines: ..." line per device),
which also tells how many bytes came before the first start command and at
what line speed the host sent them.

Where Hexvane finds the port:
  --com N            set COMN=PATH in [Ports] of Vantrel.conf, so Hexvane's
                     port COMN is this device (other settings are kept); N is
                     1 to 8, the numbers the window and `hexvane flash` know
  --count N          N devices, each with its own pty, record and image, on
                     N port numbers from the --com number on (--com 1
                     --count 8: COM1 to COM8). Every option applies to each
                     device (but see --fault-com); --link, --stats and --image
                     name one path per device, with -COMn before the
                     extension: --image img.hex writes img-COM1.hex,
                     img-COM2.hex, ... Progress and summary lines then start
                     with "COMn ".
  --config-dir DIR   folder of Vantrel.conf, which must exist (default:
                     $XDG_CONFIG_HOME, else ~/.config)
  --link PATH        keep a symlink PATH to the pty, whose number changes on
                     every run; --com then stores PATH

How the device behaves (all off by default):
  --write-ms N       flash write time per line, before the ACK (ms)
  --ack-delay-ms N   extra delay before the ACK (ms)
  --baud N           pace both directions like an 8N1 UART at N baud (N >= 1):
                     every byte the device sends takes its character time and
                     is handed over on its own, so two ACKs back to back reach
                     the host one character time apart

Faults (all off by default). Line numbers count every CR-terminated line the
device receives, from 1; LINES is one number or several with commas:
  --silent-from N    from line N on, send nothing at all (a hung device)
  --hang-up-after N  after line N, close the port without replying (a pulled
                     cable); the host's reads then fail, and the device stays
                     gone until hexvane-vboot is started again
  --junk             send junk bytes (XON, XOFF, STX, LF, random; never ACK)
                     between the replies: back to back with --baud, else
                     32 bytes every millisecond
  --extra-acks N     send N more ACKs after each ACK (1 = double ACK); without
                     --baud a line's replies go out in one write
  --xon-between-acks each extra ACK after an XON: ACK XON ACK ... XON
  --lose-ack LINES   the ACK of these lines is lost: XOFF and XON only
  --late-ack LINE:MS the ACK of LINE comes MS milliseconds later than it would
  --garbage LINE:N   N random bytes (never ACK) before the ACK of LINE
  --stray LINE:HEX   these bytes, in hex, right after the ACK of LINE (00 is
                     NUL, 11 XON, 13 XOFF; ACK, 06, is not allowed)
  --restart-after N  after answering line N, restart once: send the --banner
                     (if any), ignore every line until a start command, then
                     answer again (the image so far is kept)
  --banner TEXT      what the restart sends; \r, \n and \xHH stand for bytes
  --fault-com K      the faults apply to COMK only, the other devices behave
                     well (the write time and --baud apply to all); may be
                     given more than once
--lose-ack, --late-ack, --garbage and --stray may be given more than once.

Output:
  --stats FILE       on exit, write one line per received line:
                     "firstByteNs completeNs ackWrittenNs" (CLOCK_MONOTONIC;
                     ackWrittenNs -1 when no ACK was sent), then summary lines
                     starting with '#'
  --record FILE      on exit, write what the device received as one JSON
                     object: each line's text, times (CLOCK_MONOTONIC ns),
                     when each of its ACKs was written, "outrun" (its first
                     byte came before the line before it was answered) and
                     "ignored" (after a restart, before a start command),
                     then totals
  --received FILE    on exit, write every byte received, as it came
  --image FILE       on exit, write the loaded memory image as Intel HEX
                     (LF line ends, 16 bytes per record)
  --quiet            no progress messages on standard error
  -h, --help         show this help
)";

// Status 2 means a bad command line. main() calls this before a device or a [Ports] entry exists,
// so there is nothing to undo; later failures give status 1.
int fail(const std::string &message)
{
    std::cerr << "hexvane-vboot: " << message << "\n(see hexvane-vboot --help)\n";
    return 2;
}

// Reads a decimal count of at most maxValue. The value is written on success alone, and 0 passes:
// callers that count from 1 test for that themselves.
bool parseCount(const std::string &text, long maxValue, long &value)
{
    // strtol would accept a sign, and it would read an empty text as 0 with nothing left over,
    // which the check below could not tell from a real 0.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // The end check refuses trailing text such as "12x". The maximum also lets callers convert the
    // result to int without loss when they pass a small enough limit.
    if (errno != 0 || *end != '\0' || parsed > maxValue)
        return false;
    value = parsed;
    return true;
}

// "5" or "5,9,12": line numbers from 1.
bool parseLines(const std::string &text, std::vector<long> &out)
{
    size_t pos = 0;
    for (;;) {
        const size_t comma = text.find(',', pos);
        long n = 0;
        // Without a further comma the length npos - pos is huge and substr stops at the end of the
        // text. For "5,9" the passes read "5" and then "9"; for "5," the second pass gets an empty
        // text, which parseCount refuses.
        if (!parseCount(text.substr(pos, comma - pos), LONG_MAX, n) || n < 1)
            return false;
        // Numbers found before a bad one stay in the list, so a caller must drop the list when the
        // result is false.
        out.push_back(n);
        if (comma == std::string::npos)
            return true;
        pos = comma + 1;
    }
}

// "LINE:VALUE", the line from 1; the value is left to the caller.
bool splitLineValue(const std::string &text, long &line, std::string &value)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos || !parseCount(text.substr(0, colon), LONG_MAX, line) ||
        line < 1)
        return false;
    value = text.substr(colon + 1);
    return true;
}

// Reads two hex digits per byte and appends: "0013" adds 0x00 and 0x13. On failure the bytes
// before the bad pair have already been added.
bool parseHexBytes(const std::string &text, std::string &out)
{
    if (text.empty() || text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char *end = nullptr;
        const std::string pair = text.substr(i, 2);
        const long b = std::strtol(pair.c_str(), &end, 16);
        // strtol skips a leading space or sign, so " 5" and "+5" would pass the end check; testing
        // the first character refuses them.
        if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0])))
            return false;
        out.push_back(char(b));
    }
    return true;
}

// \r, \n, \t, \\ and \xHH; false for any other escape.
bool unescape(const std::string &text, std::string &out)
{
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        // Steps from the backslash to the character after it; a backslash at the very end has none
        // and is an error.
        if (++i >= text.size())
            return false;
        switch (text[i]) {
        case 'r':
            out.push_back('\r');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 't':
            out.push_back('\t');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case 'x':
            // i stands on the x, so both digits exist only if i + 2 is still inside the text.
            if (i + 2 >= text.size() || !parseHexBytes(text.substr(i + 1, 2), out))
                return false;
            // Moves to the second digit; the loop's own step then goes past it.
            i += 2;
            break;
        default:
            return false;
        }
    }
    return true;
}

// Looks for the folder in the order XDG_CONFIG_HOME, HOME, then the user database. main() asks for
// it when --com is given without --config-dir.
std::string defaultConfigDir()
{
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    // A variable that is set but empty counts as unset; otherwise the path would come out empty.
    if (xdg && *xdg)
        return xdg;
    const char *home = std::getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.config";
    // For environments without HOME. If the user has no entry either, the result is relative to
    // the current folder.
    const passwd *pw = getpwuid(getuid());
    return std::string(pw && pw->pw_dir ? pw->pw_dir : ".") + "/.config";
}

// Contiguous runs of the sparse image, each through hexgen, with one end record.
std::string imageAsIntelHex(const std::map<uint32_t, uint8_t> &image)
{
    const std::string endRecord = ":00000001FF\n";
    std::string out;
    // The map runs in ascending address order, which both steps below need: neighbouring addresses
    // come one after another, and runs below 0x10000 come before any address record. Each
    // makeIntelHex call assumes an upper address of 0 at its start, so a low run placed after a
    // high one would land at the wrong address.
    auto it = image.begin();
    while (it != image.end()) {
        const uint32_t base = it->first;
        std::vector<uint8_t> run;
        // Held in 64 bits so that after 0xFFFFFFFF it becomes 0x100000000 and does not wrap to 0.
        uint64_t next = base;
        // Addresses 0, 1 and 0x100 give two runs: the first stops when the key 0x100 does not
        // match next, which is 2.
        while (it != image.end() && it->first == next) {
            run.push_back(it->second);
            ++it;
            ++next;
        }
        std::string part = hexgen::makeIntelHex(run, base, 16, hexgen::LineEnd::Lf);
        // Cuts the 12 characters of the part's own end record, since a reader would stop at the
        // first one. The length fits because the call above uses LF and keeps the final line end;
        // change one and the other must follow.
        part.resize(part.size() - endRecord.size());
        out += part;
    }
    // An empty image still gives a valid file with the end record alone.
    return out + endRecord;
}

bool writeTextFile(const std::string &path, const std::string &text)
{
    // Binary mode matters for --received, whose text is raw bytes from the line.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), std::streamsize(text.size()));
    // Closing first brings out errors that appear when the buffer is written.
    file.close();
    if (!file) {
        std::cerr << "hexvane-vboot: cannot write " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    return true;
}

// With several devices, each file and link of its own: -COMn before the
// extension of the last path component.
std::string perDevice(const std::string &path, int com, int count)
{
    // A single device keeps the path exactly as given, and an empty path keeps its meaning of "not
    // asked for".
    if (path.empty() || count == 1)
        return path;
    const size_t slash = path.rfind('/');
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    // A dot counts as the start of an extension only after the first character of the file name.
    // "img.hex" becomes "img-COM1.hex", but "out.d/img" has its dot in the folder and ".img"
    // starts with it, so both get the suffix at the end.
    if (dot == std::string::npos || dot <= name)
        dot = path.size();
    return path.substr(0, dot) + "-COM" + std::to_string(com) + path.substr(dot);
}

// One row per received line, then totals marked with # so that a reader of the rows can skip them.
// A missing ACK stays -1 here, while recordJson writes null for it.
std::string statsText(const vboot::VirtualBootloader &device)
{
    std::string text = "# firstByteNs completeNs ackWrittenNs (CLOCK_MONOTONIC ns, -1 = no ACK)\n";
    for (const vboot::LineTiming &t : device.timings()) {
        text += std::to_string(t.firstByteNs) + ' ' + std::to_string(t.completeNs) + ' ' +
                std::to_string(t.ackWrittenNs) + '\n';
    }
    text += "# lines " + std::to_string(device.lineCount()) + '\n';
    text += "# acks " + std::to_string(device.acksSent()) + '\n';
    text += "# bad_records " + std::to_string(device.badRecords()) + '\n';
    text += "# start_commands " + std::to_string(device.startCommands()) + '\n';
    text += "# image_bytes " + std::to_string(device.image().size()) + '\n';
    text += "# outrun " + std::to_string(device.outrunLines()) + '\n';
    text += "# hung_up " + std::to_string(device.hungUp() ? 1 : 0) + '\n';
    return text;
}

constexpr long kFirstCom = 1;
// Also the upper limit for --count, since each device takes a port number of its own.
constexpr long kLastCom = 8; // the window and hexvane flash list COM1 to COM8
// The byte that --stray and --banner may not contain. More ACKs have an option of their own,
// --extra-acks.
constexpr char kAckByte = 0x06;

// Tells whether --fault-com has something to act on. Write time, ACK delay and baud are left out
// because they apply to all devices. The XON between ACKs and the banner are left out because
// main() refuses them without the faults they belong to.
bool hasFault(const vboot::Options &o)
{
    return o.silentFromLine > 0 || o.hangUpAfterLine > 0 || o.junk || o.extraAcks > 0 ||
           !o.lostAckLines.empty() || !o.lateAckMs.empty() || !o.garbageBytes.empty() ||
           !o.strayBytes.empty() || o.restartAfterLine > 0;
}

// A device that behaves: the faults gone, the line speed and write time kept.
vboot::Options withoutFaults(const vboot::Options &o)
{
    // Starts from the defaults and copies what should stay, so a new option is dropped for the
    // well-behaved devices unless it is added here. A new fault belongs in hasFault() as well.
    vboot::Options clean;
    clean.writeTimeMs = o.writeTimeMs;
    clean.ackDelayMs = o.ackDelayMs;
    clean.baud = o.baud;
    return clean;
}

// Bytes as a JSON string: printable ASCII as it is, everything else escaped
// (a byte above 0x7F as the code point of the same value).
std::string jsonString(const std::string &bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            // An escape has 6 characters and a terminator, so 8 bytes are enough.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
            out += escaped;
        }
    }
    return out + '"';
}

// Builds the JSON object for --record from the device's lists. main() calls it after the devices
// have stopped, so lists fetched one after another belong together.
std::string recordJson(const vboot::VirtualBootloader &device)
{
    const std::vector<std::string> lines = device.lines();
    const std::vector<vboot::LineTiming> timings = device.timings();
    // Collects the ACK times of each line as comma-separated text. With --extra-acks 1 a line has
    // two writes, say at 100 and 187, and its entry becomes "100,187"; a line without an ACK keeps
    // an empty text and gives an empty array.
    std::vector<std::string> acks(lines.size());
    for (const vboot::AckWrite &a : device.ackWrites()) {
        // The line in an ACK record is an index from 0, unlike the numbers on the command line.
        // One outside the list is skipped, so it cannot index past the end.
        if (a.line >= 0 && size_t(a.line) < acks.size())
            acks[size_t(a.line)] +=
                (acks[size_t(a.line)].empty() ? "" : ",") + std::to_string(a.ns);
    }
    std::string text = "{\"lines\":[";
    // Lines and timings are separate lists joined by index; the shorter one sets the limit.
    for (size_t i = 0; i < lines.size() && i < timings.size(); ++i) {
        const vboot::LineTiming &t = timings[i];
        if (i > 0)
            text += ",\n";
        // The index goes out as i + 1, so the numbers match those given to the fault options.
        text += "{\"line\":" + std::to_string(i + 1) + ",\"text\":" + jsonString(lines[i]) +
                ",\"first_byte_ns\":" + std::to_string(t.firstByteNs) +
                ",\"complete_ns\":" + std::to_string(t.completeNs) + ",\"ack_ns\":" +
                (t.ackWrittenNs < 0 ? std::string("null") : std::to_string(t.ackWrittenNs)) +
                ",\"acks_ns\":[" + acks[i] + "]" + ",\"outrun\":" + (t.outrun ? "true" : "false") +
                ",\"ignored\":" + (t.ignored ? "true" : "false") + "}";
    }
    text += "],\n\"line_count\":" + std::to_string(lines.size()) +
            ",\"acks\":" + std::to_string(device.acksSent()) +
            ",\"outrun\":" + std::to_string(device.outrunLines()) +
            ",\"bad_records\":" + std::to_string(device.badRecords()) +
            ",\"start_commands\":" + std::to_string(device.startCommands()) +
            ",\"received_bytes\":" + std::to_string(device.received().size()) +
            ",\"image_bytes\":" + std::to_string(device.image().size()) +
            ",\"restarted\":" + (device.restarted() ? "true" : "false") +
            ",\"hung_up\":" + (device.hungUp() ? "true" : "false") + "}\n";
    return text;
}

// What main() keeps for one virtual device: its port number, the paths for its output, what is
// needed to put its [Ports] entry back, and what the progress messages last showed.
struct Board
{
    int com = 0;        // 0: no --com
    std::string prefix; // "COMn " before its lines when there are several
    std::unique_ptr<vboot::VirtualBootloader> device;
    std::string link, statsFile, imageFile, recordFile, receivedFile;
    // Set after the entry was written and cleared when it is put back, so restoreEntries() touches
    // just the entries this run has changed.
    bool entryWritten = false;
    // Filled in by writePortsEntry() and handed back to restorePortsEntry().
    vboot::PortsEntryBefore before;
    // The counters as last printed; the loop in main() prints again when one of them differs.
    size_t shownLines = 0, shownAcks = 0, shownBad = 0;
    bool shownHangUp = false;
};

} // namespace

int main(int argc, char **argv)
{
    vboot::Options options;
    long com = 0, count = 1;
    std::set<long> faultComs;
    std::string configDir, link, statsFile, imageFile, recordFile, receivedFile;
    bool quiet = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](long maxValue, long &out) {
            return i + 1 < argc && parseCount(argv[++i], maxValue, out);
        };
        auto text = [&](std::string &out) {
            if (i + 1 >= argc || !*argv[i + 1])
                return false;
            out = argv[++i];
            return true;
        };
        long n = 0;
        if (arg == "-h" || arg == "--help") {
            std::cout << usage;
            return 0;
        } else if (arg == "--write-ms" || arg == "--ack-delay-ms" || arg == "--extra-acks") {
            if (!number(3600000, n))
                return fail(arg + " needs a number");
            if (arg == "--write-ms")
                options.writeTimeMs = int(n);
            else if (arg == "--ack-delay-ms")
                options.ackDelayMs = int(n);
            else
                options.extraAcks = int(n);
        } else if (arg == "--baud") {
            // 0 would mean "not paced" inside, which is what leaving it out says.
            if (!number(100000000, n) || n < 1)
                return fail("--baud needs a speed in baud, 1 or more");
            options.baud = int(n);
        } else if (arg == "--silent-from" || arg == "--hang-up-after") {
            if (!number(LONG_MAX, n) || n < 1)
                return fail(arg + " needs a line number (1 = first line)");
            (arg == "--silent-from" ? options.silentFromLine : options.hangUpAfterLine) = n;
        } else if (arg == "--junk") {
            options.junk = true;
        } else if (arg == "--xon-between-acks") {
            options.xonBetweenAcks = true;
        } else if (arg == "--lose-ack") {
            std::vector<long> lines;
            if (i + 1 >= argc || !parseLines(argv[++i], lines))
                return fail("--lose-ack needs line numbers (1 = first line), e.g. 5 or 5,9");
            options.lostAckLines.insert(lines.begin(), lines.end());
        } else if (arg == "--late-ack" || arg == "--garbage" || arg == "--stray") {
            long line = 0;
            std::string value;
            const bool split = i + 1 < argc && splitLineValue(argv[++i], line, value);
            if (arg == "--late-ack") {
                if (!split || !parseCount(value, 3600000, n))
                    return fail("--late-ack needs LINE:MS, e.g. 12:1900");
                options.lateAckMs[line] = int(n);
            } else if (arg == "--garbage") {
                if (!split || !parseCount(value, 1000000, n) || n < 1)
                    return fail("--garbage needs LINE:BYTES, e.g. 12:40");
                options.garbageBytes[line] = int(n);
            } else {
                std::string bytes;
                if (!split || !parseHexBytes(value, bytes))
                    return fail("--stray needs LINE:HEX, e.g. 12:0013 (NUL, XOFF)");
                if (bytes.find(kAckByte) != std::string::npos)
                    return fail("--stray cannot send an ACK (06): see --extra-acks");
                options.strayBytes[line] += bytes;
            }
        } else if (arg == "--restart-after") {
            if (!number(LONG_MAX, n) || n < 1)
                return fail("--restart-after needs a line number (1 = first line)");
            options.restartAfterLine = n;
        } else if (arg == "--banner") {
            std::string value;
            if (!text(value) || !unescape(value, options.restartBanner))
                return fail("--banner needs a text (escapes: \\r \\n \\t \\\\ \\xHH)");
            if (options.restartBanner.find(kAckByte) != std::string::npos)
                return fail("--banner cannot hold an ACK (\\x06)");
        } else if (arg == "--com") {
            if (!number(LONG_MAX, com) || com < kFirstCom || com > kLastCom)
                return fail("--com needs a port number 1..8: the window and hexvane flash "
                            "know COM1 to COM8 only");
        } else if (arg == "--count") {
            if (!number(LONG_MAX, count) || count < 1 || count > kLastCom)
                return fail("--count needs a number of devices 1..8");
        } else if (arg == "--fault-com") {
            if (!number(LONG_MAX, n) || n < kFirstCom || n > kLastCom)
                return fail("--fault-com needs a port number 1..8");
            faultComs.insert(n);
        } else if (arg == "--config-dir") {
            if (!text(configDir))
                return fail("--config-dir needs a folder");
        } else if (arg == "--link") {
            if (!text(link))
                return fail("--link needs a path");
        } else if (arg == "--stats") {
            if (!text(statsFile))
                return fail("--stats needs a file name");
        } else if (arg == "--image") {
            if (!text(imageFile))
                return fail("--image needs a file name");
        } else if (arg == "--record") {
            if (!text(recordFile))
                return fail("--record needs a file name");
        } else if (arg == "--received") {
            if (!text(receivedFile))
                return fail("--received needs a file name");
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            return fail("unknown argument '" + arg + "'");
        }
    }
    if (!configDir.empty() && com == 0)
        return fail("--config-dir only matters with --com");
    if (!configDir.empty()) {
        struct stat st
        {
        };
        if (::stat(configDir.c_str(), &st) != 0)
            return fail("--config-dir " + configDir + ": " + std::strerror(errno));
        if (!S_ISDIR(st.st_mode))
            return fail("--config-dir " + configDir + " is not a folder");
    }
    if (count > 1 && com == 0)
        return fail("--count needs --com, the first port number");
    if (com + count - 1 > kLastCom)
        return fail("--com " + std::to_string(com) + " --count " + std::to_string(count) +
                    " runs past COM8, the last port the window and hexvane flash know");
    if (!options.restartBanner.empty() && options.restartAfterLine == 0)
        return fail("--banner only matters with --restart-after");
    if (options.xonBetweenAcks && options.extraAcks == 0)
        return fail("--xon-between-acks only matters with --extra-acks");
    if (!faultComs.empty()) {
        if (!hasFault(options))
            return fail("--fault-com needs --silent-from or --hang-up-after, or another fault "
                        "(see Faults in --help)");
        for (long k : faultComs) {
            if (k < com || k > com + count - 1)
                return fail("--fault-com " + std::to_string(k) + " is not one of the devices");
        }
    }

    // Blocked before the device threads exist, so they inherit the mask and only
    // sigtimedwait() below sees these signals. A closed standard output must not
    // end the program before the [Ports] entries are put back.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<Board> boards(static_cast<size_t>(count));
    for (size_t k = 0; k < boards.size(); ++k) {
        Board &b = boards[k];
        b.com = com > 0 ? int(com + long(k)) : 0;
        b.prefix = count > 1 ? "COM" + std::to_string(b.com) + " " : "";
        b.link = perDevice(link, b.com, int(count));
        b.statsFile = perDevice(statsFile, b.com, int(count));
        b.imageFile = perDevice(imageFile, b.com, int(count));
        b.recordFile = perDevice(recordFile, b.com, int(count));
        b.receivedFile = perDevice(receivedFile, b.com, int(count));
        vboot::Options own = options;
        if (!faultComs.empty() && !faultComs.count(b.com))
            own = withoutFaults(options);
        b.device = std::make_unique<vboot::VirtualBootloader>(own);
        if (!b.link.empty())
            b.device->setLinkPath(b.link);
        std::string error;
        if (!b.device->start(&error)) {
            std::cerr << "hexvane-vboot: cannot create the device"
                      << (b.com > 0 && count > 1 ? " for COM" + std::to_string(b.com) : "") << ": "
                      << error << "\n";
            return 1;
        }
    }

    if (com > 0 && configDir.empty())
        configDir = defaultConfigDir();
    // Puts back every entry set so far, the last one first, so the one that
    // added the [Ports] group finds it empty again; true if all went well.
    auto restoreEntries = [&] {
        bool ok = true;
        for (auto it = boards.rbegin(); it != boards.rend(); ++it) {
            Board &b = *it;
            std::string error;
            if (!b.entryWritten)
                continue;
            b.entryWritten = false;
            if (!vboot::restorePortsEntry(configDir, b.com, b.device->devicePath(), b.before,
                                          &error)) {
                std::cerr << "hexvane-vboot: cannot put back COM" << b.com << ": " << error << "\n";
                ok = false;
            }
        }
        return ok;
    };
    for (Board &b : boards) {
        std::string error;
        if (b.com == 0)
            break;
        if (!vboot::writePortsEntry(configDir, b.com, b.device->devicePath(), &error, &b.before)) {
            std::cerr << "hexvane-vboot: cannot set COM" << b.com << ": " << error << "\n";
            restoreEntries();
            return 1;
        }
        b.entryWritten = true;
    }

    for (const Board &b : boards) {
        std::cout << "device: " << b.device->devicePath() << "\n";
        if (!b.link.empty())
            std::cout << "pty: " << b.device->slavePath() << "\n";
        if (b.com > 0)
            std::cout << "port: COM" << b.com << " in " << vboot::settingsFilePath(configDir) << "\n";
    }
    std::cout << std::flush;
    if (!quiet) {
        if (count > 1)
            std::cerr << "Waiting for the host on COM" << com << " to COM" << com + count - 1;
        else
            std::cerr << "Waiting for the host on " << boards[0].device->devicePath();
        std::cerr << "; Ctrl+C stops.\n";
    }

    for (;;) {
        const timespec tick{0, 250000000};
        const int sig = sigtimedwait(&signals, nullptr, &tick);
        if (sig > 0)
            break;
        if (quiet)
            continue;
        for (Board &b : boards) {
            const size_t lines = b.device->lineCount();
            const size_t acks = b.device->acksSent();
            const size_t bad = b.device->badRecords();
            if (lines != b.shownLines || acks != b.shownAcks || bad != b.shownBad) {
                std::cerr << b.prefix << "lines " << lines << ", acks " << acks << ", bad records "
                          << bad << "\n";
                b.shownLines = lines;
                b.shownAcks = acks;
                b.shownBad = bad;
            }
            if (b.device->hungUp() && !b.shownHangUp) {
                std::cerr << b.prefix << "hung up after line " << lines << " (as a pulled cable)\n";
                b.shownHangUp = true;
            }
        }
    }
    int status = restoreEntries() ? 0 : 1;
    for (Board &b : boards)
        b.device->stop();

    for (const Board &b : boards) {
        const vboot::VirtualBootloader &device = *b.device;
        const auto image = device.image();
        if (!b.statsFile.empty() && !writeTextFile(b.statsFile, statsText(device)))
            status = 1;
        if (!b.imageFile.empty() && !writeTextFile(b.imageFile, imageAsIntelHex(image)))
            status = 1;
        if (!b.recordFile.empty() && !writeTextFile(b.recordFile, recordJson(device)))
            status = 1;
        if (!b.receivedFile.empty() && !writeTextFile(b.receivedFile, device.received()))
            status = 1;
        std::cout << b.prefix << "lines: " << device.lineCount() << ", acks: " << device.acksSent()
                  << ", bad records: " << device.badRecords()
                  << ", start commands: " << device.startCommands() << ", image: " << image.size()
                  << " bytes";
        // Only when they happened, so a well-behaved run reads as it always has.
        if (device.outrunLines() > 0)
            std::cout << ", outrun: " << device.outrunLines()
                      << (device.outrunLines() == 1 ? " line" : " lines");
        if (device.restarted())
            std::cout << ", restarted";
        // What the host sent before its first start command (a text for the
        // firmware, as hexvane flash --enter sends), at the speed it had set.
        const std::string received = device.received();
        const size_t start = received.find(std::string(protocol::kStartCommand, protocol::kStartCommandSize));
        if (start != std::string::npos && start > 0) {
            int baud = 0;
            for (const vboot::SpeedRun &run : device.receivedSpeeds()) {
                if (run.offset == 0)
                    baud = run.baud;
            }
            std::cout << ", before the start command: " << start << (start == 1 ? " byte" : " bytes");
            if (baud > 0)
                std::cout << " at " << baud << " bps";
        }
        std::cout << std::endl;
    }
    return status;
}
