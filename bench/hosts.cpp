/*
 * Measures one flash of an image from start to finish. RunTransfer starts the devices, lets one of
 * three hosts flash them and fill in a Transfer, then stops the devices and adds the timings they
 * recorded. Host and device times can be compared because they are read from the same monotonic
 * clock. Errors end the benchmark through Die, so a Transfer that is returned is complete.
 */
#include "hosts.h"

#include "floorrun.h"
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>
#include <unistd.h>

namespace bench {
namespace {

// User plus system time of the calling thread alone, so the fleet's reader thread, which lives in
// this same process, is not charged to the floor loop.
double threadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The window runs in this program's --host-run mode.
const std::string &selfPath()
{
    static const std::string path = [] {
        char self[4096];
        // readlink writes no terminating NUL, so the string is built from the returned length.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            Die("cannot find its own program file");
        return std::string(self, size_t(n));
    }();
    return path;
}

// The child does the measuring and prints its figures, which are picked out of its output by name.
// It exits with 0 only when the completion message appeared and its CPU spans were seen, so the
// figures are read after that check.
void runWindow(const std::string &name, const Image &image, const TransferSetup &setup,
               const std::string &config, Transfer *t)
{
    SpawnOptions options;
    options.set = setup.windowEnv;
    options.set.push_back("XDG_CONFIG_HOME=" + config);
    options.err = ErrorOutput::Inherit;
    Child child =
        Spawn({selfPath(), "--host-run", image.path, std::to_string(image.lines.size())}, options);
    if (child.pid < 0)
        Die(std::string("cannot start the Hexvane run: ") + std::strerror(errno));
    const Exit e = Collect(child);
    if (!e.ok)
        Die(name + ": the Hexvane run failed (message: " + Field(e.out, "message") + ")");
    t->startNs = std::atoll(Field(e.out, "click_ns").c_str());
    t->endNs = std::atoll(Field(e.out, "done_ns").c_str());
    t->wallS = std::atof(Field(e.out, "run_wall_s").c_str());
    t->cpuS = std::atof(Field(e.out, "run_cpu_s").c_str());
    t->switches = std::atol(Field(e.out, "run_switches").c_str());
    t->peakRssKiB = std::atol(Field(e.out, "peak_rss_kib").c_str());
    t->accessibilityActive = Field(e.out, "accessibility_active") == "1";
    t->toFirstLineCpuS = std::atof(Field(e.out, "to_first_line_cpu_s").c_str());
    t->linesCpuS = std::atof(Field(e.out, "lines_cpu_s").c_str());
    t->toMessageCpuS = std::atof(Field(e.out, "to_message_cpu_s").c_str());
}

void runCommandLine(const std::string &name, const Image &image, const TransferSetup &setup,
                    const std::string &config, Transfer *t)
{
    std::vector<std::string> args = {"flash"};
    // Two boards give "flash -p COM1 -p COM2", followed by the speed and the file: one process
    // flashes them all.
    for (int k = 1; k <= setup.boards; ++k)
        args.insert(args.end(), {"-p", "COM" + std::to_string(k)});
    args.insert(args.end(), {"-s", std::to_string(kBaud), image.path});
    const Exit e = RunHexvane(args, config);
    if (!e.ok)
        Die(name + ": hexvane flash exited with " + std::to_string(e.code) + ": " +
            FirstLine(e.err));
    t->startNs = e.startNs;
    t->endNs = e.endNs;
    t->wallS = e.wallS();
    t->cpuS = e.cpuS;
}

void runFloor(const std::string &name, const Image &image, const DeviceFleet &fleet, Transfer *t)
{
    std::string error;
    const double cpuBefore = threadCpuSeconds();
    // Both start at cpuBefore so that the spans come out as 0 if no line is handed over. The first
    // line sets both marks and the last moves only lastLine. With readings of 1.00, 1.01, 1.21 and
    // 1.22 s the spans are 0.01, 0.20 and 0.01 s, which add up to cpuS; a single line gives a
    // linesCpuS of 0.
    double firstLine = cpuBefore, lastLine = cpuBefore;
    t->startNs = MonotonicNs();
    const auto handed = [&](size_t index) {
        const double now = threadCpuSeconds();
        if (index == 0)
            firstLine = now;
        lastLine = now;
    };
    if (!RunFloor(fleet.device(), image.lines, &error, handed))
        Die(name + ": " + error);
    t->endNs = MonotonicNs();
    const double cpuAfter = threadCpuSeconds();
    t->cpuS = cpuAfter - cpuBefore;
    t->toFirstLineCpuS = firstLine - cpuBefore;
    t->linesCpuS = lastLine - firstLine;
    t->toMessageCpuS = cpuAfter - lastLine;
    t->wallS = double(t->endNs - t->startNs) / 1e9;
}

} // namespace

// Needs at least one timing for every board, since back() is taken unchecked. With endNs at 900
// and boards whose last lines completed at 950 and 940, the result is 950.
int64_t Transfer::lastNs() const
{
    int64_t last = endNs;
    for (const std::vector<LineTiming> &board : timings)
        last = std::max(last, board.back().completeNs);
    return last;
}

Transfer RunTransfer(const std::string &name, const Image &image, Host host,
                     const TransferSetup &setup)
{
    const std::string config = WorkPath(name + "-config");
    DeviceFleet fleet;
    std::string error;
    // Comes before the host runs, because the host finds its ports through this config folder or,
    // for the floor loop, asks the fleet for the device path.
    if (!fleet.start(config, WorkPath(name + ".stats"), setup.boards, setup.deviceArgs, &error))
        Die(name + ": " + error);

    Transfer t;
    switch (host) {
    case Host::Window:
        runWindow(name, image, setup, config, &t);
        break;
    case Host::CommandLine:
        runCommandLine(name, image, setup, config, &t);
        break;
    case Host::Floor:
        runFloor(name, image, fleet, &t);
        break;
    }
    // The last line may still be on its way through the paced wire.
    if (!fleet.waitForLines(image.lines.size(), 60000))
        Die(name + ": a device did not receive every line");
    // Only after the wait above: stopping earlier could cut off lines still being received and
    // leave the timings short.
    if (!fleet.stop(&t.timings, &error))
        Die(name + ": " + error);
    // A board with too few or too many lines would give figures for a different transfer. Index 0
    // is COM1, hence k + 1 in the message.
    for (size_t k = 0; k < t.timings.size(); ++k) {
        if (t.timings[k].size() != image.lines.size())
            Die(name + ": COM" + std::to_string(k + 1) + " saw " +
                std::to_string(t.timings[k].size()) + " lines, not " +
                std::to_string(image.lines.size()));
    }
    return t;
}

// Returns while the program is still running, so the caller has to collect the child; RunHexvane
// does both steps and blocks until it exits.
Child SpawnHexvane(const std::vector<std::string> &args, const std::string &configDir)
{
    std::vector<std::string> argv = {HEXVANE_APP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.set = {"XDG_CONFIG_HOME=" + configDir};
    // The command line needs no display, and is measured without one.
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    Child child = Spawn(argv, options);
    if (child.pid < 0)
        Die(std::string("cannot start hexvane: ") + std::strerror(errno));
    return child;
}

Exit RunHexvane(const std::vector<std::string> &args, const std::string &configDir)
{
    Child child = SpawnHexvane(args, configDir);
    return Collect(child);
}

// Without a newline find gives npos and the whole text is returned; empty text stays empty.
std::string FirstLine(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

} // namespace bench
