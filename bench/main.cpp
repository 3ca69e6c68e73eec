// hexvane-bench: how fast Hexvane's flash run is, against the virtual
// bootloader (hexvane-vboot) running as a separate process on a
// pseudo-terminal. Figures are printed as "name: value unit", one per line;
// lines starting with '#' say what a figure means.

#include "benchprocess.h"
#include "clirun.h"
#include "floorrun.h"
#include "hexgen.h"
#include "hostrun.h"
#include "wirefigures.h"
#include "xsession.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using bench::Image;
using bench::kBaud;
using bench::LineTiming;

constexpr int kWireWriteMs = 2;
constexpr int kIdleWriteMs = 20;
constexpr size_t kTurnaroundImage = 128 * 1024;
constexpr size_t kWireImage = 32 * 1024;
constexpr size_t kIdleImage = 16 * 1024;
constexpr size_t kSmallIdleImage = 2 * 1024;
constexpr int kX11Runs = 3;
constexpr size_t kSmallHexFile = 100 * 1024;
constexpr size_t kLargeHexFile = 20 * 1024 * 1024;
constexpr int kStartupRuns = 9;

std::string g_work;
std::string g_self;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "hexvane-bench: %s\n", what.c_str());
    if (!g_work.empty())
        bench::RemoveTree(g_work);
    std::exit(1);
}

void note(const std::string &text)
{
    std::fprintf(stderr, "[bench] %s\n", text.c_str());
}

void figure(const char *name, double value, const char *unit, int decimals = 1)
{
    std::printf("%s: %.*f%s%s\n", name, decimals, value, *unit ? " " : "", unit);
    std::fflush(stdout);
}

Image makeImage(const std::string &name, size_t dataBytes)
{
    const std::string path = g_work + "/" + name + ".hex";
    const std::optional<Image> image = bench::MakeImage(path, dataBytes);
    if (!image)
        die("cannot write " + path);
    return *image;
}

// Data bytes whose hex file comes to about fileBytes (45 bytes a record).
size_t dataForHexFile(size_t fileBytes)
{
    return fileBytes / 45 * 16;
}

struct Run
{
    int64_t clickNs = 0;
    int64_t doneNs = 0;
    double wallS = 0;
    double cpuS = 0;
    long switches = 0;
    long maxRssKiB = 0;
    bool accessibilityActive = false;
    std::vector<LineTiming> timings;
};

const std::vector<std::string> kOffscreen = {"QT_QPA_PLATFORM=offscreen"};

// Runs one transfer against a fresh device; host is either Hexvane in a child
// process or the floor loop in this one.
// platform: the environment that picks the window's Qt platform.
Run transfer(const std::string &name, const Image &image,
             const std::vector<std::string> &deviceArgs, bool hexvane,
             const std::vector<std::string> &platform = kOffscreen)
{
    const std::string config = g_work + "/" + name + "-config";
    const std::string stats = g_work + "/" + name + ".stats";
    bench::VbootProcess device;
    std::string error;
    if (!device.start(config, stats, deviceArgs, &error))
        die(error);

    Run run;
    if (hexvane) {
        std::vector<std::string> env = platform;
        env.push_back("XDG_CONFIG_HOME=" + config);
        const bench::ChildResult child = bench::RunChild({g_self, "--host-run", image.path}, env);
        if (!child.ok)
            die(name + ": the Hexvane run failed (message: " +
                bench::Field(child.output, "message") + ")");
        run.clickNs = std::atoll(bench::Field(child.output, "click_ns").c_str());
        run.doneNs = std::atoll(bench::Field(child.output, "done_ns").c_str());
        run.wallS = std::atof(bench::Field(child.output, "run_wall_s").c_str());
        run.cpuS = std::atof(bench::Field(child.output, "run_cpu_s").c_str());
        run.switches = std::atol(bench::Field(child.output, "run_switches").c_str());
        run.maxRssKiB = std::atol(bench::Field(child.output, "peak_rss_kib").c_str());
        run.accessibilityActive = bench::Field(child.output, "accessibility_active") == "1";
    } else {
        run.clickNs = bench::MonotonicNs();
        if (!bench::RunFloor(device.device(), image.lines, &error))
            die(name + ": " + error);
        run.doneNs = bench::MonotonicNs();
    }
    // The last line may still be on its way through the paced wire.
    if (!device.waitForLines(image.lines.size(), 60000))
        die(name + ": the device did not receive every line");
    if (!device.stop(&run.timings, &error))
        die(name + ": " + error);
    if (run.timings.size() != image.lines.size())
        die(name + ": the device saw " + std::to_string(run.timings.size()) + " lines, not " +
            std::to_string(image.lines.size()));
    return run;
}

