/*
 * Creates child processes with their output on pipes, reads that output and reaps them. Spawn
 * hands back a Child holding the process id and the read ends, and the caller owns these until
 * Collect or Terminate takes them back. ReadLine can follow a running child in between; Collect
 * then gets what is left. Both closing calls set the fields they release to -1, the mark for
 * nothing held, and BackgroundProcess relies on that when it is stopped twice.
 */
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace bench {
namespace {

// Copies the inherited entries whose names are in neither list, then appends the set ones, so a
// replaced name does not appear twice.
std::vector<std::string> environmentFor(const SpawnOptions &options)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // Accepts a bare NAME, as in unset, or NAME=value, as in set. Comparing up to and
        // including the '=' keeps DISPLAY from matching DISPLAY_X=1.
        const auto named = [&](const std::string &x) {
            return x == name || x.compare(0, name.size() + 1, name + "=") == 0;
        };
        if (std::none_of(options.unset.begin(), options.unset.end(), named) &&
            std::none_of(options.set.begin(), options.set.end(), named))
            env.push_back(entry);
    }
    env.insert(env.end(), options.set.begin(), options.set.end());
    return env;
}

// The pointers lead into the strings themselves, so the vector must stay alive and unchanged until
// execve has used them. The closing null is how execve finds the end.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (std::string &s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

void closeBoth(int fds[2])
{
    for (int k = 0; k < 2; ++k) {
        if (fds[k] >= 0)
            ::close(fds[k]);
    }
}

// A signal can interrupt the wait, and giving up then would leave a zombie. usage may be null.
pid_t reap(pid_t pid, int *status, rusage *usage)
{
    pid_t rc;
    while ((rc = wait4(pid, status, 0, usage)) < 0 && errno == EINTR) {
    }
    return rc;
}

} // namespace

int64_t MonotonicNs()
{
    // steady_clock is CLOCK_MONOTONIC on Linux, the device's clock.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each failure before or at fork returns a Child with pid -1 and no open descriptor. Linux ties
// the death signal set below to the thread that forks, so call this from a thread that outlives
// the child.
Child Spawn(const std::vector<std::string> &argv, const SpawnOptions &options)
{
    // Everything is prepared before fork(): the benchmark has threads, so the
    // child may only call async-signal-safe functions until it execs.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environmentFor(options);
    std::vector<char *> argp = pointers(args);
    std::vector<char *> envp = pointers(env);
    Child child;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other children; a write end held there would delay the
    // end of file. The copies dup2 makes do not have the flag, so the child keeps its output.
    if (pipe2(out, O_CLOEXEC) != 0)
        return child;
    if (options.err == ErrorOutput::Pipe && pipe2(err, O_CLOEXEC) != 0) {
        closeBoth(out);
        return child;
    }
    // Only the write end is filled in; err[0] stays -1, and so does the child's err.
    if (options.err == ErrorOutput::Discard &&
        (err[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) {
        closeBoth(out);
        return child;
    }
    const pid_t parent = getpid();
    child.startNs = MonotonicNs();
    const pid_t pid = fork();
    if (pid == 0) {
        // Ends with the benchmark, however that ends (an error, Ctrl+C).
        prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
        // Had the parent died before prctl took effect, no signal would ever come; a changed
        // parent id reveals that.
        if (getppid() != parent)
            _exit(127);
        if (options.timerSlackNs > 0)
            prctl(PR_SET_TIMERSLACK, options.timerSlackNs, 0, 0, 0); // kept across exec
        dup2(out[1], STDOUT_FILENO);
        if (err[1] >= 0)
            dup2(err[1], STDERR_FILENO);
        // There is no search through PATH, so argv[0] must be a path to the program.
        execve(argp[0], argp.data(), envp.data());
        // _exit leaves the output buffers copied from the parent unflushed, so their text is not
        // printed twice.
        _exit(127);
    }
    // The close calls that follow may change errno, which callers read for the reason of a failed
    // fork.
    const int spawnErrno = errno;
    ::close(out[1]);
    // While the parent held a write end, its own reads would never see the end of the output.
    if (err[1] >= 0)
        ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        if (err[0] >= 0)
            ::close(err[0]);
        errno = spawnErrno;
        return child;
    }
    child.pid = pid;
    child.out = out[0];
    child.err = err[0];
    return child;
}

Exit Collect(Child &child)
{
    Exit e;
    e.startNs = child.startNs;
    char buffer[4096];
    while (child.out >= 0 || child.err >= 0) {
        // Both pipes are watched together, because a child blocked on a full error pipe would
        // never finish its output. poll ignores a descriptor of -1.
        pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            int &fd = k == 0 ? child.out : child.err;
            if (fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // A hang-up alone does not close the pipe: data may still be waiting, so reading goes
            // on until it returns 0 or fails.
            if (n <= 0) {
                ::close(fd);
                fd = -1;
                continue;
            }
            (k == 0 ? e.out : e.err).append(buffer, size_t(n));
        }
    }
    // Its CPU time comes from wait4's resource use.
    int status = 0;
    rusage usage{};
    reap(child.pid, &status, &usage);
    e.endNs = MonotonicNs();
    child.pid = -1;
    e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.ok = e.code == 0;
    e.cpuS = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return e;
}

int Terminate(Child &child)
{
    int status = 0;
    // Guards a second call: kill with -1 would signal every process the user may signal.
    if (child.pid > 0) {
        ::kill(child.pid, SIGTERM);
        reap(child.pid, &status, nullptr);
        child.pid = -1;
    }
    if (child.out >= 0)
        ::close(child.out);
    child.out = -1;
    return status;
}

// Reads byte by byte so that nothing after the '\n' is taken from the descriptor and lost to the
// next reader. The time limit starts anew with each byte, so a slow line can take longer in total.
bool ReadLine(int fd, std::string *line, int timeoutMs)
{
    line->clear();
    for (;;) {
        if (timeoutMs >= 0) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, timeoutMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
        }
        char c;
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

// The first line that starts with the name wins; the same text further along a line does not
// count.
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

bool BackgroundProcess::start(const std::vector<std::string> &argv,
                              const std::vector<std::string> &set, std::string *error)
{
    // The child could only report a missing program by exiting.
    if (::access(argv.front().c_str(), X_OK) != 0) {
        *error = argv.front() + " is not installed";
        return false;
    }
    SpawnOptions options;
    options.set = set;
    options.err = ErrorOutput::Discard;
    m_child = Spawn(argv, options);
    if (m_child.pid < 0) {
        *error = "cannot start " + argv.front() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool BackgroundProcess::readLine(std::string *line, int timeoutMs)
{
    // Without an open output poll would ignore the -1 and sleep through the whole timeout.
    return m_child.out >= 0 && ReadLine(m_child.out, line, timeoutMs);
}

void BackgroundProcess::stop()
{
    Terminate(m_child);
}

} // namespace bench
