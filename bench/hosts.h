#pragma once

// The hosts a transfer can be measured with, each against a fresh fleet of
// hexvane-vboot devices: Hexvane's window (its own process, flashing through
// its Update button), the command line (`hexvane flash`, its own process, no
// display) and the floor loop (in the benchmark's own thread).

#include "fleet.h"
#include "process.h"
#include "wirefigures.h"

#include <string>
#include <vector>

namespace bench {

enum class Host {
    Window,
    CommandLine,
    Floor,
};

struct TransferSetup
{
    std::vector<std::string> deviceArgs; // hexvane-vboot's, for every board
    int boards = 1;                      // more than one: the command line only
    // The window's environment, which picks its Qt platform.
    std::vector<std::string> windowEnv = {"QT_QPA_PLATFORM=offscreen"};
};

struct Transfer
{
    int64_t startNs = 0; // window: the click; command line: process created; floor: its start
    int64_t endNs = 0;   // window: the completion message; command line: exited; floor: returned
    double wallS = 0;    // window: the click until it returned; others: end - start
    double cpuS = 0;     // over wallS; window and command line: all their threads; floor: its own
    // Window and floor: the CPU of the run's spans, each measured on its own:
    // the click (floor: its start) until the first line was handed to the
    // port, that until the last line was, and that until the completion
    // message (floor: its return).
    double toFirstLineCpuS = 0;
    double linesCpuS = 0;
    double toMessageCpuS = 0;
    // Window only: context switches of its threads, peak memory, the bridge.
    long switches = 0;
    long peakRssKiB = 0;
    bool accessibilityActive = false;
    std::vector<std::vector<LineTiming>> timings; // per board, one per line

    const std::vector<LineTiming> &lines() const { return timings.front(); }
    // The later of endNs and the last line's CR at any board.
    int64_t lastNs() const;
};

// One flash of image; name names its files in the work folder. Ends the
// benchmark when it fails or a board did not see every line.
Transfer RunTransfer(const std::string &name, const Image &image, Host host,
                     const TransferSetup &setup = {});

// The build's hexvane with args, as a user without a display runs it, with
// configDir as its settings folder.
Child SpawnHexvane(const std::vector<std::string> &args, const std::string &configDir);
Exit RunHexvane(const std::vector<std::string> &args, const std::string &configDir);

std::string FirstLine(const std::string &text);

} // namespace bench