void benchTurnaround()
{
    note("turnaround: 128 KiB image, write time 0, unpaced");
    const Image image = makeImage("turnaround", kTurnaroundImage);
    std::vector<double> hexvane, floor;
    // Alternated, so both see the same machine conditions.
    for (int round = 0; round < 3; ++round) {
        const Run h = transfer("turnaround-hexvane-" + std::to_string(round), image, {}, true);
        const Run f = transfer("turnaround-floor-" + std::to_string(round), image, {}, false);
        const std::vector<double> th = bench::TurnaroundsUs(h.timings),
                                  tf = bench::TurnaroundsUs(f.timings);
        hexvane.insert(hexvane.end(), th.begin(), th.end());
        floor.insert(floor.end(), tf.begin(), tf.end());
    }
    const double hMedian = bench::Percentile(hexvane, 50), fMedian = bench::Percentile(floor, 50);
    std::printf("# turnaround: device's ACK written -> next line's first byte at the device; %zu "
                "lines of a %zu-byte image, 3 runs each, device write time 0, no pacing\n",
                image.lines.size(), image.dataBytes);
    figure("turnaround_hexvane_median", hMedian, "us");
    figure("turnaround_hexvane_p99", bench::Percentile(hexvane, 99), "us");
    figure("turnaround_floor_median", fMedian, "us");
    figure("turnaround_floor_p99", bench::Percentile(floor, 99), "us");
    figure("turnaround_ratio_median", hMedian / fMedian, "x", 2);
}

// Beyond the ideal, per line, split at the device's timestamps: the device's
// own lateness from a line's CR to its ACK (less the write time and 2 bytes),
// and the host's part: ACK written to the next line's first byte (less that
// byte's wire time).
void benchWire()
{
    note("wire ratio: 32 KiB image, 115200 baud 8N1 both ways, 2 ms write time");
    const Image image = makeImage("wire", kWireImage);
    const std::vector<std::string> device = {"--baud", std::to_string(kBaud), "--write-ms",
                                             std::to_string(kWireWriteMs)};
    const Run run = transfer("wire-hexvane", image, device, true);
    const Run floor = transfer("wire-floor", image, device, false);
    const double ideal = bench::WireIdeal(image, kWireWriteMs);
    auto total = [](const Run &r) {
        return double(std::max(r.doneNs, r.timings.back().completeNs) - r.clickNs) / 1e9;
    };
    const bench::WireSplit split = bench::SplitWire(run.timings, kWireWriteMs);
    const bench::WireSplit floorSplit = bench::SplitWire(floor.timings, kWireWriteMs);
    std::printf("# wire: %zu-byte image, %zu lines; run time = click (floor: start) to the later "
                "of the last line's CR at the device and the completion message\n",
                image.dataBytes, image.lines.size());
    std::printf("# wire ideal = start command (2 bytes) + 500 ms start pause + for every line "
                "(its bytes + CR) + for every line but the last (2 ms write time + XOFF + ACK); "
                "one byte = 10 bit times at %d baud\n",
                kBaud);
    figure("wire_run_time", total(run), "s", 3);
    figure("wire_ideal_time", ideal, "s", 3);
    figure("wire_ratio", total(run) / ideal, "x", 4);
    figure("wire_ratio_floor", total(floor) / ideal, "x", 4);
    std::printf("# per line: device = its CR -> ACK written, less the write time and 2 bytes "
                "(negative: it sends XOFF during the write time); host = ACK written -> next "
                "line's first byte, less that byte\n");
    figure("wire_device_lateness_mean", split.deviceMeanUs, "us");
    figure("wire_host_median", split.hostMedianUs, "us");
    figure("wire_host_mean", split.hostMeanUs, "us");
    figure("wire_floor_host_median", floorSplit.hostMedianUs, "us");
    figure("wire_floor_host_mean", floorSplit.hostMeanUs, "us");
}

