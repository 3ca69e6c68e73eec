/*
 * Runs one hexvane-vboot process for a set of boards and gathers what it measured. start() spawns
 * it, hands its err stream to a reader thread and collects device paths from its out stream until
 * the ports are up. The thread keeps the highest line count of each board in m_lines, guarded by
 * m_mutex, and waitForLines() sleeps on m_changed until the counts are high enough or the stream
 * ends. stop() ends the process, joins the thread and only then parses the timing files.
 */
#include "fleet.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace bench {
namespace {

// The device's paced replies are due at exact moments; with the default
// 50 us timer slack its ppoll() wakes late and every ACK comes later than
// the modelled UART would send it. That is the device's latency, not the
// host's, so the device gets a fine timer slack.
constexpr long kDeviceTimerSlackNs = 1000;

// A row needs three integers; blank lines, # lines and rows that do not parse are skipped. A
// missing file yields no rows and so returns false, the same as an empty one.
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

} // namespace

bool DeviceFleet::start(const std::string &configDir, const std::string &statsFile, int count,
                        const std::vector<std::string> &deviceArgs, std::string *error)
{
    // hexvane-vboot only writes into a config folder that exists.
    std::error_code ignored;
    std::filesystem::create_directories(configDir, ignored);
    m_count = count;
    m_statsFile = statsFile;
    // Sized before the reader thread exists, so no lock is needed here.
    m_lines.assign(size_t(count), 0);
    m_devices.clear();
    std::vector<std::string> argv = {
        HEXVANE_VBOOT_PATH, "--com",   "1",       "--count", std::to_string(count),
        "--config-dir",     configDir, "--stats", statsFile};
    argv.insert(argv.end(), deviceArgs.begin(), deviceArgs.end());
    SpawnOptions options;
    options.timerSlackNs = kDeviceTimerSlackNs;
    m_process = Spawn(argv, options);
    if (m_process.pid < 0) {
        *error = std::string("cannot start hexvane-vboot: ") + std::strerror(errno);
        return false;
    }
    const int progress = m_process.err;
    m_process.err = -1; // the reader's from here on
    m_reader = std::thread(&DeviceFleet::readProgress, this, progress);
    // Every [Ports] entry is written before the first "port:" line.
    std::string line;
    int ports = 0;
    while (ports < count && ReadLine(m_process.out, &line, 10000)) {
        if (line.compare(0, 8, "device: ") == 0)
            m_devices.push_back(line.substr(8));
        ports += line.compare(0, 6, "port: ") == 0;
    }
    // device(k) indexes m_devices unchecked, so a path for each port is required too.
    if (ports == count && m_devices.size() == size_t(count))
        return true;
    *error = "hexvane-vboot did not attach its ports";
    stop(nullptr, nullptr);
    return false;
}

bool DeviceFleet::waitForLines(size_t n, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto all = [&] {
        return std::all_of(m_lines.begin(), m_lines.end(), [&](size_t l) { return l >= n; });
    };
    // m_ended wakes the wait early when the stream closes, so a dead process does not cost the
    // whole timeout; the second all() then tells success from that end or from a timeout.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return all() || m_ended;
    }) && all();
}

bool DeviceFleet::stop(std::vector<std::vector<LineTiming>> *timings, std::string *error)
{
    if (m_process.pid < 0)
        return false;
    // The reader loops until its stream ends, so the process has to go first or the join would
    // block.
    const int status = Terminate(m_process);
    if (m_reader.joinable())
        m_reader.join();
    if (!timings)
        return true;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "hexvane-vboot failed";
        return false;
    }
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

std::string DeviceFleet::statsFileOf(int com) const
{
    if (m_count == 1)
        return m_statsFile;
    const size_t dot = m_statsFile.rfind('.');
    // stats.txt for COM2 becomes stats-COM2.txt. The name needs a dot, since substr() throws on
    // npos.
    return m_statsFile.substr(0, dot) + "-COM" + std::to_string(com) + m_statsFile.substr(dot);
}

void DeviceFleet::readProgress(int fd)
{
    // Progress lines read "lines N, ..." with one board, "COMk lines N, ..."
    // with several.
    std::string line;
    while (ReadLine(fd, &line)) {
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
        m_lines[index] = std::max(m_lines[index], n);
        m_changed.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

} // namespace bench
