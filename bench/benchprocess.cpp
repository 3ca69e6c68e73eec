/*
 * Runs child programs for the benchmark with fork and execve, reads what they print and takes
 * times from one monotonic clock. spawn() is the common base: RunChild waits for a program to
 * finish, VbootProcess runs the virtual bootloader, and BackgroundProcess keeps a helper program
 * alive. A VbootProcess is used in the order start, waitForLines, stop, and its timings are read
 * after the device has ended. Its reader thread and the waiting caller share the line count and
 * the ended flag under one mutex.
 */
#include "benchprocess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable itself.
extern char **environ;

namespace bench {
namespace {

// Inherited variables that extra also sets are dropped before extra is appended, so the child does
// not get the same name twice.
std::vector<std::string> environmentWith(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // The "=" is part of the comparison, so an extra "PATHS=x" does not remove an inherited
        // PATH.
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string &x) {
            return x.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The result points into strings, which must stay alive and unchanged until execve has used it.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (std::string &s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Everything is prepared before fork(): the benchmark has threads, so the
// child may only call async-signal-safe functions until it execs.
// errFd null: its standard error is the benchmark's, or /dev/null when quiet.
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string> &extraEnv, int *outFd,
            int *errFd, long timerSlackNs = 0, bool quiet = false)
{
    std::vector<std::string> env = environmentWith(extraEnv);
    std::vector<char *> argp = pointers(argv);
    std::vector<char *> envp = pointers(env);
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    const int devNull = quiet && !errFd ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    // Close-on-exec keeps these ends out of other children, where a stray copy of the write end
    // would hold back end of file. dup2 below makes copies without the flag.
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    if (errFd && pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return -1;
    }
    // Taken before fork(), so that the child can tell whether its parent is still the same.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Ends with the benchmark, however that ends (an error, Ctrl+C).
        prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
        // If the benchmark ended before prctl() took effect, no signal would come; the changed
        // parent id shows it.
        if (getppid() != parent)
            _exit(127);
        if (timerSlackNs > 0)
            prctl(PR_SET_TIMERSLACK, timerSlackNs, 0, 0, 0); // kept across exec
        dup2(out[1], STDOUT_FILENO);
        if (errFd)
            dup2(err[1], STDERR_FILENO);
        else if (devNull >= 0)
            dup2(devNull, STDERR_FILENO);
        execve(argp[0], argp.data(), envp.data());
        // Reached when execve fails. _exit skips the exit handlers and stdio buffers copied from
        // the benchmark.
        _exit(127);
    }
    ::close(out[1]);
    // The parent has to drop its write ends, or its reads would not see end of file when the child
    // exits.
    if (errFd)
        ::close(err[1]);
    if (devNull >= 0)
        ::close(devNull);
    if (pid < 0) {
        ::close(out[0]);
        if (errFd)
            ::close(err[0]);
        return -1;
    }
    *outFd = out[0];
    if (errFd)
        *errFd = err[0];
    return pid;
}

// Reads one line (without '\n'); false at end of file.
bool readLine(int fd, std::string *line)
{
    // A last line without '\n' still returns true; the next call then finds nothing and returns
    // false. A read error is handled like end of file.
    line->clear();
    char c;
    for (;;) {
        // One byte at a time, so nothing after the newline is taken from the next call.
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

// As readLine, giving up when nothing comes for timeoutMs.
bool readLineWithin(int fd, std::string *line, int timeoutMs)
{
    // The timeout starts again with each byte: it limits the silence, not the time for the whole
    // line. Unlike in readLine, a line cut off by end of file gives false.
    line->clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line->push_back(c);
    }
}

} // namespace

int64_t MonotonicNs()
{
    // steady_clock is CLOCK_MONOTONIC on Linux, the device's clock.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The output is read to its end before waitpid, because a child blocked on a full pipe would not
// exit.
ChildResult RunChild(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv)
{
    ChildResult result;
    int outFd = -1;
    result.startNs = MonotonicNs();
    const pid_t pid = spawn(argv, extraEnv, &outFd, nullptr);
    if (pid < 0)
        return result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(outFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(buffer, size_t(n));
    }
    ::close(outFd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A failed execve shows up here as status 127, and a death by signal as not exited; both leave
    // ok false.
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

// The name must start the line, and the first match wins: in "runs: 5" the name "runs" gives "5".
std::string Field(const std::string &text, const std::string &name)
{
    std::istringstream in(text);
    std::string line;
    const std::string prefix = name + ": ";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line.substr(prefix.size());
    }
    return {};
}

// Also joins the reader thread, which must not be joinable when its std::thread is destroyed.
VbootProcess::~VbootProcess()
{
    stop(nullptr, nullptr);
}

bool VbootProcess::start(const std::string &configDir, const std::string &statsFile,
                         const std::vector<std::string> &deviceArgs, std::string *error)
{
    // hexvane-vboot only writes into a config folder that exists.
    std::error_code ignored;
    std::filesystem::create_directories(configDir, ignored);
    std::vector<std::string> argv = {HEXVANE_VBOOT_PATH, "--com",   "1",      "--config-dir",
                                     configDir,          "--stats", statsFile};
    argv.insert(argv.end(), deviceArgs.begin(), deviceArgs.end());
    int errFd = -1;
    m_statsFile = statsFile;
    // The device's paced replies are due at exact moments; with the default
    // 50 us timer slack its ppoll() wakes late and every ACK comes later
    // than the modelled UART would send it. That is the device's latency,
    // not the host's, so the device gets a fine timer slack.
    m_pid = spawn(argv, {}, &m_stdout, &errFd, 1000);
    if (m_pid < 0) {
        *error = std::string("cannot start hexvane-vboot: ") + std::strerror(errno);
        return false;
    }
    // The thread owns errFd from here and closes it. It runs before the wait for the port, so the
    // device cannot block on a full error pipe.
    m_reader = std::thread(&VbootProcess::readProgress, this, errFd);
    // The port entry is written before the "port:" line appears.
    std::string line;
    // Returns at the "port: " line, so a "device: " line has to come before it to be kept.
    while (readLine(m_stdout, &line)) {
        if (line.compare(0, 8, "device: ") == 0)
            m_device = line.substr(8);
        if (line.compare(0, 6, "port: ") == 0)
            return true;
    }
    *error = "hexvane-vboot did not attach a port";
    stop(nullptr, nullptr);
    return false;
}

void VbootProcess::readProgress(int fd)
{
    // Progress lines read "lines N, acks M, bad records B".
    std::string line;
    while (readLine(fd, &line)) {
        if (line.compare(0, 6, "lines ") != 0)
            continue;
        const size_t n = std::strtoul(line.c_str() + 6, nullptr, 10);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines = std::max(m_lines, n);
        m_changed.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Wakes waiters when the device is gone, so they need not sit out their timeout.
    m_ended = true;
    m_changed.notify_all();
}

// The count is tested again after the wait, since the wait also ends when the device does.
bool VbootProcess::waitForLines(size_t n, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return m_lines >= n || m_ended;
    }) && m_lines >= n;
}

// With nothing running it returns false and leaves error untouched. Null timings means just end
// the process.
bool VbootProcess::stop(std::vector<LineTiming> *timings, std::string *error)
{
    if (m_pid < 0)
        return false;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Makes a second stop() do nothing, instead of signalling a process id that may have been
    // reused.
    m_pid = -1;
    // The join comes after the process has ended, because the reader runs until the device's
    // standard error closes.
    if (m_reader.joinable())
        m_reader.join();
    if (m_stdout >= 0)
        ::close(m_stdout);
    m_stdout = -1;
    if (!timings)
        return true;
    // The device must answer SIGTERM with a normal exit of status 0 for its timings to count.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "hexvane-vboot failed";
        return false;
    }
    std::ifstream in(m_statsFile);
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
    if (timings->empty()) {
        *error = "no timings in " + m_statsFile;
        return false;
    }
    return true;
}

BackgroundProcess::~BackgroundProcess()
{
    stop();
}

// argv must not be empty, and argv[0] must be a path, as execve does not search PATH.
bool BackgroundProcess::start(const std::vector<std::string> &argv,
                              const std::vector<std::string> &extraEnv, std::string *error)
{
    // The child could only report a missing program by exiting.
    if (::access(argv.front().c_str(), X_OK) != 0) {
        *error = argv.front() + " is not installed";
        return false;
    }
    m_pid = spawn(argv, extraEnv, &m_stdout, nullptr, 0, true);
    if (m_pid < 0) {
        *error = "cannot start " + argv.front() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool BackgroundProcess::readLine(std::string *line, int timeoutMs)
{
    return m_stdout >= 0 && readLineWithin(m_stdout, line, timeoutMs);
}

void BackgroundProcess::stop()
{
    if (m_pid < 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    ::close(m_stdout);
    m_stdout = -1;
}

std::string MakeTempDir()
{
    std::string pattern = std::filesystem::temp_directory_path().string() + "/hexvane-bench-XXXXXX";
    // mkdtemp writes the real name over the X's in pattern.
    if (!mkdtemp(pattern.data()))
        return {};
    return pattern;
}

void RemoveTree(const std::string &path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

bool WriteText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
    // Closing first flushes the data, so a write that fails late still shows in the result.
    out.close();
    return bool(out);
}

// Nine values at 50 percent: ceil(4.5) is rank 5, index 4, the middle one. Rank 0 is raised to the
// smallest value.
double Percentile(std::vector<double> values, double percent)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::ceil(percent / 100.0 * double(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

} // namespace bench
