#pragma once

// The host's end of the virtual bootloader as a plain POSIX fd, with reads that
// wait for a condition (never for a fixed time).

#include "protocol/protocol.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace testhost {

using protocol::kAck;
using protocol::kStx;
using protocol::kXoff;
using protocol::kXon;
inline const QByteArray kStartCommand(protocol::kStartCommand, protocol::kStartCommandSize);

// One read that returned bytes: when (CLOCK_MONOTONIC ns, the device's clock) and
// where in data() its bytes end.
struct Arrival
{
    int64_t ns;
    qsizetype end;
};

class HostPort
{
public:
    HostPort() = default;
    ~HostPort() { close(); }
    HostPort(const HostPort &) = delete;
    HostPort &operator=(const HostPort &) = delete;

    bool open(const std::string &path)
    {
        close();
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        openErrno_ = fd_ < 0 ? errno : 0;
        return fd_ >= 0;
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        data_.clear();
        arrivals_.clear();
        eof_ = false;
        readErrno_ = 0;
    }
    int fd() const { return fd_; }
    int openErrno() const { return openErrno_; }

    // False (errno set) if a write fails or the pty stays full.
    bool send(const QByteArray &bytes, int timeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0) {
                done += n;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0)
                return false;
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, int(left));
        }
        return true;
    }

    // Reads until done(data()) holds. False on timeout, end of file or read error.
    bool readUntil(const std::function<bool(const QByteArray &)> &done, int timeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done(data_)) {
            if (eof_ || readErrno_ != 0)
                return false;
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            const int rc = ::poll(&p, 1, int(left));
            if (rc <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                data_.append(buffer, n);
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                arrivals_.push_back({int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec, data_.size()});
            } else if (n == 0)
                eof_ = true;
            else if (errno != EAGAIN && errno != EINTR)
                readErrno_ = errno;
        }
        return true;
    }
    bool readAtLeast(qsizetype n, int timeoutMs = 5000)
    {
        return readUntil([n](const QByteArray &d) { return d.size() >= n; }, timeoutMs);
    }
    // Like the host: wait for the ACK of a line, then for the XON that ends its reply.
    bool readReply(int timeoutMs = 5000)
    {
        return readUntil(
            [](const QByteArray &d) {
                const qsizetype ack = d.indexOf(kAck);
                return ack >= 0 && d.indexOf(kXon, ack) > ack;
            },
            timeoutMs);
    }

    const QByteArray &data() const { return data_; }
    QByteArray takeData()
    {
        QByteArray d = data_;
        data_.clear();
        arrivals_.clear();
        return d;
    }
    const std::vector<Arrival> &arrivals() const { return arrivals_; }
    // The read that brought data()[index].
    const Arrival &arrivalOf(qsizetype index) const
    {
        size_t i = 0;
        while (i + 1 < arrivals_.size() && arrivals_[i].end <= index)
            ++i;
        return arrivals_[i];
    }
    bool eof() const { return eof_; }
    int readErrno() const { return readErrno_; }

private:
    int fd_ = -1;
    int openErrno_ = 0;
    QByteArray data_;
    std::vector<Arrival> arrivals_;
    bool eof_ = false;
    int readErrno_ = 0;
};

} // namespace testhost
