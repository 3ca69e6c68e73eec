// How long a user waits from starting the program: for the window to show,
// and on the command line for the device to hear the start command.

#include "hosts.h"
#include "parts.h"
#include "report.h"

#include "protocol/protocol.h"
#include "settings/settingskeys.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace bench {
namespace {

constexpr int kRuns = 9;
constexpr size_t kCliImage = 32 * 1024;

// COM1..COM8 entries in the [Ports] group of the settings file in configDir,
// read as text: this process has no settings store of its own.
int mappedPorts(const std::string &configDir)
{
    using namespace settingskeys;
    std::ifstream in(configDir + "/" + kApplication + ".conf");
    const std::string group = std::string("[") + kPortsSection + "]";
    const size_t prefix = std::strlen(kPortPrefix);
    std::string line;
    bool ports = false;
    int count = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[')
            ports = line.compare(0, group.size(), group) == 0;
        else if (ports && line.size() > prefix + 2 && line.compare(0, prefix, kPortPrefix) == 0 &&
                 line[prefix] >= '1' && line[prefix] <= '8' && line[prefix + 1] == '=')
            ++count;
    }
    return count;
}

// A pseudo-terminal of the benchmark's own: the master is watched for the
// first byte the program writes.
struct Pty
{
    int master = -1, slave = -1;
    std::string path;
    ~Pty()
    {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
    }
    bool open()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        const char *name = ptsname(master);
        if (!name)
            return false;
        path = name;
        // Held open, so the master sees no hang-up before the program opens it.
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (slave < 0 || tcgetattr(slave, &tio) != 0)
            return false;
        cfmakeraw(&tio);
        return tcsetattr(slave, TCSANOW, &tio) == 0;
    }
};

// When the first byte reaches the pty's master, or -1 when the program ends
// (its standard output closes) or nothing comes for 10 s.
int64_t firstByteNs(const Pty &pty, const Child &child, char *first)
{
    for (;;) {
        pollfd fds[2] = {{pty.master, POLLIN, 0}, {child.out, POLLIN, 0}};
        const int rc = ::poll(fds, 2, 10000);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0 || (fds[1].revents & (POLLIN | POLLHUP)))
            return -1;
        if (fds[0].revents & POLLIN)
            return ::read(pty.master, first, 1) == 1 ? MonotonicNs() : -1;
    }
}

} // namespace

void PartStartup()
{
    Note("start-up: hexvane, empty config, " + std::to_string(kRuns) + " runs");
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        SpawnOptions options;
        options.set = {"XDG_CONFIG_HOME=" + WorkPath("startup-" + std::to_string(i)),
                       "QT_QPA_PLATFORM=offscreen", "HEXVANE_REPORT_STARTUP=1"};
        options.err = ErrorOutput::Inherit;
        Child child = Spawn({HEXVANE_APP_PATH}, options);
        if (child.pid < 0)
            Die(std::string("cannot start hexvane: ") + std::strerror(errno));
        const Exit e = Collect(child);
        const std::string shown = Field(e.out, "shown_ns");
        if (!e.ok || shown.empty())
            Die("start-up: hexvane did not report its window");
        ms.push_back(double(std::atoll(shown.c_str()) - e.startNs) / 1e6);
    }
    Describe("start-up: process created -> window first exposed and painted (offscreen "
             "platform), empty config folder each run, median of %d runs; after start-up %d of "
             "COM1..COM8 were mapped (the machine's own serial devices, numbered by the program)",
             kRuns, mappedPorts(WorkPath("startup-0")));
    Figure("startup_median", Median(ms), "ms");
    Figure("startup_max", MaxOf(ms), "ms");
}

void PartCliStartup()
{
    Note("cli-startup: hexvane flash, process start -> first byte, " + std::to_string(kRuns) +
         " runs");
    const Image image = MakeImage("cli-startup", kCliImage);
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        const std::string config = WorkPath("cli-startup-" + std::to_string(i));
        std::error_code ignored;
        std::filesystem::create_directories(config, ignored);
        Pty pty;
        if (!pty.open())
            Die(std::string("cli-startup: cannot make a pseudo-terminal: ") + std::strerror(errno));
        Child child = SpawnHexvane(
            {"flash", "-p", pty.path, "-s", std::to_string(kBaud), image.path}, config);
        char first = 0;
        const int64_t firstNs = firstByteNs(pty, child, &first);
        ::kill(child.pid, SIGTERM);
        const Exit e = Collect(child);
        if (firstNs < 0 || first != protocol::kStartCommand[0])
            Die("cli-startup: no start command from hexvane flash (exit " + std::to_string(e.code) +
                ": " + FirstLine(e.err) + ")");
        ms.push_back(double(firstNs - e.startNs) / 1e6);
    }
    Describe("cli-startup: `hexvane flash -p PTY` (no display) of a %zu-byte image: process "
             "created -> the start command's first byte at the other end of the pty; empty "
             "config folder each run (the machine's serial devices numbered, the file checked, "
             "the port opened), median of %d runs",
             image.dataBytes, kRuns);
    Figure("cli_startup_median", Median(ms), "ms");
    Figure("cli_startup_max", MaxOf(ms), "ms");
}

} // namespace bench
