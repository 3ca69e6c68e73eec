/*
 * Sends an image's lines from the calling thread with plain write, poll and read calls on a
 * non-blocking descriptor. RunFloor makes the port raw, sends the start command, drains replies
 * for half a second, then alternates writeAll and readUntil, so a line goes out only after an ACK
 * came for the one before.
 */
#include "floorrun.h"

#include "process.h"
#include "protocol/protocol.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace bench {
namespace {

using protocol::kAck;
constexpr int64_t kMsNs = 1000000;

class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool fail(std::string *error, const std::string &what)
{
    *error = what + ": " + std::strerror(errno);
    return false;
}

// The descriptor is non-blocking, so a write may take some of the bytes or none: data and size
// move on by what was taken, and a full port is waited on for up to 2 s at a time.
bool writeAll(int fd, const char *data, size_t size, std::string *error)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return fail(error, "write");
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 2000) <= 0)
            return fail(error, "pty stays full");
    }
    return true;
}

// Reads what arrives until an ACK is among it (true) or deadlineNs passes.
// With wantAck false it only drains until the deadline.
bool readUntil(int fd, bool wantAck, int64_t deadlineNs)
{
    char buffer[256];
    for (;;) {
        const int64_t left = deadlineNs - MonotonicNs();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        // Rounded up to whole milliseconds: with 1 ns left this waits 1 ms, where rounding down
        // would give 0 and spin until the deadline.
        const int rc = ::poll(&p, 1, int((left + kMsNs - 1) / kMsNs));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        if (wantAck && std::memchr(buffer, kAck, size_t(n)))
            return true;
    }
}

} // namespace

bool RunFloor(const std::string &device, const std::vector<std::string> &lines, std::string *error,
              const std::function<void(size_t)> &handed)
{
    const Fd port(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    const int fd = port.get();
    if (fd < 0)
        return fail(error, "open " + device);
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return fail(error, "tcgetattr");
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        return fail(error, "tcsetattr");

    if (!writeAll(fd, protocol::kStartCommand, protocol::kStartCommandSize, error))
        return false;
    // Normally ends at its deadline, so the result is ignored. An ACK that arrives in this pause
    // is dropped here and cannot be counted for the first line.
    readUntil(fd, false, MonotonicNs() + 500 * kMsNs);

    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        out.assign(lines[i]);
        out.push_back('\r');
        if (!writeAll(fd, out.data(), out.size(), error))
            return false;
        // Three lines give calls for 0 and 2; a single line is both first and last but gets one
        // call.
        if (handed && (i == 0 || i + 1 == lines.size()))
            handed(i);
        if (i + 1 == lines.size())
            break;
        if (!readUntil(fd, true, MonotonicNs() + 2000 * kMsNs)) {
            *error = "no ACK for line " + std::to_string(i + 1);
            return false;
        }
    }
    return true;
}

} // namespace bench
