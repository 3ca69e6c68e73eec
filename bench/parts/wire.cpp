// How close a flash comes to the wire's own time on a device paced as a real
// UART, and how each line's time splits between the device and the host.

#include "hosts.h"
#include "parts.h"
#include "report.h"

namespace bench {
namespace {

// Goes to the device, to the ideal time and to the split of each line. The three must agree, or
// the ratios and the device's lateness shift by the difference on every line.
constexpr int kWriteMs = 2;
constexpr size_t kImage = 32 * 1024;
constexpr int kCliRounds = 3;

// Used for the measured host and the floor loop alike, so they differ in the host alone.
const TransferSetup kPaced = {
    {"--baud", std::to_string(kBaud), "--write-ms", std::to_string(kWriteMs)}};

// One transfer reduced to what the reports need: the whole run, the delay before its first line
// and the split of the lines.
struct WireRun
{
    double runS = 0;            // start -> the later of the end and the last line's CR
    double firstLineLateMs = 0; // first line's first byte, beyond start command and pause
    WireSplit split;
};

// Runs one transfer on the paced device and derives its figures from the recorded times. The image
// must have at least one line, since the first is read without a check.
WireRun wireRun(const std::string &name, const Image &image, Host host)
{
    const Transfer t = RunTransfer(name, image, host, kPaced);
    WireRun r;
    r.runS = double(t.lastNs() - t.startNs) / 1e9;
    // What is left after the unavoidable part. A byte takes about 0.087 ms at 115200 baud, so with
    // the 500 ms pause a first byte seen 510 ms after the start is about 9.8 ms late.
    r.firstLineLateMs =
        (double(t.lines().front().firstByteNs - t.startNs) / 1e9 - 2 * kByteS - kStartPauseS) * 1e3;
    // The write time is passed along so that it can be taken off the device's share.
    r.split = SplitWire(t.lines(), kWriteMs);
    return r;
}

} // namespace

void PartWire()
{
    Note("wire ratio: 32 KiB image, 115200 baud 8N1 both ways, 2 ms write time");
    const Image image = MakeImage("wire", kImage);
    const WireRun run = wireRun("wire-hexvane", image, Host::Window);
    const WireRun floor = wireRun("wire-floor", image, Host::Floor);
    // Depends on the image and the write time, not on the host, so one value serves both ratios.
    const double ideal = WireIdeal(image, kWriteMs);
    Describe("wire: %zu-byte image, %zu lines; run time = click (floor: start) to the later of "
             "the last line's CR at the device and the completion message",
             image.dataBytes, image.lines.size());
    Describe("wire ideal = start command (2 bytes) + 500 ms start pause + for every line (its "
             "bytes + CR) + for every line but the last (2 ms write time + XOFF + ACK); one byte "
             "= 10 bit times at %d baud",
             kBaud);
    Figure("wire_run_time", run.runS, "s", 3);
    Figure("wire_ideal_time", ideal, "s", 3);
    // 1.0000 would be a run with no time lost: 7.07 s against an ideal of 7 s gives 1.0100. The
    // floor's ratio shows how much of the excess a minimal host has too.
    Figure("wire_ratio", run.runS / ideal, "x", 4);
    Figure("wire_ratio_floor", floor.runS / ideal, "x", 4);
    Describe("per line: device = its CR -> ACK written, less the write time and 2 bytes "
             "(negative: it sends XOFF during the write time); host = ACK written -> next "
             "line's first byte, less that byte");
    Figure("wire_device_lateness_mean", run.split.deviceMeanUs, "us");
    Figure("wire_host_median", run.split.hostMedianUs, "us");
    Figure("wire_host_mean", run.split.hostMeanUs, "us");
    Figure("wire_floor_host_median", floor.split.hostMedianUs, "us");
    Figure("wire_floor_host_mean", floor.split.hostMeanUs, "us");
}

void PartCliWire()
{
    Note("cli-wire: hexvane flash, 32 KiB image, 115200 baud 8N1 both ways, 2 ms write time");
    const Image image = MakeImage("cli-wire", kImage);
    // Each vector gets one value per round, and each figure takes its own median. The median run
    // time and the median p99 can therefore come from different rounds.
    std::vector<double> hexvane, floor, late, device, hostMedian, hostMean, hostP99, slow;
    std::vector<double> floorHostMedian, floorHostMean;
    // Alternated with the floor loop, so both see the same machine conditions.
    for (int round = 0; round < kCliRounds; ++round) {
        const WireRun h = wireRun("cli-wire-" + std::to_string(round), image, Host::CommandLine);
        const WireRun f = wireRun("cli-wire-floor-" + std::to_string(round), image, Host::Floor);
        hexvane.push_back(h.runS);
        floor.push_back(f.runS);
        late.push_back(h.firstLineLateMs);
        device.push_back(h.split.deviceMeanUs);
        hostMedian.push_back(h.split.hostMedianUs);
        hostMean.push_back(h.split.hostMeanUs);
        hostP99.push_back(h.split.hostP99Us);
        // Turned into a double for Median, which picks one of the values and does not average, so
        // the figure printed without decimals is a real count.
        slow.push_back(double(h.split.slowLines));
        floorHostMedian.push_back(f.split.hostMedianUs);
        floorHostMean.push_back(f.split.hostMeanUs);
    }
    const double ideal = WireIdeal(image, kWriteMs);
    Describe("cli-wire: `hexvane flash -p COM1 -s %d` (no display) against hexvane-vboot in its "
             "own process; %zu-byte image, %zu lines; run time = process created (floor: its "
             "start) -> the later of its exit and the last line's CR at the device; ideal as for "
             "wire; median of %d runs, alternated with the floor loop",
             kBaud, image.dataBytes, image.lines.size(), kCliRounds);
    Figure("cli_wire_run_time", Median(hexvane), "s", 3);
    Figure("cli_wire_ideal_time", ideal, "s", 3);
    // The ideal is the same for all rounds, so dividing the median gives the same as the median of
    // the rounds' ratios.
    Figure("cli_wire_ratio", Median(hexvane) / ideal, "x", 4);
    // The slowest round, which the median hides.
    Figure("cli_wire_ratio_max", MaxOf(hexvane) / ideal, "x", 4);
    Figure("cli_wire_ratio_floor", Median(floor) / ideal, "x", 4);
    Describe("before the first line: process created -> first line's first byte, less the start "
             "command and the 500 ms pause (start-up, file check, port); per line as for wire "
             "(medians over the runs); slow lines: host part over 1 ms");
    Figure("cli_wire_first_line_late", Median(late), "ms", 1);
    Figure("cli_wire_device_lateness_mean", Median(device), "us");
    Figure("cli_wire_host_median", Median(hostMedian), "us");
    // A median of the rounds' means: within a round a few slow lines still raise it, but one
    // disturbed round does not decide the figure.
    Figure("cli_wire_host_mean", Median(hostMean), "us");
    Figure("cli_wire_host_p99", Median(hostP99), "us");
    Figure("cli_wire_slow_lines", Median(slow), "lines", 0);
    Figure("cli_wire_floor_host_median", Median(floorHostMedian), "us");
    Figure("cli_wire_floor_host_mean", Median(floorHostMean), "us");
}

} // namespace bench
