#include "virtualbootloader.h"

#include "protocol/protocol.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace vboot {
namespace {

using protocol::kAck;
using protocol::kCr;
using protocol::kLf;
using protocol::kStartCommand;
using protocol::kStartCommandSize;
using protocol::kStx;
using protocol::kXoff;
using protocol::kXon;

constexpr int64_t kMsNs = 1000000;
// Being the largest value, it drops out of std::min as soon as there is a real deadline.
constexpr int64_t kNever = INT64_MAX;
// Bytes read from the pty but not yet "on the wire"; small when paced so that the
// host's writes back up in the pty the way they would in a UART driver.
constexpr size_t kPacedBacklog = 64;
// Also the size of the read buffer in run().
constexpr size_t kUnpacedBacklog = 4096;
constexpr size_t kJunkChunk = 32; // per millisecond when not paced
// How far behind the wire clock may fall before junk stops catching up; keeps a
// late wake-up from producing a long burst.
constexpr int64_t kJunkCatchUpNs = kMsNs;
// When paced, junk and received bytes other than CR are handled in batches of about
// this long instead of one wake-up per byte; replies and line ends stay exact.
constexpr int64_t kBatchNs = kMsNs;
// Should the master report a hang-up anyway (no slave open), look again this often.
constexpr int64_t kHangUpRetryNs = 20 * kMsNs;

// Arrival, due and ACK times all use this clock, so they can be compared and do not jump when the
// system time is set.
int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool fail(std::string *error, const std::string &text)
{
    if (error)
        *error = text;
    return false;
}

bool failErrno(std::string *error, const std::string &what)
{
    return fail(error, what + ": " + std::strerror(errno));
}

// Resetting to -1 makes a second call harmless, as when stopThread() follows a hang-up that
// already closed both ends.
void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool setFdFlags(int fd, bool nonBlocking)
{
    // Close-on-exec keeps a child program from inheriting the pty or the pipe and holding it open.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return false;
    if (!nonBlocking)
        return true;
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The number a termios speed stands for; 0 for one not in the table.
int baudOfSpeed(speed_t speed)
{
    static const std::pair<speed_t, int> table[] = {
        {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
        {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
        {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
    };
    for (const auto &[s, baud] : table) {
        if (s == speed)
            return baud;
    }
    return 0;
}

// Has no destructor: whoever holds it must close the descriptors, and launch() takes them over.
struct Pty
{
    int master = -1;
    int slave = -1;
    std::string path;
};

// Builds the pair in a local Pty and hands it over at the very end, so on failure the caller's pty
// is untouched and both descriptors are closed.
bool openPty(Pty &pty, std::string *error)
{
    Pty p;
    // O_NOCTTY keeps the pty from becoming this process's controlling terminal.
    p.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (p.master < 0)
        return failErrno(error, "posix_openpt");
    auto bail = [&](const std::string &what) {
        // Comes before the closes, which may change errno.
        failErrno(error, what);
        closeFd(p.slave);
        closeFd(p.master);
        return false;
    };
    if (grantpt(p.master) != 0)
        return bail("grantpt");
    if (unlockpt(p.master) != 0)
        return bail("unlockpt");
#if defined(__linux__)
    char name[128];
    // Fills a buffer of our own; ptsname() uses one that is shared between threads.
    if (ptsname_r(p.master, name, sizeof name) != 0)
        return bail("ptsname_r");
    p.path = name;
#else
    const char *name = ptsname(p.master);
    if (!name)
        return bail("ptsname");
    p.path = name;
#endif
    if (!setFdFlags(p.master, true))
        return bail("fcntl on pty master");
    // The device's own slave fd keeps the pty alive between the host's opens, so
    // the master never reports a hang-up and poll() never spins on it.
    p.slave = ::open(p.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (p.slave < 0)
        return bail("open " + p.path);
    if (!setFdFlags(p.slave, true))
        return bail("fcntl on pty slave");
    termios tio{};
    // The settings belong to the terminal, not to this descriptor, so a host that opens the slave
    // later starts from the raw mode set here.
    if (tcgetattr(p.slave, &tio) != 0)
        return bail("tcgetattr " + p.path);
    cfmakeraw(&tio); // no echo, no CR/LF translation, no XON/XOFF interpretation
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // A pty does not slow down for its speed setting; pacing comes from the baud option in run().
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(p.slave, TCSANOW, &tio) != 0)
        return bail("tcsetattr " + p.path);
    pty = std::move(p);
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// One decoded line. The offset is just the 16-bit address field; applyRecord adds the current
// base. The fields hold a usable record only if parseRecord returned true.
struct Record
{
    uint8_t type = 0;
    uint16_t offset = 0;
    std::vector<uint8_t> data;
};

bool parseRecord(const std::string &line, Record &record)
{
    // The shortest record is ':' plus five bytes of two digits: count, two address bytes, type and
    // checksum, 11 characters in all. Demanding whole pairs keeps line[i + 1] in range below.
    if (line.size() < 11 || line[0] != ':' || (line.size() - 1) % 2 != 0)
        return false;
    std::vector<uint8_t> bytes;
    bytes.reserve((line.size() - 1) / 2);
    for (size_t i = 1; i < line.size(); i += 2) {
        const int hi = hexDigit(line[i]);
        const int lo = hexDigit(line[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    // The count byte covers the data alone, without the five framing bytes: ":0100000041BE" has 6
    // bytes, and 6 - 5 = 1 matches.
    if (bytes[0] != bytes.size() - 5)
        return false;
    // The checksum makes the low 8 bits of the total zero: 01 + 41 + BE = 0x100 for the record
    // above.
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint8_t>(sum + b);
    if (sum != 0)
        return false;
    const size_t count = bytes[0];
    record.type = bytes[3];
    // The data lengths are fixed per type here, which is why applyRecord may read data[0] and
    // data[1] unchecked.
    switch (record.type) {
    case 0x00:
        break;
    case 0x01:
        if (count != 0)
            return false;
        break;
    case 0x02:
    case 0x04:
        if (count != 2)
            return false;
        break;
    case 0x03:
    case 0x05:
        if (count != 4)
            return false;
        break;
    default:
        return false;
    }
    record.offset = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
    record.data.assign(bytes.begin() + 4, bytes.end() - 1);
    return true;
}

} // namespace

// A reply byte waiting to be sent. finishLine queues these with due times that do not go
// backwards, so looking at the front of the queue is enough.
struct OutByte
{
    uint8_t byte;
    int64_t due;
    long ackLine; // index into timings for an ACK, else -1
};

struct VirtualBootloader::Impl
{
    // Shared state, guarded by mutex.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Options options;
    std::string linkPath;
    std::string slavePath;
    std::string received;
    std::vector<SpeedRun> speeds; // the host's line speed, from each change on
    size_t bytesRead = 0;
    std::vector<std::string> lines;
    // Runs parallel to lines: finishLine appends to both, so one index serves for the two.
    std::vector<LineTiming> timings;
    size_t acks = 0;
    std::vector<AckWrite> ackWrites; // every ACK byte, extra ones too
    size_t startCommands = 0;
    size_t badRecords = 0;
    size_t outrun = 0;
    // Absolute address to byte; data sent again for the same address replaces the earlier value.
    std::map<uint32_t, uint8_t> image;
    bool hungUp = false;
    bool restarted = false;
    // The worker sleeps in poll(); a byte written to this pipe ends that sleep.
    int wakeRead = -1;
    int wakeWrite = -1;

    std::mutex lifecycle; // serialises start/stop/restart/setLinkPath
    std::thread thread;
    // Atomic, because the loop tests it without taking the mutex.
    std::atomic<bool> stopping{false};
    // Owned by the thread while it runs (it closes them on a hang-up).
    int master = -1;
    int slave = -1;

    // Worker-only state, reset by launch().
    std::string lineBuffer;
    int64_t lineFirstNs = 0;
    uint32_t addressBase = 0;
    size_t sessionFirstLine = 0;  // index of the first line after the latest start command
    bool waitingForStart = false; // restarted, no start command since
    std::deque<std::pair<uint8_t, int64_t>> incoming; // byte, time it counts as received
    // When the latest received byte ends on the simulated wire; the next one cannot begin sooner.
    int64_t inWireFree = 0;
    std::deque<OutByte> outgoing;
    int64_t outWireFree = 0;
    // When the device is done with its latest line; work on the next one starts no earlier.
    int64_t busyUntil = 0;
    int64_t nextJunkNs = 0;
    // Set when the pty took no more bytes; writeOutput then does nothing until poll() reports
    // room.
    bool outBlocked = false;
    // Must not be zero, or junkByte() would yield zero for ever. launch() leaves it alone, so a
    // restart continues the sequence.
    uint64_t junkState = 0x9E3779B97F4A7C15ULL;

    bool ensureWakePipe(std::string *error);
    void wake();
    bool launch(Pty &pty, std::string *error);
    void stopThread();
    bool updateLink(std::string *error);
    void removeLink();

    void run();
    void handleByte(uint8_t byte, int64_t at);
    void finishLine(int64_t at);
    void applyRecord(const Record &record);
    void hangUp();
    int64_t writeOutput(int64_t now, int64_t byteNs, bool junkActive);
    void recordAck(long line, int64_t at);
    uint8_t junkByte();
};

// Does nothing if the pipe exists: it outlives restarts and is closed by the destructor.
bool VirtualBootloader::Impl::ensureWakePipe(std::string *error)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (wakeRead >= 0)
        return true;
    int fds[2];
    if (pipe(fds) != 0)
        return failErrno(error, "pipe");
    if (!setFdFlags(fds[0], true) || !setFdFlags(fds[1], true)) {
        failErrno(error, "fcntl on pipe");
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    wakeRead = fds[0];
    wakeWrite = fds[1];
    return true;
}

void VirtualBootloader::Impl::wake()
{
    // Called with mutex held; a full pipe already means "wake up".
    if (wakeWrite >= 0) {
        const char c = 1;
        // The pipe's write end is non-blocking, so this cannot stall while the mutex is held.
        [[maybe_unused]] ssize_t n = ::write(wakeWrite, &c, 1);
    }
}

bool VirtualBootloader::Impl::launch(Pty &pty, std::string *error)
{
    if (!ensureWakePipe(error)) {
        closeFd(pty.slave);
        closeFd(pty.master);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.clear();
        speeds.clear();
        bytesRead = 0;
        lines.clear();
        timings.clear();
        acks = startCommands = badRecords = outrun = 0;
        ackWrites.clear();
        image.clear();
        hungUp = restarted = false;
        slavePath = pty.path;
    }
    master = pty.master;
    slave = pty.slave;
    lineBuffer.clear();
    lineFirstNs = 0;
    addressBase = 0;
    sessionFirstLine = 0;
    waitingForStart = false;
    incoming.clear();
    outgoing.clear();
    inWireFree = outWireFree = busyUntil = nextJunkNs = 0;
    outBlocked = false;
    if (!updateLink(error)) {
        closeFd(slave);
        closeFd(master);
        std::lock_guard<std::mutex> lock(mutex);
        slavePath.clear();
        return false;
    }
    stopping = false;
    thread = std::thread(&Impl::run, this);
    return true;
}

void VirtualBootloader::Impl::stopThread()
{
    if (thread.joinable()) {
        // The flag goes up before the wake-up; the other way round the worker could drain the
        // pipe, still see false and sleep on.
        stopping = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            wake();
        }
        thread.join();
    }
    // Closed after the join, since the worker uses both until it ends. After a hang-up they are -1
    // already.
    closeFd(master);
    closeFd(slave);
}

bool VirtualBootloader::Impl::updateLink(std::string *error)
{
    std::string link, target;
    {
        // Copies are taken so that the file system calls run without the mutex.
        std::lock_guard<std::mutex> lock(mutex);
        link = linkPath;
        target = slavePath;
    }
    if (link.empty() || target.empty())
        return true;
    // symlink() + rename() replaces the link in one step, so the host never finds it missing.
    const std::string temp = link + ".tmp" + std::to_string(getpid());
    ::unlink(temp.c_str());
    // symlink() fails on an existing name, so a leftover temporary was removed just before. It
    // lies beside the link, as rename() needs the same file system.
    if (::symlink(target.c_str(), temp.c_str()) != 0)
        return failErrno(error, "symlink " + temp);
    if (::rename(temp.c_str(), link.c_str()) != 0) {
        failErrno(error, "rename " + temp + " to " + link);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

void VirtualBootloader::Impl::removeLink()
{
    std::string link, target;
    {
        std::lock_guard<std::mutex> lock(mutex);
        link = linkPath;
        target = slavePath;
    }
    if (link.empty())
        return;
    char buffer[PATH_MAX];
    // readlink() adds no terminator; n is the length to compare.
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    // Only remove a link that is still ours.
    if (n > 0 && std::string(buffer, size_t(n)) == target)
        ::unlink(link.c_str());
}

void VirtualBootloader::Impl::run()
{
    std::vector<uint8_t> buffer(kUnpacedBacklog);
    int64_t masterRetryAt = 0;
    while (!stopping.load()) {
        int64_t now = monotonicNs();
        // Only what the loop needs: Options holds maps, too dear to copy per byte.
        int baud = 0;
        bool junk = false;
        bool silentNow = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            baud = options.baud;
            junk = options.junk;
            silentNow = options.silentFromLine > 0 && long(lines.size()) >= options.silentFromLine;
        }
        const int64_t byteNs = baud > 0 ? 10 * int64_t(1000000000) / baud : 0;

        if (!incoming.empty() && incoming.front().second <= now) {
            std::lock_guard<std::mutex> lock(mutex);
            while (master >= 0 && !incoming.empty() && incoming.front().second <= now) {
                const auto [byte, at] = incoming.front();
                incoming.pop_front();
                handleByte(byte, at);
            }
            changed.notify_all();
        }

        int64_t deadline = kNever;
        if (!incoming.empty()) {
            deadline = incoming.front().second + kBatchNs;
            for (const auto &[byte, at] : incoming) {
                if (at >= deadline)
                    break;
                if (byte == kCr) {
                    deadline = at;
                    break;
                }
            }
        }
        if (master >= 0)
            deadline = std::min(deadline, writeOutput(now, byteNs, junk && !silentNow));

        pollfd fds[2] = {{wakeRead, POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        if (master >= 0) {
            if (now < masterRetryAt) {
                deadline = std::min(deadline, masterRetryAt);
            } else {
                const size_t backlog = byteNs > 0 ? kPacedBacklog : kUnpacedBacklog;
                short events = 0;
                if (incoming.size() < backlog)
                    events |= POLLIN;
                if (outBlocked)
                    events |= POLLOUT;
                fds[1] = {master, events, 0};
                count = 2;
            }
        }

        now = monotonicNs();
#if defined(__linux__)
        timespec ts{};
        if (deadline != kNever) {
            const int64_t wait = std::max<int64_t>(0, deadline - now);
            ts.tv_sec = wait / 1000000000;
            ts.tv_nsec = wait % 1000000000;
        }
        const int rc = ppoll(fds, count, deadline == kNever ? nullptr : &ts, nullptr);
#else
        int timeoutMs = -1;
        if (deadline != kNever)
            timeoutMs = int(std::min<int64_t>(
                INT_MAX, (std::max<int64_t>(0, deadline - now) + kMsNs - 1) / kMsNs));
        const int rc = ::poll(fds, count, timeoutMs);
#endif
        if (rc < 0) {
            if (errno != EINTR) // e.g. ENOMEM: back off instead of spinning
                std::this_thread::sleep_for(std::chrono::nanoseconds(kHangUpRetryNs));
            continue;
        }

        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wakeRead, drain, sizeof drain) > 0) {
            }
        }
        if (count < 2 || master < 0)
            continue;
        const short revents = fds[1].revents;
        if (revents & POLLOUT)
            outBlocked = false;
        if (revents & POLLIN) {
            const size_t backlog = byteNs > 0 ? kPacedBacklog : kUnpacedBacklog;
            const size_t room = backlog - std::min(backlog, incoming.size());
            // The host's speed before the read: it cannot change it back
            // before these bytes are read, as its drain waits for that.
            termios tio{};
            const int hostBaud =
                slave >= 0 && tcgetattr(slave, &tio) == 0 ? baudOfSpeed(cfgetospeed(&tio)) : 0;
            const ssize_t n = ::read(master, buffer.data(), std::min(room, buffer.size()));
            if (n > 0) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (speeds.empty() || speeds.back().baud != hostBaud)
                        speeds.push_back({bytesRead, hostBaud});
                    bytesRead += size_t(n);
                }
                const int64_t t = monotonicNs();
                for (ssize_t i = 0; i < n; ++i) {
                    // 8N1 wire model: a byte arrives one byte time after the previous one ends.
                    inWireFree = byteNs > 0 ? std::max(inWireFree, t) + byteNs : t;
                    incoming.emplace_back(buffer[size_t(i)], inWireFree);
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                masterRetryAt = monotonicNs() + kHangUpRetryNs;
            }
        } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
            masterRetryAt = monotonicNs() + kHangUpRetryNs;
        }
    }
}

// Runs with the mutex held by run(). The raw log in received gets each byte, including LF and
// start commands that do not show up in lines.
void VirtualBootloader::Impl::handleByte(uint8_t byte, int64_t at)
{
    received.push_back(char(byte));
    // CR alone ends a line, so CR LF does not produce an extra empty one.
    if (byte == kLf)
        return;
    if (byte == kCr) {
        finishLine(at);
        return;
    }
    if (lineBuffer.empty())
        lineFirstNs = at;
    lineBuffer.push_back(char(byte));
    // After a restart the device looks for the start command anywhere, as a boot
    // loader waiting for it would; otherwise only at the start of a line.
    const size_t size = size_t(kStartCommandSize);
    // The length test comes first because size() - size would wrap on a shorter buffer. While
    // waiting for a start, the last bytes of a longer buffer may match; otherwise the buffer must
    // consist of the command alone.
    const bool startCommand =
        lineBuffer.size() >= size && (waitingForStart || lineBuffer.size() == size) &&
        lineBuffer.compare(lineBuffer.size() - size, size, kStartCommand, size) == 0;
    if (startCommand) {
        // Stripped as soon as it is complete, so the first record's timing starts at its ':'.
        ++startCommands;
        lineBuffer.clear();
        addressBase = 0;
        // Starts a new session for the outrun check: its first line has no earlier ACK to wait
        // for.
        sessionFirstLine = lines.size();
        waitingForStart = false;
    }
}

// Logs and decodes one line, then queues the reply; at is the CR's time. Called with the mutex
// held, and an early return means the host gets no reply to this line.
void VirtualBootloader::Impl::finishLine(int64_t at)
{
    std::string line;
    // The swap also leaves the buffer empty for the next line, whichever way this method returns.
    line.swap(lineBuffer);
    const size_t index = lines.size();
    // An empty line has no first byte, so the CR's time stands for both ends.
    LineTiming timing{line.empty() ? at : lineFirstNs, at, -1};
    timing.ignored = waitingForStart;
    // The host outran the device if this line began before the previous line's ACK was written, or
    // if that ACK has not been written at all. With the ACK at 500, a first byte at 480 is an
    // outrun and one at 520 is not.
    if (!timing.ignored && index > sessionFirstLine) {
        const LineTiming &before = timings[index - 1];
        timing.outrun = before.ackWrittenNs < 0 || before.ackWrittenNs > timing.firstByteNs;
    }
    outrun += timing.outrun ? 1 : 0;
    timings.push_back(timing);
    lines.push_back(line);
    // Options count lines from 1, the vectors from 0.
    const long number = long(index) + 1;

    Record record;
    const bool empty = line.empty();
    const bool valid = !timing.ignored && !empty && parseRecord(line, record);
    if (valid)
        applyRecord(record);
    else if (!empty && !timing.ignored)
        ++badRecords;

    // Tested after the line has been logged and applied but before its reply is queued, so the
    // last line stays unanswered.
    if (options.hangUpAfterLine > 0 && number >= options.hangUpAfterLine) {
        hangUp();
        return;
    }
    if (timing.ignored)
        return;
    if (options.silentFromLine > 0 && number >= options.silentFromLine)
        return;

    // A line that arrives while the device is still busy is taken up when it is done: at 100 with
    // busyUntil 150 starts at 150.
    const int64_t start = std::max(at, busyUntil);
    const int64_t ackDelay = int64_t(std::max(0, options.ackDelayMs)) * kMsNs;
    const auto late = options.lateAckMs.find(number);
    const int64_t lateNs =
        late == options.lateAckMs.end() ? 0 : int64_t(std::max(0, late->second)) * kMsNs;
    const auto garbage = options.garbageBytes.find(number);
    const int garbageCount = garbage == options.garbageBytes.end() ? 0 : garbage->second;
    const auto stray = options.strayBytes.find(number);
    const bool lost = options.lostAckLines.count(number) > 0;
    const int extra = std::max(0, options.extraAcks);

    // The ACK and whatever goes with it, all due at t.
    auto answer = [&](int64_t t) {
        // A lost ACK takes the extra ones with it; stray bytes are still sent.
        if (!lost) {
            outgoing.push_back({kAck, t, long(index)});
            for (int i = 0; i < extra; ++i) {
                if (options.xonBetweenAcks)
                    outgoing.push_back({kXon, t, -1});
                outgoing.push_back({kAck, t, long(index)});
            }
        }
        if (stray != options.strayBytes.end()) {
            for (char c : stray->second) {
                // writeOutput counts an ACK byte from the queue as an answer, so one hidden in the
                // stray text is left out to keep the counts true.
                if (uint8_t(c) != kAck)
                    outgoing.push_back({uint8_t(c), t, -1});
            }
        }
    };
    auto sendGarbage = [&](int64_t t) {
        for (int i = 0; i < garbageCount; ++i)
            outgoing.push_back({junkByte(), t, -1});
    };

    // With an ACK delay of 2 ms, a late ACK of 10 ms and a write time of 5 ms, XOFF is due at
    // start, ACK and XON at start + 17 ms.
    int64_t t = start + ackDelay + lateNs;
    // An empty line is just acknowledged: no XOFF and XON around it and no write time.
    if (empty) {
        sendGarbage(start);
        answer(t);
    } else {
        outgoing.push_back({kXoff, start, -1});
        sendGarbage(start);
        t += int64_t(std::max(0, options.writeTimeMs)) * kMsNs;
        // A bad record still gets XOFF and XON but no ACK, which is how the host learns of it.
        if (valid)
            answer(t);
        outgoing.push_back({kXon, t, -1});
    }
    busyUntil = t;

    // Happens once per launch. This line keeps its reply, the banner follows it, and further lines
    // are ignored until a start command comes.
    if (options.restartAfterLine > 0 && !restarted && number >= options.restartAfterLine) {
        restarted = true;
        waitingForStart = true;
        for (char c : options.restartBanner) {
            if (uint8_t(c) != kAck)
                outgoing.push_back({uint8_t(c), t, -1});
        }
    }
}

void VirtualBootloader::Impl::applyRecord(const Record &record)
{
    switch (record.type) {
    case 0x00:
        // Offset 0xFFFE with four data bytes fills 0xFFFE, 0xFFFF, 0x0000 and 0x0001 above the
        // same base.
        for (size_t i = 0; i < record.data.size(); ++i) {
            // The 16-bit offset wraps within its segment, as a real loader's does.
            const uint32_t offset = (uint32_t(record.offset) + uint32_t(i)) & 0xFFFF;
            image[addressBase + offset] = record.data[i];
        }
        break;
    case 0x01:
        addressBase = 0;
        break;
    case 0x02:
        // A segment base counts in 16-byte steps: data 10 00 gives 0x10000. The linear base of
        // type 04 holds the upper 16 bits, so 00 01 gives the same address.
        addressBase = uint32_t(record.data[0] << 8 | record.data[1]) << 4;
        break;
    case 0x04:
        addressBase = uint32_t(record.data[0] << 8 | record.data[1]) << 16;
        break;
    // Types 03 and 05 pass parseRecord but carry a start address, which does not change the image.
    default:
        break;
    }
}

void VirtualBootloader::Impl::hangUp()
{
    // Master first: the host's slave fd is hung up at once. Our own slave fd must go
    // too, or nothing would tell the host that the cable is gone.
    closeFd(master);
    closeFd(slave);
    // Called with the mutex held. The thread lives on without a pty, so it still has to be stopped
    // or restarted.
    hungUp = true;
    incoming.clear();
    outgoing.clear();
    lineBuffer.clear();
    outBlocked = false;
}

// Takes the mutex itself, so it must be called without it, as writeOutput() is.
void VirtualBootloader::Impl::recordAck(long line, int64_t at)
{
    std::lock_guard<std::mutex> lock(mutex);
    ++acks;
    ackWrites.push_back({line, at});
    // Keeps the time of the first ACK for a line; extra ones add to acks and ackWrites alone.
    if (line >= 0 && size_t(line) < timings.size() && timings[size_t(line)].ackWrittenNs < 0)
        timings[size_t(line)].ackWrittenNs = at;
    changed.notify_all();
}

// A xorshift generator, so the junk sequence is the same in each run of the program. Half of the
// cases give control bytes that a host must cope with between replies.
uint8_t VirtualBootloader::Impl::junkByte()
{
    uint64_t x = junkState;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    junkState = x;
    switch (x % 8) {
    case 0:
        return kXon;
    case 1:
        return kXoff;
    case 2:
        return kStx;
    case 3:
        return kLf;
    default: {
        const uint8_t b = uint8_t(x >> 32);
        // An ACK is swapped for zero, or the host could take junk for an answer.
        return b == kAck ? 0x00 : b;
    }
    }
}

// Writes what is due; returns when something is due next (kNever when waiting for
// room in the pty or for nothing).
int64_t VirtualBootloader::Impl::writeOutput(int64_t now, int64_t byteNs, bool junkActive)
{
    if (outBlocked)
        return kNever;
    // Returns when to try again after a failed write.
    auto writeFailed = [&](bool isReply) {
        // Passing conditions: the byte stays queued and is tried again once there is room.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            outBlocked = true; // poll() reports POLLOUT once the host has read
            return kNever;
        }
        if (isReply && !outgoing.empty())
            outgoing.pop_front(); // an unwritable pty: drop rather than retry forever
        return now + kHangUpRetryNs;
    };

    if (byteNs == 0) {
        size_t due = 0;
        // Counts the run of due bytes at the front; that suffices because due times do not
        // decrease along the queue.
        while (due < outgoing.size() && outgoing[due].due <= now)
            ++due;
        if (due > 0) {
            uint8_t bytes[64];
            // Whatever exceeds one buffer is already due, so the returned time makes the next turn
            // follow at once.
            due = std::min(due, sizeof bytes);
            for (size_t i = 0; i < due; ++i)
                bytes[i] = outgoing[i].byte;
            const ssize_t n = ::write(master, bytes, due);
            if (n < 0)
                return writeFailed(true);
            // Taken after the write and shared by the bytes that went out in it.
            const int64_t t = monotonicNs();
            for (ssize_t i = 0; i < n; ++i) {
                if (outgoing.front().byte == kAck)
                    recordAck(outgoing.front().ackLine, t);
                outgoing.pop_front();
            }
            if (size_t(n) < due) {
                outBlocked = true;
                return kNever;
            }
        }
        if (junkActive && now >= nextJunkNs) {
            uint8_t chunk[kJunkChunk];
            for (uint8_t &b : chunk)
                b = junkByte();
            const ssize_t n = ::write(master, chunk, sizeof chunk);
            nextJunkNs = now + kMsNs;
            if (n < 0)
                writeFailed(false);
            else if (size_t(n) < sizeof chunk)
                outBlocked = true;
        }
        if (outBlocked)
            return kNever;
        int64_t next = outgoing.empty() ? kNever : outgoing.front().due;
        if (junkActive)
            next = std::min(next, nextJunkNs);
        return next;
    }

    // Paced sending: each turn fills one byte-long slot on the wire, and the loop ends when the
    // next slot would finish in the future.
    for (;;) {
        int64_t slotStart = outWireFree;
        if (junkActive)
            // At least one byte time back, or below 10000 baud no slot would
            // ever have begun by now and nothing would be sent at all.
            slotStart = std::max(slotStart, now - std::max(kJunkCatchUpNs, byteNs));
        bool isReply;
        // A reply that is due at the slot's start goes first, then junk fills the slot. Without
        // junk the wire idles until the next reply is due, and the slot moves there.
        if (!outgoing.empty() && outgoing.front().due <= slotStart) {
            isReply = true;
        } else if (junkActive) {
            isReply = false;
        } else if (!outgoing.empty()) {
            isReply = true;
            slotStart = outgoing.front().due;
        } else {
            return kNever;
        }
        // A byte is handed to the pty when its last bit would have reached the host.
        const int64_t at = slotStart + byteNs;
        // A reply due at 0 on a free 9600 baud wire is therefore written at 1041666 ns, and until
        // then its time is returned as the deadline.
        if (at > now) {
            if (isReply)
                return at;
            // Junk may wait for a batch, but not past the time of the next reply byte.
            int64_t next = at + kBatchNs;
            // The reply's own finish time, counted from when the wire is free or the byte is due,
            // whichever is later.
            if (!outgoing.empty())
                next = std::min(next, std::max(outWireFree, outgoing.front().due) + byteNs);
            return next;
        }
        const uint8_t byte = isReply ? outgoing.front().byte : junkByte();
        const ssize_t n = ::write(master, &byte, 1);
        if (n != 1) {
            // A write of 0 bytes sets no errno, so a full pty is put in for writeFailed() to act
            // on.
            if (n == 0)
                errno = EAGAIN;
            return writeFailed(isReply);
        }
        // Junk keeps its nominal time, so after a late wake-up the loop can make up missed slots;
        // for replies this is replaced just below.
        outWireFree = at;
        if (isReply) {
            // Written late, the wire slips rather than catch up: the next byte still
            // reaches the host a whole character time after this one.
            const int64_t written = monotonicNs();
            outWireFree = std::max(at, written);
            if (byte == kAck)
                recordAck(outgoing.front().ackLine, written);
            outgoing.pop_front();
        }
    }
}

VirtualBootloader::VirtualBootloader(Options options) : d(std::make_unique<Impl>())
{
    // Needs no lock, as no worker exists yet.
    d->options = options;
    d->ensureWakePipe(nullptr); // retried by start() if it failed here
}

VirtualBootloader::~VirtualBootloader()
{
    // The worker polls the pipe, so it has to be gone before the pipe is closed.
    stop();
    std::lock_guard<std::mutex> lock(d->mutex);
    closeFd(d->wakeRead);
    closeFd(d->wakeWrite);
}

bool VirtualBootloader::start(std::string *error)
{
    std::lock_guard<std::mutex> lock(d->lifecycle);
    // Also true after a hang-up, as the thread is still there; restart() is what brings a new pty
    // then.
    if (d->thread.joinable())
        return true;
    Pty pty;
    if (!openPty(pty, error))
        return false;
    return d->launch(pty, error);
}

// Does no harm when nothing runs. The results stay readable until the next launch, and slavePath
// stays set, which removeLink() needs to recognise its own link.
void VirtualBootloader::stop()
{
    std::lock_guard<std::mutex> lock(d->lifecycle);
    d->stopThread();
    d->removeLink();
}

bool VirtualBootloader::restart(std::string *error)
{
    std::lock_guard<std::mutex> lock(d->lifecycle);
    // Opened while the old pty still exists, so the kernel cannot hand out its number again.
    Pty pty;
    // If this fails the old device keeps running; a failure in launch() comes after the old one
    // has ended.
    if (!openPty(pty, error))
        return false;
    d->stopThread();
    return d->launch(pty, error);
}

// The link, if one is set, keeps its name across restarts, whereas the slave path changes with
// each pty.
std::string VirtualBootloader::devicePath() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->linkPath.empty() ? d->slavePath : d->linkPath;
}

std::string VirtualBootloader::slavePath() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->slavePath;
}

// The old link is removed before linkPath changes, since removeLink() looks it up there. When
// nothing runs the path is just stored, and launch() creates the link.
void VirtualBootloader::setLinkPath(const std::string &p)
{
    std::lock_guard<std::mutex> lock(d->lifecycle);
    const bool running = d->thread.joinable();
    if (running)
        d->removeLink();
    {
        std::lock_guard<std::mutex> stateLock(d->mutex);
        d->linkPath = p;
    }
    if (running)
        d->updateLink(nullptr);
}

void VirtualBootloader::setOptions(const Options &options)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->options = options;
    d->wake(); // junk and pacing changes apply at once
}

Options VirtualBootloader::options() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->options;
}

