#pragma once

// The benchmark's child processes: the programs it measures, the virtual
// bootloader and the display it runs a window on. All are started by Spawn
// and read by ReadLine or Collect.

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace bench {

// CLOCK_MONOTONIC, the clock the device stamps its timings with.
int64_t MonotonicNs();

// What happens to a child's standard error.
enum class ErrorOutput {
    Pipe,    // read by the benchmark (Child::err)
    Inherit, // the benchmark's own
    Discard, // /dev/null
};

struct SpawnOptions
{
    // Added to the benchmark's environment: "NAME=value", replacing one of that name.
    std::vector<std::string> set;
    std::vector<std::string> unset; // names left out of it
    ErrorOutput err = ErrorOutput::Pipe;
    long timerSlackNs = 0; // 0: the default
};

struct Child
{
    pid_t pid = -1;      // -1 when it could not be started (errno says why)
    int out = -1;        // its standard output
    int err = -1;        // its standard error, with ErrorOutput::Pipe
    int64_t startNs = 0; // just before it was created
};

// Starts argv[0]. It ends with the benchmark, however that ends.
Child Spawn(const std::vector<std::string> &argv, const SpawnOptions &options);

struct Exit
{
    bool ok = false; // exited with status 0
    int code = -1;   // its exit status, -1 when killed by a signal
    std::string out, err;
    int64_t startNs = 0, endNs = 0;
    double cpuS = 0; // user + system time of the process, all its threads
    double wallS() const { return double(endNs - startNs) / 1e9; }
};

// Reads its standard output (and error, when piped) until they close, then
// reaps it.
Exit Collect(Child &child);

// Ends it with SIGTERM and reaps it; closes its standard output. Returns the
// wait status. Its standard error stays with whoever reads it.
int Terminate(Child &child);

// One line (without '\n'), false at end of file or when nothing comes for
// timeoutMs (-1: no limit). A last line without '\n' counts.
bool ReadLine(int fd, std::string *line, int timeoutMs = -1);

// The value of a "name: value" line in a child's output, or "" when there is none.
std::string Field(const std::string &text, const std::string &name);

// A program kept running while the benchmark measures (a display server, a
// window manager): its standard error is dropped, its output read by lines.
// Ended by stop() or with the object.
class BackgroundProcess
{
public:
    BackgroundProcess() = default;
    BackgroundProcess(const BackgroundProcess &) = delete;
    BackgroundProcess &operator=(const BackgroundProcess &) = delete;
    ~BackgroundProcess() { stop(); }
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &set,
               std::string *error);
    // False when no line comes within timeoutMs or it has ended.
    bool readLine(std::string *line, int timeoutMs);
    void stop();

private:
    Child m_child;
};

} // namespace bench
