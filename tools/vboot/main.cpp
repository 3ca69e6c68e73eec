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
#include <string>
#include <vector>

#include <pwd.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace {

const char usage[] =
    R"(Usage: hexvane-vboot [options]

A virtual PIC serial bootloader on a pseudo-terminal: rehearse a flash with
Hexvane without any hardware. It answers every CR-terminated line with
XOFF, ACK, XON (no ACK for a line that is not a valid Intel HEX record),
ignores LF and the STX 'R' start command, and keeps the loaded image.

  1. Start it:   hexvane-vboot --com 9
  2. In Hexvane, pick COM9 as the port, choose a HEX file and flash.
  3. Stop it with Ctrl+C; it prints what it received.

  A slow, noisy device:  hexvane-vboot --com 9 --baud 19200 --write-ms 5 --junk

The first line on standard output is "device: PATH", the serial device to open
(the pty, or the --link path). It runs until SIGINT, SIGTERM or SIGHUP.

Where Hexvane finds the port:
  --com N            set COMN=PATH in [Ports] of Vantrel.conf, so Hexvane's
                     port COMN is this device (other settings are kept)
  --config-dir DIR   folder of Vantrel.conf (default: $XDG_CONFIG_HOME, else
                     ~/.config)
  --link PATH        keep a symlink PATH to the pty, whose number changes on
                     every run; --com then stores PATH

How the device behaves (all off by default):
  --write-ms N       flash write time per line, before the ACK (ms)
  --ack-delay-ms N   extra delay before the ACK (ms)
  --silent-from N    from line N on, send nothing at all (a hung device)
  --hang-up-after N  after line N, close the port without replying (a pulled
                     cable); the host's reads then fail, and the device stays
                     gone until hexvane-vboot is started again
  --baud N           pace both directions like an 8N1 UART at N baud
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

} // namespace

int main(int argc, char **argv)
{
    vboot::Options options;
    long com = 0;
    std::string configDir, link, statsFile, imageFile;
    bool quiet = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto count = [&](long maxValue, long &out) {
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
        } else if (arg == "--write-ms" || arg == "--ack-delay-ms" || arg == "--baud" ||
                   arg == "--extra-acks") {
            if (!count(arg == "--baud" ? 100000000 : 3600000, n))
                return fail(arg + " needs a number");
            if (arg == "--write-ms")
                options.writeTimeMs = int(n);
            else if (arg == "--ack-delay-ms")
                options.ackDelayMs = int(n);
            else if (arg == "--baud")
                options.baud = int(n);
            else
                options.extraAcks = int(n);
        } else if (arg == "--silent-from" || arg == "--hang-up-after") {
            if (!count(LONG_MAX, n) || n < 1)
                return fail(arg + " needs a line number (1 = first line)");
            (arg == "--silent-from" ? options.silentFromLine : options.hangUpAfterLine) = n;
        } else if (arg == "--junk") {
            options.junk = true;
        } else if (arg == "--com") {
            if (!count(255, com) || com < 1)
                return fail("--com needs a port number 1..255");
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

    // Blocked before the device thread exists, so it inherits the mask and only
    // sigtimedwait() below sees these signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    vboot::VirtualBootloader device(options);
    if (!link.empty())
        device.setLinkPath(link);
    std::string error;
    if (!device.start(&error)) {
        std::cerr << "hexvane-vboot: cannot create the device: " << error << "\n";
        return 1;
    }
    std::cout << "device: " << device.devicePath() << std::endl;
    if (!link.empty())
        std::cout << "pty: " << device.slavePath() << std::endl;
    if (com > 0) {
        if (configDir.empty())
            configDir = defaultConfigDir();
        if (!vboot::writePortsEntry(configDir, int(com), device.devicePath(), &error)) {
            std::cerr << "hexvane-vboot: cannot set COM" << com << ": " << error << "\n";
            return 1;
        }
        std::cout << "port: COM" << com << " in " << configDir << "/Vantrel.conf" << std::endl;
    }
    if (!quiet)
        std::cerr << "Waiting for the host on " << device.devicePath() << "; Ctrl+C stops.\n";

    size_t shownLines = 0, shownAcks = 0, shownBad = 0;
    bool shownHangUp = false;
    for (;;) {
        const timespec tick{0, 250000000};
        const int sig = sigtimedwait(&signals, nullptr, &tick);
        if (sig > 0)
            break;
        if (quiet)
            continue;
        const size_t lines = device.lineCount();
        const size_t acks = device.acksSent();
        const size_t bad = device.badRecords();
        if (lines != shownLines || acks != shownAcks || bad != shownBad) {
            std::cerr << "lines " << lines << ", acks " << acks << ", bad records " << bad << "\n";
            shownLines = lines;
            shownAcks = acks;
            shownBad = bad;
        }
        if (device.hungUp() && !shownHangUp) {
            std::cerr << "hung up after line " << lines << " (as a pulled cable)\n";
            shownHangUp = true;
        }
    }
    device.stop();

    const auto image = device.image();
    int status = 0;
    if (!statsFile.empty()) {
        std::string text =
            "# firstByteNs completeNs ackWrittenNs (CLOCK_MONOTONIC ns, -1 = no ACK)\n";
        for (const vboot::LineTiming &t : device.timings()) {
            text += std::to_string(t.firstByteNs) + ' ' + std::to_string(t.completeNs) + ' ' +
                    std::to_string(t.ackWrittenNs) + '\n';
        }
        text += "# lines " + std::to_string(device.lineCount()) + '\n';
        text += "# acks " + std::to_string(device.acksSent()) + '\n';
        text += "# bad_records " + std::to_string(device.badRecords()) + '\n';
        text += "# start_commands " + std::to_string(device.startCommands()) + '\n';
        text += "# image_bytes " + std::to_string(image.size()) + '\n';
        text += "# hung_up " + std::to_string(device.hungUp() ? 1 : 0) + '\n';
        if (!writeTextFile(statsFile, text))
            status = 1;
    }
    if (!imageFile.empty() && !writeTextFile(imageFile, imageAsIntelHex(image)))
        status = 1;

    std::cout << "lines: " << device.lineCount() << ", acks: " << device.acksSent()
              << ", bad records: " << device.badRecords()
              << ", start commands: " << device.startCommands() << ", image: " << image.size()
              << " bytes" << std::endl;
    return status;
}
