/*
 * Measures the hexvane command line from outside, as a child process, and prints "name: value
 * unit" figures with "#" lines that explain them. RunCliParts stores the work folder and runs the
 * wanted parts in turn. The wire, turnaround and boards parts share one path: write an image,
 * start virtual devices, flash to them, wait until the lines have arrived, stop the devices and
 * turn their timings into figures. Host and device times can be subtracted because both come from
 * CLOCK_MONOTONIC. A failed step ends the benchmark through die(), so no figure is printed from a
 * part that failed.
 */
#include "clirun.h"

#include "benchprocess.h"
#include "floorrun.h"
#include "hexgen.h"
#include "wirefigures.h"

#include "engine/hexcheck.h"
#include "protocol/protocol.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable itself.
extern char **environ;

namespace bench {
namespace {

// Given to the device as --write-ms and again to WireIdeal and SplitWire; the figures hold only
// while these agree.
constexpr int kWriteMs = 2;
constexpr size_t kWireImage = 32 * 1024;
// An odd number of runs makes the median a real middle run: for 3, ceil(1.5) is rank 2.
constexpr int kWireRounds = 3;
constexpr size_t kTurnaroundImage = 128 * 1024;
constexpr int kTurnaroundRounds = 3;
constexpr size_t kStartupImage = 32 * 1024;
constexpr int kStartupRuns = 9;
constexpr int kCommandRuns = 9;
// The "boards_8_" figure names in benchBoards are fixed text, so a change here needs a change
// there.
constexpr int kBoards = 8;
constexpr size_t kBoardsImage = 32 * 1024;
constexpr int kBoardsRounds = 3;
constexpr size_t kCheckSmallFile = 1024 * 1024;
constexpr size_t kCheckLargeFile = 25 * 1024 * 1024;
constexpr int kCheckRuns = 5;
constexpr int kDeviceTimerSlackNs = 1000; // as VbootProcess gives the device

// The command line needs no display, and is measured without one.
const std::vector<std::string> kNoDisplay = {"DISPLAY", "WAYLAND_DISPLAY"};

// Set by RunCliParts before a part runs. The parts build their paths below it, and die() deletes
// it.
std::string g_work;

// std::exit does not destroy the callers' local objects, so their devices are not stopped by
// destructors. Those children get SIGTERM through PR_SET_PDEATHSIG when the benchmark ends.
[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "hexvane-bench: %s\n", what.c_str());
    RemoveTree(g_work);
    std::exit(1);
}

// Progress goes to standard error, which leaves standard output to the figures and their "#"
// lines.
void note(const std::string &text)
{
    std::fprintf(stderr, "[bench] %s\n", text.c_str());
}

// For example, "boards_ratio" with 1.00456, "x" and 4 decimals prints "boards_ratio: 1.0046 x".
// The flush makes each figure appear at once, also through a pipe.
void figure(const std::string &name, double value, const char *unit, int decimals = 1)
{
    std::printf("%s: %.*f %s\n", name.c_str(), decimals, value, unit);
    std::fflush(stdout);
}

// max_element returns end() for an empty vector, which must not be dereferenced, so that case
// gives 0.
double maxOf(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

Image makeImage(const std::string &name, size_t dataBytes)
{
    const std::string path = g_work + "/" + name + ".hex";
    const std::optional<Image> image = MakeImage(path, dataBytes);
    if (!image)
        die("cannot write " + path);
    return *image;
}

// --- child processes ---------------------------------------------------------

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    // These point into strings, which must stay alive and unchanged until execve has used them.
    std::vector<char *> p;
    for (std::string &s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// A plain holder that closes nothing itself: collect() or DeviceSet closes the descriptors and
// reaps the process. A pid of -1 means that it did not start.
struct Spawned
{
    pid_t pid = -1;
    int out = -1, err = -1;
    int64_t startNs = 0; // just before fork()
};

// The benchmark's environment less the names in unset, with set ("NAME=value")
// replacing or adding. All prepared before fork(): the benchmark has threads,
// so the child may only call async-signal-safe functions until it execs.
Spawned spawnProcess(std::vector<std::string> argv, const std::vector<std::string> &set,
                     const std::vector<std::string> &unset, long timerSlackNs = 0)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // One test serves both lists: x is either a bare name from unset or "NAME=value" from set.
        // "DISPLAY=:0" is matched by "DISPLAY" but not by "WAYLAND_DISPLAY".
        const auto named = [&](const std::string &x) {
            return x == name || x.compare(0, name.size() + 1, name + "=") == 0;
        };
        if (std::none_of(unset.begin(), unset.end(), named) &&
            std::none_of(set.begin(), set.end(), named))
            env.push_back(entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    std::vector<char *> argp = pointers(argv);
    std::vector<char *> envp = pointers(env);

    Spawned s;
    int out[2], err[2];
    // Close-on-exec matters with several children at once: a write end inherited by another child
    // would keep end of file from arriving here.
    if (pipe2(out, O_CLOEXEC) != 0)
        return s;
    if (pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return s;
    }
    const pid_t parent = getpid();
    // Taken after the environment and pipes are ready, so the measured time holds the fork and
    // exec but not this preparation.
    s.startNs = MonotonicNs();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
        // Covers a benchmark that ended between fork() and prctl(), when the death signal would
        // not come.
        if (getppid() != parent)
            _exit(127);
        if (timerSlackNs > 0)
            prctl(PR_SET_TIMERSLACK, timerSlackNs, 0, 0, 0);
        // The copies made by dup2 do not have the close-on-exec flag, so they stay open in the new
        // program.
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execve(argp[0], argp.data(), envp.data());
        // A program that cannot be executed is seen by the parent as exit status 127.
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return s;
    }
    s.pid = pid;
    s.out = out[0];
    s.err = err[0];
    return s;
}

// What collect() learned about a finished process. A code of -1 keeps death by signal apart from a
// real exit status.
struct Exit
{
    bool ok = false; // exited with status 0
    int code = -1;   // its exit status, -1 when killed by a signal
    std::string out, err;
    int64_t startNs = 0, endNs = 0;
    double cpuS = 0; // user + system time of the process, all its threads
    double wallS() const { return double(endNs - startNs) / 1e9; }
};

// Reads its standard output and error until both close, then reaps it; its
// CPU time comes from wait4's resource use.
Exit collect(Spawned &s)
{
    // Both pipes are served together: reading one to its end first could leave the program blocked
    // on the other once that pipe is full.
    Exit e;
    e.startNs = s.startNs;
    char buffer[4096];
    while (s.out >= 0 || s.err >= 0) {
        // poll() skips negative descriptors, so a pipe that has closed and become -1 can stay in
        // the array.
        pollfd fds[2] = {{s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            int &fd = k == 0 ? s.out : s.err;
            // A hang-up also leads to a read, because bytes may still be waiting; the pipe is
            // closed once read() returns 0.
            if (fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::close(fd);
                fd = -1;
                continue;
            }
            (k == 0 ? e.out : e.err).append(buffer, size_t(n));
        }
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the use of this one child, where getrusage(RUSAGE_CHILDREN) would add up the
    // earlier children too.
    while (wait4(s.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // Taken after the process is reaped, so the wall time includes its shutdown.
    e.endNs = MonotonicNs();
    s.pid = -1;
    e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.ok = e.code == 0;
    // Seconds and microseconds are added separately: 1 s and 250000 us give 1.25.
    e.cpuS = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return e;
}

// Without a newline find() gives npos, and substr then returns the whole text.
std::string firstLine(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

// The build's hexvane, as a user without a display runs it.
Exit runHexvane(const std::vector<std::string> &args, const std::string &config)
{
    // config must be the folder that was given to the device, since the COM names are set up
    // there. It also keeps the user's own settings out of the measurement.
    std::vector<std::string> argv = {HEXVANE_APP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    Spawned s = spawnProcess(argv, {"XDG_CONFIG_HOME=" + config}, kNoDisplay);
    if (s.pid < 0)
        die(std::string("cannot start hexvane: ") + std::strerror(errno));
    return collect(s);
}

// A flash that must succeed.
Exit flash(const std::string &what, const std::vector<std::string> &args, const std::string &config)
{
    // The first line of standard error goes into the message, as the run's other output is not
    // shown.
    const Exit run = runHexvane(args, config);
    if (!run.ok)
        die(what + ": hexvane flash exited with " + std::to_string(run.code) + ": " +
            firstLine(run.err));
    return run;
}

// A last line without '\n' is still returned as true, and the next call gives false. Reading byte
// by byte leaves the following line in the pipe.
bool readLine(int fd, std::string *line)
{
    line->clear();
    char c;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return !line->empty();
        if (c == '\n')
            return true;
        line->push_back(c);
    }
}

// Blank lines, "#" lines and lines without three numbers are skipped. A file that yields no
// timing, or cannot be opened, gives false.
bool readTimings(const std::string &file, std::vector<LineTiming> *timings)
{
    std::ifstream in(file);
    std::string line;
    timings->clear();
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        LineTiming t{};
        std::istringstream fields(line);
        if (fields >> t.firstByteNs >> t.completeNs >> t.ackWrittenNs)
            timings->push_back(t);
    }
    return !timings->empty();
}

// One hexvane-vboot process standing in for a fixture: COM1 to COMn of
// configDir, each device with its own pty, worker thread and timings.
class DeviceSet
{
public:
    // Not copyable, because the object owns a process, a pipe and a running thread.
    DeviceSet() = default;
    DeviceSet(const DeviceSet &) = delete;
    DeviceSet &operator=(const DeviceSet &) = delete;
    ~DeviceSet() { stop(nullptr, nullptr); }

    // Returns true once count ports are announced, so a flash started afterwards finds them. On
    // failure after the process has started, stop() has already cleaned up.
    bool start(const std::string &configDir, const std::string &statsFile, int count,
               const std::vector<std::string> &deviceArgs, std::string *error)
    {
        // hexvane-vboot only writes into a config folder that exists.
        std::error_code ignored;
        std::filesystem::create_directories(configDir, ignored);
        m_count = count;
        m_statsFile = statsFile;
        // Sized before the reader thread starts, since readProgress indexes it without checking
        // for room.
        m_lines.assign(size_t(count), 0);
        std::vector<std::string> argv = {
            HEXVANE_VBOOT_PATH, "--com",   "1",       "--count", std::to_string(count),
            "--config-dir",     configDir, "--stats", statsFile};
        argv.insert(argv.end(), deviceArgs.begin(), deviceArgs.end());
        m_process = spawnProcess(argv, {}, {}, kDeviceTimerSlackNs);
        if (m_process.pid < 0) {
            *error = std::string("cannot start hexvane-vboot: ") + std::strerror(errno);
            return false;
        }
        // From here the thread reads and closes m_process.err; stop() closes just the output pipe.
        m_reader = std::thread(&DeviceSet::readProgress, this);
        // Every [Ports] entry is written before the first "port:" line.
        std::string line;
        int ports = 0;
        // The comparison adds 1 for a "port: " line and 0 for other lines. The loop also ends when
        // the device closes its output.
        while (ports < count && readLine(m_process.out, &line))
            ports += line.compare(0, 6, "port: ") == 0;
        if (ports == count)
            return true;
        *error = "hexvane-vboot did not attach its ports";
        stop(nullptr, nullptr);
        return false;
    }

    // Until every device has received at least n lines.
    bool waitForLines(size_t n, int timeoutMs)
    {
        // The slowest device decides: with counts 10, 10 and 9, a wait for 10 goes on.
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto all = [&] {
            return std::all_of(m_lines.begin(), m_lines.end(), [&](size_t l) { return l >= n; });
        };
        // The predicate also stops on m_ended, so the counts are tested again to tell success from
        // a device process that ended early.
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return all() || m_ended;
        }) && all();
    }

    // The order matters: the signal ends the process, that closes its standard error, and then the
    // reader can finish and be joined. The stats files are read last, when the process no longer
    // writes them.
    bool stop(std::vector<std::vector<LineTiming>> *timings, std::string *error)
    {
        if (m_process.pid < 0)
            return false;
        ::kill(m_process.pid, SIGTERM);
        int status = 0;
        while (waitpid(m_process.pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Makes the later call from the destructor do nothing.
        m_process.pid = -1;
        if (m_reader.joinable())
            m_reader.join();
        ::close(m_process.out);
        m_process.out = -1;
        if (!timings)
            return true;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            *error = "hexvane-vboot failed";
            return false;
        }
        // One list for each device, with COMk at index k - 1.
        timings->assign(size_t(m_count), {});
        for (int k = 0; k < m_count; ++k) {
            const std::string file = statsFileOf(k + 1);
            if (!readTimings(file, &(*timings)[size_t(k)])) {
                *error = "no timings in " + file;
                return false;
            }
        }
        return true;
    }

private:
    // With several devices each writes its own file, -COMn before the extension.
    std::string statsFileOf(int com) const
    {
        // With several devices, "boards-8-0.stats" and com 3 give "boards-8-0-COM3.stats". The
        // file name needs an extension: without a dot the second substr would throw.
        if (m_count == 1)
            return m_statsFile;
        const size_t dot = m_statsFile.rfind('.');
        return m_statsFile.substr(0, dot) + "-COM" + std::to_string(com) + m_statsFile.substr(dot);
    }

    // Progress lines read "lines N, ..." with one device, "COMk lines N, ..."
    // with several.
    void readProgress()
    {
        // Runs on the reader thread until the process closes its standard error. Lines that do not
        // fit the expected form are skipped.
        std::string line;
        while (readLine(m_process.err, &line)) {
            size_t index = 0, at = 0;
            if (m_count > 1) {
                if (line.compare(0, 3, "COM") != 0)
                    continue;
                index = std::strtoul(line.c_str() + 3, nullptr, 10) - 1;
                at = line.find(' ');
                if (at == std::string::npos || index >= size_t(m_count))
                    continue;
                ++at;
            }
            if (line.compare(at, 6, "lines ") != 0)
                continue;
            const size_t n = std::strtoul(line.c_str() + at + 6, nullptr, 10);
            std::lock_guard<std::mutex> lock(m_mutex);
            // The maximum keeps a device's count from going down, so a wait that was satisfied
            // stays satisfied.
            m_lines[index] = std::max(m_lines[index], n);
            m_changed.notify_all();
        }
        ::close(m_process.err);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Releases waiters at once when the process has ended, instead of after their timeout.
        m_ended = true;
        m_changed.notify_all();
    }

    Spawned m_process;
    int m_count = 0;
    std::string m_statsFile;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Written by the reader thread and read by waitForLines, so both this and m_ended are guarded
    // by m_mutex.
    std::vector<size_t> m_lines;
    bool m_ended = false;
};

// --- the parts ---------------------------------------------------------------

const std::vector<std::string> kPacedDevice = {"--baud", std::to_string(kBaud), "--write-ms",
                                               std::to_string(kWriteMs)};

// Ends the device and hands back its timings, one for each line sent. The wait has to come first,
// because SIGTERM would cut off lines still on their way.
std::vector<LineTiming> stopDevice(VbootProcess &device, const std::string &what, size_t lines)
{
    // The last line may still be on its way through the paced wire.
    if (!device.waitForLines(lines, 60000))
        die(what + ": the device did not receive every line");
    std::vector<LineTiming> timings;
    std::string error;
    if (!device.stop(&timings, &error))
        die(what + ": " + error);
    // The count must match exactly, as callers take the last timing to be that of the image's last
    // line.
    if (timings.size() != lines)
        die(what + ": the device saw " + std::to_string(timings.size()) + " lines, not " +
            std::to_string(lines));
    return timings;
}

struct WireRun
{
    double runS = 0;
    double firstLineLateMs = 0; // first line's first byte, beyond start command and pause
    WireSplit split;
};

// Flashes the image once, with hexvane or with the plain floor loop, against a device of its own.
// Both ways give the same figures, so they can be compared directly.
WireRun wireRun(const std::string &name, const Image &image, bool hexvane)
{
    const std::string config = g_work + "/" + name + "-config";
    // start() does not reset the line count or the ended flag of a VbootProcess, so each run makes
    // a new object.
    VbootProcess device;
    std::string error;
    if (!device.start(config, g_work + "/" + name + ".stats", kPacedDevice, &error))
        die(error);
    int64_t startNs = 0, endNs = 0;
    if (hexvane) {
        const Exit run =
            flash(name, {"flash", "-p", "COM1", "-s", std::to_string(kBaud), image.path}, config);
        // For hexvane the time runs from just before fork() until it was reaped, so process
        // start-up counts. The floor loop runs in this process and has no such cost.
        startNs = run.startNs;
        endNs = run.endNs;
    } else {
        startNs = MonotonicNs();
        if (!RunFloor(device.device(), image.lines, &error))
            die(name + ": " + error);
        endNs = MonotonicNs();
    }
    const std::vector<LineTiming> t = stopDevice(device, name, image.lines.size());
    WireRun r;
    // The host can be done before the paced wire has delivered its last bytes, so the later of the
    // two ends counts.
    r.runS = double(std::max(endNs, t.back().completeNs) - startNs) / 1e9;
    // Worked out in seconds and turned into milliseconds at the end. With the 500 ms pause, a
    // first byte 530 ms after the start gives 30 ms less two byte times.
    r.firstLineLateMs =
        (double(t.front().firstByteNs - startNs) / 1e9 - 2 * kByteS - kStartPauseS) * 1e3;
    r.split = SplitWire(t, kWriteMs);
    return r;
}

// Compares whole flash runs with the ideal time for the same image and with the floor loop, which
// shows how much of the gap is hexvane's own.
void benchCliWire()
{
    note("cli-wire: hexvane flash, 32 KiB image, 115200 baud 8N1 both ways, 2 ms write time");
    const Image image = makeImage("cli-wire", kWireImage);
    // One entry for each round goes into these, and the report takes the median over the rounds.
    std::vector<double> hexvane, floor, late, device, hostMedian, hostMean, hostP99, slow;
    std::vector<double> floorHostMedian, floorHostMean;
    // Alternated with the floor loop, so both see the same machine conditions.
    for (int round = 0; round < kWireRounds; ++round) {
        const WireRun h = wireRun("cli-wire-" + std::to_string(round), image, true);
        const WireRun f = wireRun("cli-wire-floor-" + std::to_string(round), image, false);
        hexvane.push_back(h.runS);
        floor.push_back(f.runS);
        late.push_back(h.firstLineLateMs);
        device.push_back(h.split.deviceMeanUs);
        hostMedian.push_back(h.split.hostMedianUs);
        hostMean.push_back(h.split.hostMeanUs);
        hostP99.push_back(h.split.hostP99Us);
        slow.push_back(double(h.split.slowLines));
        floorHostMedian.push_back(f.split.hostMedianUs);
        floorHostMean.push_back(f.split.hostMeanUs);
    }
    // Depends on the image and the write time alone, so one value serves hexvane and the floor
    // loop.
    const double ideal = WireIdeal(image, kWriteMs);
    std::printf("# cli-wire: `hexvane flash -p COM1 -s %d` (no display) against hexvane-vboot "
                "in its own process; %zu-byte image, %zu lines; run time = process created "
                "(floor: its start) -> the later of its exit and the last line's CR at the "
                "device; ideal as for wire; median of %d runs, alternated with the floor loop\n",
                kBaud, image.dataBytes, image.lines.size(), kWireRounds);
    figure("cli_wire_run_time", Percentile(hexvane, 50), "s", 3);
    figure("cli_wire_ideal_time", ideal, "s", 3);
    // A ratio of 1 means as fast as the ideal; 1.0100 means one percent slower.
    figure("cli_wire_ratio", Percentile(hexvane, 50) / ideal, "x", 4);
    // The slowest round, where the line above has the median round.
    figure("cli_wire_ratio_max", maxOf(hexvane) / ideal, "x", 4);
    figure("cli_wire_ratio_floor", Percentile(floor, 50) / ideal, "x", 4);
    std::printf("# before the first line: process created -> first line's first byte, less "
                "the start command and the 500 ms pause (start-up, file check, port); per line "
                "as for wire (medians over the runs); slow lines: host part over 1 ms\n");
    figure("cli_wire_first_line_late", Percentile(late, 50), "ms", 1);
    figure("cli_wire_device_lateness_mean", Percentile(device, 50), "us");
    figure("cli_wire_host_median", Percentile(hostMedian, 50), "us");
    figure("cli_wire_host_mean", Percentile(hostMean, 50), "us");
    figure("cli_wire_host_p99", Percentile(hostP99, 50), "us");
    figure("cli_wire_slow_lines", Percentile(slow, 50), "lines", 0);
    figure("cli_wire_floor_host_median", Percentile(floorHostMedian, 50), "us");
    figure("cli_wire_floor_host_mean", Percentile(floorHostMean, 50), "us");
}

// Measures the time per line with a device that gets no pacing arguments, so the modelled wire
// does not hide the host's own time.
void benchCliTurnaround()
{
    note("cli-turnaround: hexvane flash, 128 KiB image, write time 0, unpaced");
    const Image image = makeImage("cli-turnaround", kTurnaroundImage);
    std::vector<double> hexvane, floor;
    // Alternated, so both see the same machine conditions.
    for (int round = 0; round < kTurnaroundRounds; ++round) {
        const std::string name = "cli-turnaround-" + std::to_string(round);
        std::string error;
        {
            // The block gives each run its own device object and config folder, so no count or
            // setting carries over.
            VbootProcess device;
            if (!device.start(g_work + "/" + name + "-config", g_work + "/" + name + ".stats", {},
                              &error))
                die(error);
            flash(name, {"flash", "-p", "COM1", "-s", std::to_string(kBaud), image.path},
                  g_work + "/" + name + "-config");
            const std::vector<double> us =
                TurnaroundsUs(stopDevice(device, name, image.lines.size()));
            // Lines of all rounds go into one list, so the percentiles below are over single
            // lines, not over the medians of runs as in cli-wire.
            hexvane.insert(hexvane.end(), us.begin(), us.end());
        }
        {
            VbootProcess device;
            if (!device.start(g_work + "/" + name + "-floor-config",
                              g_work + "/" + name + "-floor.stats", {}, &error))
                die(error);
            if (!RunFloor(device.device(), image.lines, &error))
                die(name + " floor: " + error);
            const std::vector<double> us =
                TurnaroundsUs(stopDevice(device, name + " floor", image.lines.size()));
            floor.insert(floor.end(), us.begin(), us.end());
        }
    }
    // The medians are kept in variables because the ratio needs both again.
    const double hMedian = Percentile(hexvane, 50), fMedian = Percentile(floor, 50);
    std::printf("# cli-turnaround: as turnaround, the host being `hexvane flash` (no display); "
                "%zu lines of a %zu-byte image, %d runs each alternated with the floor loop\n",
                image.lines.size(), image.dataBytes, kTurnaroundRounds);
    figure("cli_turnaround_median", hMedian, "us");
    figure("cli_turnaround_p99", Percentile(hexvane, 99), "us");
    figure("cli_turnaround_floor_median", fMedian, "us");
    figure("cli_turnaround_floor_p99", Percentile(floor, 99), "us");
    // Above 1 means that hexvane takes longer per line than the floor loop.
    figure("cli_turnaround_ratio_median", hMedian / fMedian, "x", 2);
}

// A pseudo-terminal of the benchmark's own: the master is watched for the
// first byte the program writes.
struct Pty
{
    int master = -1, slave = -1;
    std::string path;
    // Also cleans up after an open() that failed halfway, since descriptors that were not opened
    // are still -1.
    ~Pty()
    {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
    }
    bool open()
    {
        // O_NOCTTY keeps the terminal from becoming the benchmark's controlling terminal, and
        // O_CLOEXEC keeps this end out of the child.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The slave side can be opened only after grantpt and unlockpt have succeeded on the
        // master.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        const char *name = ptsname(master);
        if (!name)
            return false;
        // Copied because ptsname returns a static buffer that a later call may overwrite.
        path = name;
        // Held open, so the master sees no hang-up before the program opens it.
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (slave < 0 || tcgetattr(slave, &tio) != 0)
            return false;
        // Raw mode turns off echo and newline translation, so the bytes a program writes reach the
        // master unchanged.
        cfmakeraw(&tio);
        return tcsetattr(slave, TCSANOW, &tio) == 0;
    }
};

// Uses spawnProcess directly rather than runHexvane, because it has to watch the terminal while
// the program is still running.
void benchCliStartup()
{
    note("cli-startup: hexvane flash, process start -> first byte, " +
         std::to_string(kStartupRuns) + " runs");
    const Image image = makeImage("cli-startup", kStartupImage);
    std::vector<double> ms;
    for (int i = 0; i < kStartupRuns; ++i) {
        // A new folder for each run, so a later run cannot gain from settings stored by an earlier
        // one.
        const std::string config = g_work + "/cli-startup-" + std::to_string(i);
        std::error_code ignored;
        std::filesystem::create_directories(config, ignored);
        Pty pty;
        if (!pty.open())
            die(std::string("cli-startup: cannot make a pseudo-terminal: ") + std::strerror(errno));
        Spawned s = spawnProcess(
            {HEXVANE_APP_PATH, "flash", "-p", pty.path, "-s", std::to_string(kBaud), image.path},
            {"XDG_CONFIG_HOME=" + config}, kNoDisplay);
        if (s.pid < 0)
            die(std::string("cannot start hexvane: ") + std::strerror(errno));
        // Stays -1 when no byte arrives, which the check after the loop reports as a failure.
        int64_t firstNs = -1;
        char first = 0;
        for (;;) {
            // Its standard output closing means it ended without sending.
            pollfd fds[2] = {{pty.master, POLLIN, 0}, {s.out, POLLIN, 0}};
            // Waits at most 10 seconds for something to happen; a timeout returns 0 and leaves the
            // loop.
            const int rc = ::poll(fds, 2, 10000);
            if (rc < 0 && errno == EINTR)
                continue;
            // Tested before the terminal, so output or a hang-up on standard output ends the wait
            // even if a byte has arrived at the same moment.
            if (rc <= 0 || (fds[1].revents & (POLLIN | POLLHUP)))
                break;
            if (fds[0].revents & POLLIN) {
                // The clock is read straight after the byte, before the process is ended and
                // reaped.
                if (::read(pty.master, &first, 1) == 1)
                    firstNs = MonotonicNs();
                break;
            }
        }
        ::kill(s.pid, SIGTERM);
        // Nothing answers on this terminal, so the flash is cut short by SIGTERM. Its exit status
        // is used in the error text but is not required to be 0.
        const Exit e = collect(s);
        // The byte must be the first of the start command; another one would mean that something
        // else was timed.
        if (firstNs < 0 || first != protocol::kStartCommand[0])
            die("cli-startup: no start command from hexvane flash (exit " + std::to_string(e.code) +
                ": " + firstLine(e.err) + ")");
        ms.push_back(double(firstNs - s.startNs) / 1e6);
    }
    std::printf("# cli-startup: `hexvane flash -p PTY` (no display) of a %zu-byte image: process "
                "created -> the start command's first byte at the other end of the pty; empty "
                "config folder each run (the machine's serial devices numbered, the file "
                "checked, the port opened), median of %d runs\n",
                image.dataBytes, kStartupRuns);
    figure("cli_startup_median", Percentile(ms, 50), "ms");
    figure("cli_startup_max", maxOf(ms), "ms");
}

// Times two commands that need no device, from process creation to exit. Unlike cli-startup, the
// runs share one config folder.
void benchCliCommands()
{
    note("cli-commands: hexvane ports, hexvane --help, " + std::to_string(kCommandRuns) +
         " runs each");
    const std::string config = g_work + "/cli-commands-config";
    std::error_code ignored;
    std::filesystem::create_directories(config, ignored);
    struct Command
    {
        const char *name;
        std::vector<std::string> args;
    };
    std::vector<std::pair<std::string, std::vector<double>>> times;
    int rows = 0;
    // The name goes into the figure names and args is what is run, so "help" stands for --help.
    for (const Command &c : {Command{"ports", {"ports"}}, Command{"help", {"--help"}}}) {
        std::vector<double> ms;
        for (int i = 0; i < kCommandRuns; ++i) {
            const Exit e = runHexvane(c.args, config);
            // Empty output counts as a failure too, so a command that printed nothing is not timed
            // as a good run.
            if (!e.ok || e.out.empty())
                die(std::string("cli-commands: hexvane ") + c.args.front() + " exited with " +
                    std::to_string(e.code) + ": " + firstLine(e.err));
            ms.push_back(e.wallS() * 1e3);
            // Counts the lines printed by the last ports run, since the command's time may depend
            // on how many ports the machine has.
            if (c.args.front() == "ports")
                rows = int(std::count(e.out.begin(), e.out.end(), '\n'));
        }
        times.emplace_back(c.name, ms);
    }
    std::printf("# cli-commands: `hexvane ports` and `hexvane --help`, process created -> exited, "
                "no display, median of %d runs, one config folder for all runs; `hexvane ports` "
                "listed %d rows here\n",
                kCommandRuns, rows);
    for (const auto &[name, ms] : times) {
        // The stored names give "cli_ports_median" and "cli_help_median", and the same with
        // "_max".
        figure("cli_" + name + "_median", Percentile(ms, 50), "ms");
        figure("cli_" + name + "_max", maxOf(ms), "ms");
    }
}

struct BoardsRun
{
    double runS = 0;       // process created -> later of its exit and the last CR at any device
    double cpuShare = 0;   // hexvane's CPU time / its wall time, in %
    double spreadMs = 0;   // last CR of the last device - of the first to finish
    double deviceUs = 0;   // the devices' mean lateness per line (see SplitWire)
    double hostMeanUs = 0; // the host's mean lateness per line, all devices
};

// Flashes one image to count devices with a single hexvane process. With count 1 it takes the same
// path, so the two cases differ just in the number of boards.
BoardsRun boardsRun(const std::string &name, const Image &image, int count)
{
    const std::string config = g_work + "/" + name + "-config";
    DeviceSet devices;
    std::string error;
    if (!devices.start(config, g_work + "/" + name + ".stats", count, kPacedDevice, &error))
        die(name + ": " + error);
    // For two boards the arguments are flash -p COM1 -p COM2, then the speed and the image.
    std::vector<std::string> args = {"flash"};
    for (int k = 1; k <= count; ++k) {
        args.push_back("-p");
        args.push_back("COM" + std::to_string(k));
    }
    args.insert(args.end(), {"-s", std::to_string(kBaud), image.path});
    const Exit run = flash(name, args, config);
    // The flash may return while the paced wires are still delivering, so the slowest device must
    // have its last line before the devices are stopped.
    if (!devices.waitForLines(image.lines.size(), 60000))
        die(name + ": a device did not receive every line");
    std::vector<std::vector<LineTiming>> timings;
    if (!devices.stop(&timings, &error))
        die(name + ": " + error);
    BoardsRun r;
    // These start at the far ends, so the first device replaces both values.
    int64_t lastCr = 0, firstDone = INT64_MAX;
    std::vector<double> device, host;
    for (size_t k = 0; k < timings.size(); ++k) {
        const std::vector<LineTiming> &t = timings[k];
        // After this check t.back() is the image's last line, for this device as for the others.
        if (t.size() != image.lines.size())
            die(name + ": COM" + std::to_string(k + 1) + " saw " + std::to_string(t.size()) +
                " lines, not " + std::to_string(image.lines.size()));
        lastCr = std::max(lastCr, t.back().completeNs);
        firstDone = std::min(firstDone, t.back().completeNs);
        const WireSplit split = SplitWire(t, kWriteMs);
        device.push_back(split.deviceMeanUs);
        host.push_back(split.hostMeanUs);
    }
    // Ends at the later of hexvane's exit and the last line on the slowest device.
    r.runS = double(std::max(run.endNs, lastCr) - run.startNs) / 1e9;
    // 0.1 s of CPU time in a 5 s run is 2 percent. Several threads can bring it above 100, since
    // their times are added.
    r.cpuShare = 100.0 * run.cpuS / run.wallS();
    // The gap between the first and the last device to finish; with one device it is 0.
    r.spreadMs = double(lastCr - firstDone) / 1e6;
    // Each device saw the same number of lines, so a mean of the devices' means equals the mean
    // over all lines.
    r.deviceUs = Mean(device);
    r.hostMeanUs = Mean(host);
    return r;
}

// Shows what flashing many boards at once costs compared with one: more run time, CPU use or
// lateness per line.
void benchBoards()
{
    note("boards: hexvane flash to 1 and to " + std::to_string(kBoards) +
         " boards at once, 32 KiB image, 115200 baud 8N1, 2 ms write time");
    const Image image = makeImage("boards", kBoardsImage);
    std::vector<double> one, many, cpuOne, cpuMany, spread, deviceOne, deviceMany, hostOne,
        hostMany;
    // Alternated, so both see the same machine conditions.
    for (int round = 0; round < kBoardsRounds; ++round) {
        const BoardsRun a = boardsRun("boards-1-" + std::to_string(round), image, 1);
        const BoardsRun b = boardsRun(
            "boards-" + std::to_string(kBoards) + "-" + std::to_string(round), image, kBoards);
        one.push_back(a.runS);
        many.push_back(b.runS);
        cpuOne.push_back(a.cpuShare);
        cpuMany.push_back(b.cpuShare);
        // Kept for the many-board runs alone, as a single device has no spread.
        spread.push_back(b.spreadMs);
        deviceOne.push_back(a.deviceUs);
        deviceMany.push_back(b.deviceUs);
        hostOne.push_back(a.hostMeanUs);
        hostMany.push_back(b.hostMeanUs);
    }
    const double ideal = WireIdeal(image, kWriteMs);
    std::printf("# boards: `hexvane flash -p COM1 ... -p COM%d` (no display) against one "
                "hexvane-vboot --count %d process (each device its own pty and thread, paced as "
                "a %d baud 8N1 UART, %d ms write time), and `-p COM1` against --count 1; "
                "%zu-byte image, %zu lines; run time = process created -> the later of its exit "
                "and the last CR at any device; median of %d runs each, alternated\n",
                kBoards, kBoards, kBaud, kWriteMs, image.dataBytes, image.lines.size(),
                kBoardsRounds);
    figure("boards_1_run_time", Percentile(one, 50), "s", 3);
    figure("boards_8_run_time", Percentile(many, 50), "s", 3);
    figure("boards_ideal_time", ideal, "s", 3);
    // Relative to the one-board run, not the ideal: 1.0000 means that eight boards take no longer
    // than one.
    figure("boards_ratio", Percentile(many, 50) / Percentile(one, 50), "x", 4);
    // The slowest many-board round over the median one-board round.
    figure("boards_ratio_max", maxOf(many) / Percentile(one, 50), "x", 4);
    std::printf("# cpu share: hexvane's CPU time (all threads, from wait4) / its wall time, "
                "process created -> exited\n");
    figure("boards_8_cpu_share", Percentile(cpuMany, 50), "%", 2);
    figure("boards_1_cpu_share", Percentile(cpuOne, 50), "%", 2);
    std::printf("# per line, mean over the devices (as wire_*): device's lateness, host's "
                "lateness; spread: the last device's last CR - the first device's\n");
    figure("boards_8_spread", Percentile(spread, 50), "ms");
    // The lateness figures are means over the rounds, while the run times above are medians.
    figure("boards_1_device_lateness_mean", Mean(deviceOne), "us");
    figure("boards_8_device_lateness_mean", Mean(deviceMany), "us");
    figure("boards_1_host_mean", Mean(hostOne), "us");
    figure("boards_8_host_mean", Mean(hostMany), "us");
}

// A full record is 1 colon, 8 header digits, 32 data digits, 2 checksum digits and CR LF: 45
// characters. For 1 MiB the division gives 23301 records, so 372816 data bytes. The size really
// produced is returned through written, and the report prints that one.
std::string makeHexFile(const std::string &name, size_t fileBytes, size_t *written)
{
    // 45 bytes a record of 16 data bytes with CR LF.
    const std::string text = hexgen::makeIntelHex(hexgen::patternData(fileBytes / 45 * 16, 7));
    const std::string path = g_work + "/" + name + ".hex";
    if (!WriteText(path, text))
        die("cannot write " + path);
    *written = text.size();
    return path;
}

// Times the same file check twice: as a whole hexvane process and as a direct call in this
// process. The difference shows the cost of starting the program.
void benchCheck()
{
    note("check: hexvane check and the window's check, 1 MiB and 25 MiB hex files");
    const std::string config = g_work + "/check-config";
    std::error_code ignored;
    std::filesystem::create_directories(config, ignored);
    struct Size
    {
        const char *name;
        size_t bytes;
    };
    // Both series belong to the same file, so they sit side by side in the report.
    struct Result
    {
        std::string name;
        size_t fileBytes = 0;
        std::vector<double> cli, window;
    };
    std::vector<Result> results;
    for (const Size size : {Size{"1m", kCheckSmallFile}, Size{"25m", kCheckLargeFile}}) {
        Result r;
        r.name = size.name;
        const std::string path = makeHexFile("check-" + r.name, size.bytes, &r.fileBytes);
        // The two ways take turns on the same file, so both see similar machine conditions.
        for (int i = 0; i < kCheckRuns; ++i) {
            const Exit e = runHexvane({"check", path}, config);
            if (!e.ok)
                die("check: hexvane check exited with " + std::to_string(e.code) + ": " +
                    firstLine(e.err));
            r.cli.push_back(e.wallS() * 1e3);

            // New for each run, so nothing from the previous check is left in it.
            HexCheckResult result;
            QString why;
            const int64_t start = MonotonicNs();
            // The file is made of valid records, so a check that finds something wrong is an error
            // of the benchmark and not a timing.
            if (!CheckHexFile(QString::fromStdString(path), &result, &why) || !result.ok())
                die("check: CheckHexFile failed on " + path + ": " + why.toStdString());
            r.window.push_back(double(MonotonicNs() - start) / 1e6);
        }
        results.push_back(r);
    }
    std::printf("# check: `hexvane check FILE` (process created -> exited) and CheckHexFile "
                "in this process (what the window runs on Update before the port opens); "
                "files of %zu and %zu bytes of valid records, in the page cache; median of %d "
                "runs each\n",
                results[0].fileBytes, results[1].fileBytes, kCheckRuns);
    // The size name ends the figure name, as in "check_cli_1m" and "check_window_25m".
    for (const Result &r : results) {
        figure("check_cli_" + r.name, Percentile(r.cli, 50), "ms");
        figure("check_window_" + r.name, Percentile(r.window, 50), "ms");
    }
}

} // namespace

// wanted is asked once for each part, by the name it also has in the report. The parts run one
// after another in this fixed order, so they do not disturb each other's times.
void RunCliParts(const std::string &workDir, const std::function<bool(const char *)> &wanted)
{
    // Must come first: the parts write their files below this folder, and die() removes it.
    g_work = workDir;
    if (wanted("cli-wire"))
        benchCliWire();
    if (wanted("cli-turnaround"))
        benchCliTurnaround();
    if (wanted("cli-startup"))
        benchCliStartup();
    if (wanted("cli-commands"))
        benchCliCommands();
    if (wanted("boards"))
        benchBoards();
    if (wanted("check"))
        benchCheck();
}

} // namespace bench