// The share depends on how busy the rest of the machine is: every sleep and
// wake costs more on an idle one, so its load goes with the figures.
std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "unknown" : one;
}

void benchIdleCpu()
{
    note("CPU share: 16 KiB image, 20 ms write time");
    const Image image = makeImage("idle", kIdleImage);
    const Run run = transfer("idle", image, {"--write-ms", std::to_string(kIdleWriteMs)}, true);
    std::printf("# cpu: Hexvane's process CPU time (all its threads) / wall time over the run "
                "(click to completion, start pause included); %zu-byte image, %zu lines, device "
                "write time %d ms; switches = context switches of its threads per line; load "
                "average %s\n",
                image.dataBytes, image.lines.size(), kIdleWriteMs, loadAverage().c_str());
    figure("cpu_share_waiting", 100.0 * run.cpuS / run.wallS, "%", 2);
    figure("cpu_switches_per_line", double(run.switches) / double(image.lines.size()), "", 1);
    figure("cpu_run_wall", run.wallS, "s", 3);
}

// The same share in a real X11 window, where painting, the caption (a window
// property the window manager redraws) and the accessibility bridge cost
// what they cost on a desktop.
void benchX11Cpu()
{
    note("CPU share in an X11 window (Xvfb, openbox): 2 KiB and 16 KiB images, 20 ms write time");
    bench::XSession x11;
    std::string error;
    if (!x11.start(&error)) {
        std::printf("# cpu-x11: not measured: %s\n", error.c_str());
        return;
    }
    const std::vector<std::string> platform = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x11.display()};
    const std::vector<std::string> device = {"--write-ms", std::to_string(kIdleWriteMs)};
    struct Size
    {
        const char *name;
        size_t bytes;
    };
    struct Measured
    {
        std::string name;
        std::vector<double> share;
        std::vector<double> switchesPerLine;
    };
    bool accessibility = false;
    const std::string load = loadAverage();
    std::vector<Measured> measured;
    for (const Size size : {Size{"2k", kSmallIdleImage}, Size{"16k", kIdleImage}}) {
        const Image image = makeImage(std::string("x11-") + size.name, size.bytes);
        Measured m{size.name, {}, {}};
        for (int round = 0; round < kX11Runs; ++round) {
            const Run run = transfer(std::string("x11-") + size.name + "-" + std::to_string(round),
                                     image, device, true, platform);
            m.share.push_back(100.0 * run.cpuS / run.wallS);
            m.switchesPerLine.push_back(double(run.switches) / double(image.lines.size()));
            accessibility = accessibility || run.accessibilityActive;
        }
        measured.push_back(m);
    }
    std::printf("# cpu-x11: as cpu, but the window on an X11 display (Xvfb %s, openbox, "
                "QT_QPA_PLATFORM=xcb); 2048- and 16384-byte images, device write time %d ms, "
                "median of %d runs; accessibility bridge %s; load average %s\n",
                x11.display().c_str(), kIdleWriteMs, kX11Runs,
                accessibility ? "active" : "inactive (no accessibility bus)", load.c_str());
    for (const Measured &m : measured) {
        figure(("cpu_x11_share_" + m.name).c_str(), bench::Percentile(m.share, 50), "%", 2);
        figure(("cpu_x11_share_" + m.name + "_max").c_str(),
               *std::max_element(m.share.begin(), m.share.end()), "%", 2);
        figure(("cpu_x11_switches_per_line_" + m.name).c_str(),
               bench::Percentile(m.switchesPerLine, 50), "", 1);
    }
}