std::string VirtualBootloader::received() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->received;
}

std::vector<SpeedRun> VirtualBootloader::receivedSpeeds() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->speeds;
}

std::vector<std::string> VirtualBootloader::lines() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->lines;
}

size_t VirtualBootloader::lineCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->lines.size();
}

// Counts extra ACKs too, so it can exceed the number of lines answered.
size_t VirtualBootloader::acksSent() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->acks;
}

size_t VirtualBootloader::startCommands() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->startCommands;
}

size_t VirtualBootloader::badRecords() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->badRecords;
}

std::map<uint32_t, uint8_t> VirtualBootloader::image() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->image;
}

std::vector<LineTiming> VirtualBootloader::timings() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->timings;
}

// One time per ACK byte in the order written, so extra ACKs of a line appear as entries of their
// own.
std::vector<int64_t> VirtualBootloader::ackTimes() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    std::vector<int64_t> times;
    times.reserve(d->ackWrites.size());
    for (const AckWrite &a : d->ackWrites)
        times.push_back(a.ns);
    return times;
}

std::vector<AckWrite> VirtualBootloader::ackWrites() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->ackWrites;
}

size_t VirtualBootloader::outrunLines() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->outrun;
}

bool VirtualBootloader::restarted() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->restarted;
}

bool VirtualBootloader::hungUp() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->hungUp;
}

// Returns at once if the count has been reached, and false if the time runs out first. A negative
// timeout counts as 0. Counts start again from zero at each launch.
bool VirtualBootloader::waitForLines(size_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(d->mutex);
    return d->changed.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                               [&] { return d->lines.size() >= n; });
}

// Waits for ACK bytes written to the pty, so it can come true well after waitForLines() for the
// same line when the reply is delayed.
bool VirtualBootloader::waitForAcks(size_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(d->mutex);
    return d->changed.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                               [&] { return d->acks >= n; });
}

} // namespace vboot
