#pragma once

// The devices a run flashes: one hexvane-vboot process standing in for 1 to n
// boards, COM1 to COMn of a config folder, each with its own pty, worker
// thread and timings.

#include "process.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// One received line, on the device's CLOCK_MONOTONIC.
struct LineTiming
{
    int64_t firstByteNs;
    int64_t completeNs;   // its CR
    int64_t ackWrittenNs; // -1 when it sent none
};

class DeviceFleet
{
public:
    DeviceFleet() = default;
    DeviceFleet(const DeviceFleet &) = delete;
    DeviceFleet &operator=(const DeviceFleet &) = delete;
    ~DeviceFleet() { stop(nullptr, nullptr); }

    // deviceArgs apply to every board. statsFile: with several boards each
    // writes its own, -COMn before the extension.
    bool start(const std::string &configDir, const std::string &statsFile, int count,
               const std::vector<std::string> &deviceArgs, std::string *error);
    // The path a host opens for board k (0 for COM1).
    const std::string &device(int k = 0) const { return m_devices[size_t(k)]; }
    // Until every board has received at least n lines.
    bool waitForLines(size_t n, int timeoutMs);
    // Ends it and reads each board's timings.
    bool stop(std::vector<std::vector<LineTiming>> *timings, std::string *error);

private:
    std::string statsFileOf(int com) const;
    void readProgress(int fd);

    Child m_process;
    int m_count = 0;
    std::string m_statsFile;
    std::vector<std::string> m_devices;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<size_t> m_lines;
    bool m_ended = false;
};

} // namespace bench
