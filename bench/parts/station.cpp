// The production station: 16 virtual boards that appear one after another at
// random moments, each paced as a 115200 baud UART, against one board alone;
// and the CPU share of the station window while 16 slots are busy.

#include "hosts.h"
#include "parts.h"
#include "process.h"
#include "report.h"
#include "wirefigures.h"
#include "xsession.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {
namespace {

constexpr int kBoards = 16;
constexpr int kWriteMs = 2;
constexpr size_t kImage = 32 * 1024;
// An odd count gives the median a true middle run: of three, Percentile picks the second smallest.
constexpr int kAloneRuns = 3;
constexpr double kSpreadS = 8.0; // the 16 boards appear within this
constexpr double kCpuWindowS = 6.0;

// k counts from 0, so 0 gives SB01 and 15 gives SB16. The same text goes into the by-id link, the
// -p argument and the key under which an end is looked up, so all three must come from here.
std::string serialOf(int k)
{
    char text[16];
    std::snprintf(text, sizeof text, "SB%02d", k + 1);
    return text;
}

// A folder standing for /dev/serial/by-id, with settings and data of its own.
struct Place
{
    std::string root, byId, config, data;

    explicit Place(const std::string &name)
    {
        root = WorkPath(name);
        byId = root + "/by-id";
        config = root + "/config";
        data = root + "/data";
        // mkdir makes a single level, so root has to lead the list.
        for (const std::string &d : {root, byId, config, data})
            ::mkdir(d.c_str(), 0755);
    }
    std::vector<std::string> env() const
    {
        return {"XDG_CONFIG_HOME=" + config, "XDG_DATA_HOME=" + data,
                "HEXVANE_DEVICE_LIST=", "HEXVANE_SERIAL_BY_ID=" + byId};
    }
};

// One board: hexvane-vboot with a by-id link, plugged in when started.
struct Board
{
    Child process;
    int64_t appearedNs = 0;

