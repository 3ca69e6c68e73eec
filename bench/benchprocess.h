#pragma once

// Child processes for the benchmark: the virtual bootloader as its own
// program, and runs of Hexvane kept apart from the benchmark's own costs.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

int64_t MonotonicNs(); // CLOCK_MONOTONIC, the clock the device stamps its timings with

struct ChildResult
{
    bool ok = false;     // started and exited with status 0
    std::string output;  // its standard output
    int64_t startNs = 0; // just before it was created
};

// Runs argv[0] with the benchmark's environment plus extraEnv ("NAME=value",
// replacing one of the same name) and waits for it.
ChildResult RunChild(const std::vector<std::string> &argv,
                     const std::vector<std::string> &extraEnv);

// The value of "name: value" in text, or "" when there is no such line.
std::string Field(const std::string &text, const std::string &name);

struct LineTiming
{
    int64_t firstByteNs;
    int64_t completeNs;
    int64_t ackWrittenNs;
};

// hexvane-vboot as a separate process, attached as COM1 of configDir.
class VbootProcess
{
public:
    ~VbootProcess();
    bool start(const std::string &configDir, const std::string &statsFile,
               const std::vector<std::string> &deviceArgs, std::string *error);
    const std::string &device() const { return m_device; }
    // Waits until the device reports at least n lines received.
    bool waitForLines(size_t n, int timeoutMs);
    // Ends it and reads the timings it wrote.
    bool stop(std::vector<LineTiming> *timings, std::string *error);

private:
    void readProgress(int fd);

    int m_pid = -1;
    int m_stdout = -1;
    std::string m_device;
    std::string m_statsFile;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_lines = 0;
    bool m_ended = false;
};

// A program kept running while the benchmark measures (a display server, a
// window manager): its standard error is dropped, its output read by lines.
// Ended by stop() or with the object.
class BackgroundProcess
{
public:
    BackgroundProcess() = default;
    BackgroundProcess(const BackgroundProcess &) = delete;
    BackgroundProcess &operator=(const BackgroundProcess &) = delete;
    ~BackgroundProcess();
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
               std::string *error);
    // One line of its standard output (without '\n'); false when none comes
    // within timeoutMs or it has ended.
    bool readLine(std::string *line, int timeoutMs);
    void stop();

private:
    int m_pid = -1;
    int m_stdout = -1;
};

std::string MakeTempDir();
void RemoveTree(const std::string &path);
bool WriteText(const std::string &path, const std::string &text);

// Nearest-rank percentile (0..100) of values; 0 for none.
double Percentile(std::vector<double> values, double percent);

} // namespace bench
