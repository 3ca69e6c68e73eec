// hexvane-vboot: the virtual bootloader as a program, for rehearsing a flash
// without hardware and for scripted tests of the real application.

#include "hexgen.h"
#include "virtualbootloader.h"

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

Standard output shows, for each device in turn, "device: PATH" (the serial
device to open: the pty, or the --link path), then "pty: PTY" with --link and
"port: COMn in FILE" with --com. By then every [Ports] entry is written. It
runs until SIGINT, SIGTERM or SIGHUP; then each [Ports] entry it set holds
again what it held before (or is removed if there was none; one that meanwhile
names another device is left alone), and it prints what the device received
in one "lines: ..." line (with --count, one "COMn lines: ..." line per device).

Where Hexvane finds the port:
  --com N            set COMN=PATH in [Ports] of Vantrel.conf, so Hexvane's
                     port COMN is this device (other settings are kept); the
                     window lists COM1 to COM8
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
  --silent-from N    from line N on, send nothing at all (a hung device)
  --hang-up-after N  after line N, close the port without replying (a pulled
                     cable); the host's reads then fail, and the device stays
                     gone until hexvane-vboot is started again
  --fault-com K      --silent-from and --hang-up-after apply to COMK only, the
                     other devices behave well; may be given more than once
  --baud N           pace both directions like an 8N1 UART at N baud (N >= 1)
  --junk             send junk bytes (XON, XOFF, STX, LF, random; never ACK)
                     between the replies: back to back with --baud, else
                     32 bytes every millisecond
  --extra-acks N     send N more ACKs after each ACK (1 = double ACK)

Output:
  --stats FILE       on exit, write one line per received line:
                     "firstByteNs completeNs ackWrittenNs" (CLOCK_MONOTONIC;
                     ackWrittenNs -1 when no ACK was sent), then summary lines
                     starting with '#'
  --image FILE       on exit, write the loaded memory image as Intel HEX
                     (LF line ends, 16 bytes per record)
  --quiet            no progress messages on standard error
  -h, --help         show this help
)";

int fail(const std::string &message)
{
    std::cerr << "hexvane-vboot: " << message << "\n(see hexvane-vboot --help)\n";
    return 2;
}

bool parseCount(const std::string &text, long maxValue, long &value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed > maxValue)
        return false;
    value = parsed;
    return true;
}

std::string defaultConfigDir()
{
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg)
        return xdg;
    const char *home = std::getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.config";
    const passwd *pw = getpwuid(getuid());
    return std::string(pw && pw->pw_dir ? pw->pw_dir : ".") + "/.config";
}

// Contiguous runs of the sparse image, each through hexgen, with one end record.
std::string imageAsIntelHex(const std::map<uint32_t, uint8_t> &image)
{
    const std::string endRecord = ":00000001FF\n";
    std::string out;
    auto it = image.begin();
    while (it != image.end()) {
        const uint32_t base = it->first;
        std::vector<uint8_t> run;
        uint64_t next = base;
        while (it != image.end() && it->first == next) {
            run.push_back(it->second);
            ++it;
            ++next;
        }
        std::string part = hexgen::makeIntelHex(run, base, 16, hexgen::LineEnd::Lf);
        part.resize(part.size() - endRecord.size());
        out += part;
    }
    return out + endRecord;
}

bool writeTextFile(const std::string &path, const std::string &text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), std::streamsize(text.size()));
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
    if (path.empty() || count == 1)
        return path;
    const size_t slash = path.rfind('/');
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= name)
        dot = path.size();
    return path.substr(0, dot) + "-COM" + std::to_string(com) + path.substr(dot);
}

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
    text += "# hung_up " + std::to_string(device.hungUp() ? 1 : 0) + '\n';
    return text;
}

struct Board
{
    int com = 0;        // 0: no --com
    std::string prefix; // "COMn " before its lines when there are several
    std::unique_ptr<vboot::VirtualBootloader> device;
    std::string link, statsFile, imageFile;
    bool entryWritten = false;
    vboot::PortsEntryBefore before;
    size_t shownLines = 0, shownAcks = 0, shownBad = 0;
    bool shownHangUp = false;
};

} // namespace

int main(int argc, char **argv)
{
    vboot::Options options;
    long com = 0, count = 1;
    std::set<long> faultComs;
    std::string configDir, link, statsFile, imageFile;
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
        } else if (arg == "--com") {
            if (!number(255, com) || com < 1)
                return fail("--com needs a port number 1..255");
        } else if (arg == "--count") {
            if (!number(255, count) || count < 1)
                return fail("--count needs a number of devices 1..255");
        } else if (arg == "--fault-com") {
            if (!number(255, n) || n < 1)
                return fail("--fault-com needs a port number 1..255");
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
    if (com + count - 1 > 255)
        return fail("--com " + std::to_string(com) + " --count " + std::to_string(count) +
                    " runs past COM255");
    if (!faultComs.empty()) {
        if (options.silentFromLine == 0 && options.hangUpAfterLine == 0)
            return fail("--fault-com needs --silent-from or --hang-up-after");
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
        vboot::Options own = options;
        if (!faultComs.empty() && !faultComs.count(b.com))
            own.silentFromLine = own.hangUpAfterLine = 0;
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
            std::cout << "port: COM" << b.com << " in " << configDir << "/Vantrel.conf\n";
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
        std::cout << b.prefix << "lines: " << device.lineCount() << ", acks: " << device.acksSent()
                  << ", bad records: " << device.badRecords()
                  << ", start commands: " << device.startCommands() << ", image: " << image.size()
                  << " bytes" << std::endl;
    }
    return status;
}
