// The CPU a flash costs in a real X11 window, where painting, the caption (a
// window property the window manager redraws) and the accessibility bridge
// cost what they cost on a desktop: what one run costs whatever its size and
// what each line adds, each measured as its own span of the run, against the
// floor loop on the same device.

#include "hosts.h"
#include "parts.h"
#include "report.h"
#include "xsession.h"

namespace bench {
namespace {

constexpr int kWriteMs = 20;
constexpr int kRuns = 3;

struct Size
{
    const char *name;
    size_t bytes;
};
// Two sizes are the least that split can solve for two unknowns, and their line counts have to
// differ or it divides by zero.
constexpr Size kSmall = {"2k", 2 * 1024};
constexpr Size kLarge = {"16k", 16 * 1024};

struct Measured
{
    std::string name;
    size_t lines = 0;
    std::vector<double> share, switchesPerLine;
    std::vector<double> cpuS, floorCpuS; // per run
    // Per run, each span measured on its own: Update to the first line handed
    // to the port, and the last one to the completion message; the lines in
    // between, per line.
    std::vector<double> toFirstLineS, toMessageS, fixedS, perLineS, floorPerLineS;
};

double perLine(const Transfer &t, size_t lines)
{
    return lines > 1 ? t.linesCpuS / double(lines - 1) : 0.0;
}

// Both sizes, each run followed by the floor loop's.
std::vector<Measured> measure(const std::string &prefix, const TransferSetup &window,
                              bool *accessibility)
{
    const TransferSetup floorDevice{window.deviceArgs};
    std::vector<Measured> measured;
    for (const Size size : {kSmall, kLarge}) {
        const std::string name = prefix + size.name;
        const Image image = MakeImage(name, size.bytes);
        Measured m;
        m.name = size.name;
        m.lines = image.lines.size();
        // Alternated, so both see the same machine conditions.
        for (int round = 0; round < kRuns; ++round) {
            const std::string run = name + "-" + std::to_string(round);
            const Transfer t = RunTransfer(run, image, Host::Window, window);
            m.share.push_back(100.0 * t.cpuS / t.wallS);
            m.switchesPerLine.push_back(double(t.switches) / double(m.lines));
            m.cpuS.push_back(t.cpuS);
            m.toFirstLineS.push_back(t.toFirstLineCpuS);
            m.toMessageS.push_back(t.toMessageCpuS);
            m.fixedS.push_back(t.toFirstLineCpuS + t.toMessageCpuS);
            m.perLineS.push_back(perLine(t, m.lines));
            *accessibility = *accessibility || t.accessibilityActive;
            const Transfer f = RunTransfer(run + "-floor", image, Host::Floor, floorDevice);
            m.floorCpuS.push_back(f.cpuS);
            m.floorPerLineS.push_back(perLine(f, m.lines));
        }
        measured.push_back(m);
    }
    return measured;
}

void report(const std::string &prefix, const std::vector<Measured> &measured)
{
    for (const Measured &m : measured) {
        const std::string size = "_" + m.name;
        Figure(prefix + "share" + size, Median(m.share), "%", 2);
        Figure(prefix + "share" + size + "_max", MaxOf(m.share), "%", 2);
        Figure(prefix + "switches_per_line" + size, Median(m.switchesPerLine), "", 1);
        Figure(prefix + "run_cpu" + size, Median(m.cpuS) * 1e3, "ms");
        Figure(prefix + "to_first_line" + size, Median(m.toFirstLineS) * 1e3, "ms");
        Figure(prefix + "to_message" + size, Median(m.toMessageS) * 1e3, "ms", 2);
        Figure(prefix + "fixed" + size, Median(m.fixedS) * 1e3, "ms");
        Figure(prefix + "fixed" + size + "_max", MaxOf(m.fixedS) * 1e3, "ms");
        Figure(prefix + "per_line" + size, Median(m.perLineS) * 1e6, "us");
        Figure(prefix + "per_line" + size + "_max", MaxOf(m.perLineS) * 1e6, "us");
        Figure(prefix + "floor_run_cpu" + size, Median(m.floorCpuS) * 1e3, "ms", 2);
        Figure(prefix + "floor_per_line" + size, Median(m.floorPerLineS) * 1e6, "us");
        Figure(prefix + "per_line_ratio" + size, Median(m.perLineS) / Median(m.floorPerLineS), "x",
               2);
    }
}

} // namespace

void PartCpuX11()
{
    Note("CPU share in an X11 window (Xvfb, openbox): 2 KiB and 16 KiB images, 20 ms write "
         "time, each run followed by the floor loop's; then the same with the accessibility "
         "bridge on");
    XSession x11;
    std::string error;
    if (!x11.start(&error)) {
        Describe("cpu-x11: not measured: %s", error.c_str());
        return;
    }
    TransferSetup window{{"--write-ms", std::to_string(kWriteMs)}};
    window.windowEnv = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x11.display()};
    const std::string loadBefore = LoadAverage();
    bool accessibility = false;
    const std::vector<Measured> plain = measure("x11-", window, &accessibility);
    Describe("cpu-x11: as cpu, but the window on an X11 display (Xvfb %s, openbox, "
             "QT_QPA_PLATFORM=xcb); 2048- and 16384-byte images (%zu and %zu lines), device "
             "write time %d ms, median of %d runs; each span of a run measured on its own: fixed = "
             "Update to the first line handed to the port (file check, port, start pause) + the "
             "last line handed to the completion message; per line = the CPU from the first line "
             "to the last / (lines - 1); floor: the floor loop's own thread on the same device "
             "after each window run, measured the same way; ratio = per line / floor per line; "
             "accessibility bridge %s; load average %s before, %s after",
             x11.display().c_str(), plain[0].lines, plain[1].lines, kWriteMs, kRuns,
             accessibility ? "active" : "inactive", loadBefore.c_str(), LoadAverage().c_str());
    report("cpu_x11_", plain);

    // As a screen reader's user runs it.
    AccessibilityBus bus;
    if (!bus.start(&error)) {
        Describe("cpu-x11 with the accessibility bridge: not measured: %s", error.c_str());
        return;
    }
    TransferSetup bridged = window;
    for (const std::string &variable : bus.environment())
        bridged.windowEnv.push_back(variable);
    bool bridgeActive = false;
    const std::vector<Measured> withBridge = measure("x11-a11y-", bridged, &bridgeActive);
    Describe("cpu-x11 with the accessibility bridge on (a session bus of its own with "
             "at-spi2-core's accessibility bus, QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1; no reader "
             "registered), the same runs; bridge %s; load average %s at the end",
             bridgeActive ? "active" : "NOT active", LoadAverage().c_str());
    report("cpu_x11_a11y_", withBridge);
}

} // namespace bench
