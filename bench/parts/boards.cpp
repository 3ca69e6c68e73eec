// Several boards flashed at once by one `hexvane flash`, against one board.

#include "hosts.h"
#include "parts.h"
#include "report.h"

#include <algorithm>
#include <climits>

namespace bench {
namespace {

// Goes to the devices and also into SplitWire and WireIdeal, so the calculated times assume the
// same write time the devices were given.
constexpr int kWriteMs = 2;
// The figure names in PartBoards spell out the 8, so a different count means renaming them too.
constexpr int kBoards = 8;
constexpr size_t kImage = 32 * 1024;
constexpr int kRounds = 3;

struct BoardsRun
{
    double runS = 0;       // process created -> later of its exit and the last CR at any device
    double cpuShare = 0;   // hexvane's CPU time / its wall time, in %
    double spreadMs = 0;   // last CR of the last device - of the first to finish
    double deviceUs = 0;   // the devices' mean lateness per line (see SplitWire)
    double hostMeanUs = 0; // the host's mean lateness per line, all devices
};

// Flashes image to count boards with one command and reduces the per-board timings to one row: the
// earliest and latest finish across boards, and the average of each board's own mean lateness.
BoardsRun boardsRun(const std::string &name, const Image &image, int count)
{
    // The inner list fills deviceArgs, the first member; the window's environment keeps its
    // default, which the command line doesn't use.
    TransferSetup setup{{"--baud", std::to_string(kBaud), "--write-ms", std::to_string(kWriteMs)}};
    setup.boards = count;
    const Transfer t = RunTransfer(name, image, Host::CommandLine, setup);
    // INT64_MAX lets the first board's time win the first std::min.
    int64_t lastCr = 0, firstDone = INT64_MAX;
    std::vector<double> device, host;
    for (const std::vector<LineTiming> &board : t.timings) {
        lastCr = std::max(lastCr, board.back().completeNs);
        firstDone = std::min(firstDone, board.back().completeNs);
        const WireSplit split = SplitWire(board, kWriteMs);
        device.push_back(split.deviceMeanUs);
        host.push_back(split.hostMeanUs);
    }
    BoardsRun r;
    r.runS = double(t.lastNs() - t.startNs) / 1e9;
    // CPU time is summed over threads, so this can pass 100: 1.5 s of CPU in 1 s of wall time
    // gives 150.
    r.cpuShare = 100.0 * t.cpuS / t.wallS;
    // Zero for a single board, where the first and last to finish are the same; PartBoards
    // therefore keeps only the spread of the larger run.
    r.spreadMs = double(lastCr - firstDone) / 1e6;
    r.deviceUs = Mean(device);
    r.hostMeanUs = Mean(host);
    return r;
}

} // namespace

void PartBoards()
{
    Note("boards: hexvane flash to 1 and to " + std::to_string(kBoards) +
         " boards at once, 32 KiB image, 115200 baud 8N1, 2 ms write time");
    const Image image = MakeImage("boards", kImage);
    std::vector<double> one, many, cpuOne, cpuMany, spread, deviceOne, deviceMany, hostOne,
        hostMany;
    // Alternated, so both see the same machine conditions.
    for (int round = 0; round < kRounds; ++round) {
        // The round number in the name gives each run its own config folder and stats file.
        const BoardsRun a = boardsRun("boards-1-" + std::to_string(round), image, 1);
        const BoardsRun b = boardsRun(
            "boards-" + std::to_string(kBoards) + "-" + std::to_string(round), image, kBoards);
        one.push_back(a.runS);
        many.push_back(b.runS);
        cpuOne.push_back(a.cpuShare);
        cpuMany.push_back(b.cpuShare);
        spread.push_back(b.spreadMs);
        deviceOne.push_back(a.deviceUs);
        deviceMany.push_back(b.deviceUs);
        hostOne.push_back(a.hostMeanUs);
        hostMany.push_back(b.hostMeanUs);
    }
    // One value serves both counts: each device has its own paced line, so the boards' wire times
    // overlap and don't add up.
    const double ideal = WireIdeal(image, kWriteMs);
    Describe("boards: `hexvane flash -p COM1 ... -p COM%d` (no display) against one hexvane-vboot "
             "--count %d process (each device its own pty and thread, paced as a %d baud 8N1 "
             "UART, %d ms write time), and `-p COM1` against --count 1; %zu-byte image, %zu "
             "lines; run time = process created -> the later of its exit and the last CR at any "
             "device; median of %d runs each, alternated",
             kBoards, kBoards, kBaud, kWriteMs, image.dataBytes, image.lines.size(), kRounds);
    Figure("boards_1_run_time", Median(one), "s", 3);
    Figure("boards_8_run_time", Median(many), "s", 3);
    Figure("boards_ideal_time", ideal, "s", 3);
    // Near 1 when the extra boards cost no time: 3.15 s for eight against 3.00 s for one gives
    // 1.05.
    Figure("boards_ratio", Median(many) / Median(one), "x", 4);
    // The slowest round with all boards, still over the median for one board, so both ratios share
    // a denominator.
    Figure("boards_ratio_max", MaxOf(many) / Median(one), "x", 4);
    Describe("cpu share: hexvane's CPU time (all threads, from wait4) / its wall time, process "
             "created -> exited");
    Figure("boards_8_cpu_share", Median(cpuMany), "%", 2);
    Figure("boards_1_cpu_share", Median(cpuOne), "%", 2);
    Describe("per line, mean over the devices (as wire_*): device's lateness, host's lateness; "
             "spread: the last device's last CR - the first device's");
    Figure("boards_8_spread", Median(spread), "ms");
    // Lateness is averaged over the rounds, unlike the run times and CPU shares above, which take
    // the median.
    Figure("boards_1_device_lateness_mean", Mean(deviceOne), "us");
    Figure("boards_8_device_lateness_mean", Mean(deviceMany), "us");
    Figure("boards_1_host_mean", Mean(hostOne), "us");
    Figure("boards_8_host_mean", Mean(hostMany), "us");
}

} // namespace bench
