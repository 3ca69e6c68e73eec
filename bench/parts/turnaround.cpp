// How soon the host sends the next line once the device's ACK is written, on
// an unpaced device with no write time, against the floor loop.

#include "hosts.h"
#include "parts.h"
#include "report.h"

namespace bench {
namespace {

constexpr size_t kImage = 128 * 1024;
constexpr int kRounds = 3;

struct Turnarounds
{
    Image image;
    std::vector<double> host, floor; // every line of every round
};

Turnarounds measure(const std::string &name, Host host)
{
    Turnarounds t{MakeImage(name, kImage), {}, {}};
    // Alternated, so both see the same machine conditions.
    for (int round = 0; round < kRounds; ++round) {
        const std::string run = name + "-" + std::to_string(round);
        const std::vector<double> h = TurnaroundsUs(RunTransfer(run, t.image, host).lines());
        const std::vector<double> f =
            TurnaroundsUs(RunTransfer(run + "-floor", t.image, Host::Floor).lines());
        t.host.insert(t.host.end(), h.begin(), h.end());
        t.floor.insert(t.floor.end(), f.begin(), f.end());
    }
    return t;
}

// How one host's part reads and names its figures.
struct Variant
{
    const char *name;
    Host host;
    const char *note;
    const char *what, *how;               // the '#' line: what is measured; how the runs went
    const char *hostFigure, *floorFigure; // then _median and _p99
    const char *ratioFigure;
};

void measureAndReport(const Variant &v)
{
    Note(v.note);
    const Turnarounds t = measure(v.name, v.host);
    Describe("%s; %zu lines of a %zu-byte image, %d runs each%s", v.what, t.image.lines.size(),
             t.image.dataBytes, kRounds, v.how);
    const double hMedian = Median(t.host), fMedian = Median(t.floor);
    Figure(std::string(v.hostFigure) + "_median", hMedian, "us");
    Figure(std::string(v.hostFigure) + "_p99", Percentile(t.host, 99), "us");
    Figure(std::string(v.floorFigure) + "_median", fMedian, "us");
    Figure(std::string(v.floorFigure) + "_p99", Percentile(t.floor, 99), "us");
    Figure(v.ratioFigure, hMedian / fMedian, "x", 2);
}

} // namespace

void PartTurnaround()
{
    measureAndReport({"turnaround", Host::Window,
                      "turnaround: 128 KiB image, write time 0, unpaced",
                      "turnaround: device's ACK written -> next line's first byte at the device",
                      ", device write time 0, no pacing", "turnaround_hexvane", "turnaround_floor",
                      "turnaround_ratio_median"});
}

void PartCliTurnaround()
{
    measureAndReport({"cli-turnaround", Host::CommandLine,
                      "cli-turnaround: hexvane flash, 128 KiB image, write time 0, unpaced",
                      "cli-turnaround: as turnaround, the host being `hexvane flash` (no display)",
                      " alternated with the floor loop", "cli_turnaround", "cli_turnaround_floor",
                      "cli_turnaround_ratio_median"});
}

} // namespace bench