// COMn entries in the [Ports] group of a Vantrel.conf.
int mappedPorts(const std::string &confFile)
{
    std::ifstream in(confFile);
    std::string line;
    bool ports = false;
    int count = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[')
            ports = line.compare(0, 7, "[Ports]") == 0;
        else if (ports && line.size() > 5 && line.compare(0, 3, "COM") == 0 && line[3] >= '1' &&
                 line[3] <= '8' && line[4] == '=')
            ++count;
    }
    return count;
}

void benchStartup()
{
    note("start-up: hexvane, empty config, " + std::to_string(kStartupRuns) + " runs");
    std::vector<double> ms;
    for (int i = 0; i < kStartupRuns; ++i) {
        const std::string config = g_work + "/startup-" + std::to_string(i);
        const bench::ChildResult child = bench::RunChild(
            {HEXVANE_APP_PATH},
            {"XDG_CONFIG_HOME=" + config, "QT_QPA_PLATFORM=offscreen", "HEXVANE_REPORT_STARTUP=1"});
        const std::string shown = bench::Field(child.output, "shown_ns");
        if (!child.ok || shown.empty())
            die("start-up: hexvane did not report its window");
        ms.push_back(double(std::atoll(shown.c_str()) - child.startNs) / 1e6);
    }
    std::printf("# start-up: process created -> window first exposed and painted (offscreen "
                "platform), empty config folder each run, median of %d runs; after start-up "
                "%d of COM1..COM8 were mapped (the machine's own serial devices, numbered by "
                "the program)\n",
                kStartupRuns, mappedPorts(g_work + "/startup-0/Vantrel.conf"));
    figure("startup_median", bench::Percentile(ms, 50), "ms");
    figure("startup_max", *std::max_element(ms.begin(), ms.end()), "ms");
}

void benchMemory()
{
    note("peak memory: 100 KB and 20 MB hex files");
    const Image small = makeImage("memory-small", dataForHexFile(kSmallHexFile));
    const Run s = transfer("memory-small", small, {}, true);
    const Image large = makeImage("memory-large", dataForHexFile(kLargeHexFile));
    const Run l = transfer("memory-large", large, {}, true);
    std::printf("# memory: peak RSS (VmHWM) of the Hexvane process, start-up and whole flash "
                "run; hex files of %zu and %zu bytes\n",
                small.fileBytes, large.fileBytes);
    figure("peak_rss_100k", double(s.maxRssKiB), "KiB", 0);
    figure("peak_rss_20m", double(l.maxRssKiB), "KiB", 0);
    figure("peak_rss_difference", double(l.maxRssKiB - s.maxRssKiB), "KiB", 0);
    figure("large_run_wall", l.wallS, "s", 1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--host-run") == 0)
        return bench::HostRunMain(argc, argv);

    std::vector<std::string> only(argv + 1, argv + argc);
    if (std::find(only.begin(), only.end(), "-h") != only.end() ||
        std::find(only.begin(), only.end(), "--help") != only.end()) {
        std::printf("Usage: hexvane-bench [turnaround] [wire] [cpu] [cpu-x11] [startup] [memory] "
                    "%s\n"
                    "Runs the named parts (all by default) and prints their figures.\n",
                    bench::kCliParts);
        return 0;
    }
    auto wanted = [&](const char *part) {
        return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
    };

    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        die("cannot find its own program file");
    g_self.assign(self, size_t(n));
    g_work = bench::MakeTempDir();
    if (g_work.empty())
        die("cannot make a temporary folder");

    std::printf("cores: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
    if (wanted("turnaround"))
        benchTurnaround();
    if (wanted("wire"))
        benchWire();
    if (wanted("cpu"))
        benchIdleCpu();
    if (wanted("cpu-x11"))
        benchX11Cpu();
    if (wanted("startup"))
        benchStartup();
    if (wanted("memory"))
        benchMemory();
    bench::RunCliParts(g_work, wanted);
    bench::RemoveTree(g_work);
    return 0;
}