    void plug(const Place &place, int k)
    {
        // For k = 0 the name is usb-Hexvane_Bench_Board_SB01-if00-port0.
        const std::string link =
            place.byId + "/usb-Hexvane_Bench_Board_" + serialOf(k) + "-if00-port0";
        process = Spawn({HEXVANE_VBOOT_PATH, "--link", link, "--baud", std::to_string(kBaud),
                         "--write-ms", std::to_string(kWriteMs), "--quiet"},
                        {{}, {}, ErrorOutput::Discard});
        // Waiting for this line keeps the board's own start-up out of its measured time, since
        // appearedNs is stamped after it. A process that stays silent for 10 s, or says something
        // else first, ends the benchmark.
        std::string line;
        // The link is made before it names its device.
        if (!ReadLine(process.out, &line, 10000) || line.rfind("device: ", 0) != 0)
            Die("hexvane-vboot did not start: " + line);
        appearedNs = MonotonicNs();
    }
};

// Shared by the reader thread, which fills both maps, and shift(), which waits on changed until
// there are as many serials as boards. The mutex covers both maps while the reader runs.
struct Ends
{
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int64_t> passedNs; // usb serial -> when its end was read
    std::map<std::string, std::string> outcome;
};

// Reads the station's JSON lines as they come, stamping each end.
void readEnds(int fd, Ends *ends)
{
    // With no time limit the loop leaves only when ReadLine reports the end of the station's
    // output or a read error.
    std::string line;
    while (ReadLine(fd, &line, -1)) {
        if (line.find("\"event\":\"end\"") == std::string::npos)
            continue;
        // Stamped before the parsing and the lock, so neither adds to the board's time.
        const int64_t now = MonotonicNs();
        const auto value = [&](const std::string &key) {
            const size_t at = line.find("\"" + key + "\":\"");
            if (at == std::string::npos)
                return std::string();
            // The 4 covers the two quotes around the key, the colon and the value's opening quote:
            // for usb_serial the value starts 14 characters after the match. The match needs the
            // JSON written without a space after the colon; a missing key gives an empty string.
            const size_t from = at + key.size() + 4;
            return line.substr(from, line.find('"', from) - from);
        };
        std::lock_guard<std::mutex> lock(ends->mutex);
        // Keyed by serial, so a second end for one board replaces the first and does not raise the
        // count that shift() waits for.
        ends->passedNs[value("usb_serial")] = now;
        ends->outcome[value("usb_serial")] = value("outcome");
        ends->changed.notify_all();
    }
}

// User and system CPU of a process so far, from /proc/PID/stat (fields 14
// and 15, in clock ticks).
double processCpuSeconds(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = std::fopen(path, "r");
    char buffer[1024] = {};
    const std::string stat = f && std::fgets(buffer, sizeof buffer, f) ? buffer : "";
    if (f)
        std::fclose(f);
    // The second field is the program's name in parentheses and may itself hold spaces or a ')',
    // so fields are counted from the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Skipping the parenthesis and the space after it makes the first word read field 3, which is
    // where the loop's i starts.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14)
            ticks += std::stod(field);
    }
    // At 100 ticks a second, 250 user and 50 system ticks give 3 s.
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// One board gives: station -s 115200 --json -p serial:SB01 IMAGE. The slots are named before any
// board exists, which lets the callers start the station first and plug boards in later.
std::vector<std::string> stationArgs(const Image &image, int boards, bool window)
{
    std::vector<std::string> args{HEXVANE_APP_PATH, "station", "-s", std::to_string(kBaud)};
    args.push_back(window ? "--window" : "--json");
    for (int k = 0; k < boards; ++k) {
        args.push_back("-p");
        args.push_back("serial:" + serialOf(k));
    }
    args.push_back(image.path);
    return args;
}

// seconds is in board order, so seconds[0] belongs to SB01.
struct ShiftRun
{
    std::vector<double> seconds; // appearance -> PASS, per board
    double cpuShare = 0;         // the station process's CPU / wall over the shift
};

// A shift of boards that appear at random moments within spreadS (all at
// once when 0), each flashed by `hexvane station --json`.
ShiftRun shift(const std::string &name, const Image &image, int boards, double spreadS,
               unsigned seed)
{
    // The station is started before the first board, so its start-up is not part of a board's time
    // unless the first moment comes very early, as it does with a spread of 0.
    const Place place(name);
    Child station = Spawn(stationArgs(image, boards, false), {place.env(), {"DISPLAY"}});
    Ends ends;
    std::thread reader(readEnds, station.out, &ends);
    // A fixed seed repeats the same moments from run to run, which keeps figures comparable.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> moment(0, spreadS);
    std::vector<double> at(static_cast<size_t>(boards));
    for (double &t : at)
        t = moment(random);
    // One loop plugs the boards in turn, so the moments must ascend; board k gets the k-th
    // earliest.
    std::sort(at.begin(), at.end());
    std::vector<Board> plugged(static_cast<size_t>(boards));
    const int64_t t0 = MonotonicNs();
    for (int k = 0; k < boards; ++k) {
        // The deadline is absolute, counted from t0 on the clock MonotonicNs reads, so the time
        // plug() takes does not push later boards back. If plug() overruns the next moment, that
        // board follows at once.
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(t0 + int64_t(at[size_t(k)] * 1e9))));
        plugged[size_t(k)].plug(place, k);
    }
    // Every board's end, with room for the slowest.
    {
        std::unique_lock<std::mutex> lock(ends.mutex);
        // Running out of time is not handled here: a board without an end is caught by the check
        // after the shift.
        ends.changed.wait_for(lock, std::chrono::seconds(60),
                              [&] { return int(ends.passedNs.size()) == boards; });
    }
    const int64_t endNs = MonotonicNs();
    // Has to be read while the process still exists, since its /proc entry goes when Collect reaps
    // it.
    const double cpuS = processCpuSeconds(station.pid);
    ::kill(station.pid, SIGINT);
    const Exit exit = Collect(station);
    reader.join();
    for (Board &b : plugged)
        Terminate(b.process);
    ShiftRun r;
    for (int k = 0; k < boards; ++k) {
        const std::string serial = serialOf(k);
        // One missing or failed board ends the benchmark, so no figure is drawn from a partial
        // shift. The count test comes first because the lookup by [] in the message would add an
        // empty outcome.
        if (!ends.passedNs.count(serial) || ends.outcome[serial] != "completed")
            Die(name + ": board " + serial + " did not pass (" + ends.outcome[serial] + ")");
        r.seconds.push_back(double(ends.passedNs[serial] - plugged[size_t(k)].appearedNs) / 1e9);
    }
    // Until the last end.
    r.cpuShare = 100.0 * cpuS / (double(endNs - exit.startNs) / 1e9);
    return r;
}

// CPU / wall of the station window over kCpuWindowS while all 16 slots are
// flashing (boards that take longer than the window).
double busyShare(const std::string &name, const Image &image, bool window,
                 const std::vector<std::string> &env)
{
    const Place place(name);
    // The caller's variables are added to the place's own; a DISPLAY among them replaces the
    // inherited one in Spawn.
    std::vector<std::string> set = place.env();
    set.insert(set.end(), env.begin(), env.end());
    Child station =
        Spawn(stationArgs(image, kBoards, window),
              {set, window ? std::vector<std::string>{} : std::vector<std::string>{"DISPLAY"},
               ErrorOutput::Discard});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the window is up
    std::vector<Board> plugged(kBoards);
    for (int k = 0; k < kBoards; ++k)
        plugged[size_t(k)].plug(place, k);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // every slot past its start
    const auto cpu = [&] { return processCpuSeconds(station.pid); };
    // Two readings are subtracted, so the CPU spent on start-up and on the boards' appearance
    // drops out. The clock is read right after each CPU reading, so both differences span the same
    // stretch.
    const double c0 = cpu();
    const int64_t w0 = MonotonicNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(kCpuWindowS));
    const double c1 = cpu();
    const int64_t w1 = MonotonicNs();
    ::kill(station.pid, SIGKILL);
    // The boards are still in the middle of a flash, so the station is killed outright instead of
    // being left to finish; this reaps it before the boards are ended.
    Collect(station);
    for (Board &b : plugged)
        Terminate(b.process);
    // 1.5 s of CPU in 6 s gives 25. One fully used core is 100, so several threads can exceed it.
    return 100.0 * (c1 - c0) / (double(w1 - w0) / 1e9);
}

} // namespace

void PartStation()
{
    Note("station: 16 boards appearing at random moments vs one board alone, 32 KiB image, "
         "115200 baud 8N1, 2 ms write time; the station window's CPU share with 16 busy slots");
    const Image image = MakeImage("station", kImage);
    std::vector<double> alone;
    // Each run has a folder name of its own, so no by-id link or setting carries over. With a
    // spread of 0 the moment is 0 whatever the seed.
    for (int i = 0; i < kAloneRuns; ++i)
        alone.push_back(shift("station-alone-" + std::to_string(i), image, 1, 0, 1).seconds[0]);
    const ShiftRun many = shift("station-16", image, kBoards, kSpreadS, 20240518);
    const double one = Median(alone);
    Describe("station: `hexvane station --json -p serial:SB01 ... -p serial:SB16` (no display); "
             "each board its own hexvane-vboot --link in a by-id folder named by "
             "HEXVANE_SERIAL_BY_ID, paced as a %d baud 8N1 UART, %d ms write time, plugged in "
             "at a random moment within %.0f s; appearance = its link made, PASS = its end "
             "event read; one board alone: median of %d shifts; %zu-byte image, %zu lines",
             kBaud, kWriteMs, kSpreadS, kAloneRuns, image.dataBytes, image.lines.size());
    Figure("station-alone-s", one, "s", 3);
    Figure("station-16-median-s", Median(many.seconds), "s", 3);
    Figure("station-16-max-s", MaxOf(many.seconds), "s", 3);
    Figure("station-16-max-ratio", MaxOf(many.seconds) / one, "", 3);
    Figure("station-16-median-ratio", Median(many.seconds) / one, "", 3);
    Figure("station-16-cpu-share", many.cpuShare, "%", 2);

    Describe("station-window: `hexvane station --window` with 16 slots all flashing (the same "
             "boards, 512 KiB image), process CPU / wall over %.0f s; the command line's station "
             "(--json) with the same 16, offscreen, and in an X11 window (Xvfb, openbox); load "
             "average %s",
             kCpuWindowS, LoadAverage().c_str());
    // Must outlast the 1 s lead and the 6 s window: at 11520 bytes a second, 512 KiB takes over 45
    // s even at one wire byte per image byte. A smaller image could leave idle slots in the
    // measurement.
    const Image big = MakeImage("station-big", 512 * 1024);
    Figure("station-busy-cpu-share-command-line", busyShare("station-busy", big, false, {}), "%",
           2);
    Figure("station-window-cpu-share-offscreen",
           busyShare("station-window", big, true, {"QT_QPA_PLATFORM=offscreen"}), "%", 2);
    // Kept for last, so a machine without a usable X server still reports the figures above.
    XSession x11;
    std::string error;
    if (!x11.start(&error)) {
        Describe("station-window x11: not measured: %s", error.c_str());
        return;
    }
    Figure("station-window-cpu-share-x11",
           busyShare("station-window-x11", big, true,
                     {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x11.display()}),
           "%", 2);
}

} // namespace bench
