#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

// While it lives, SIGINT and SIGTERM (Ctrl+C, a kill) call the handler from
// the event loop instead of ending the process, so a run can stop between
// lines and close its port and file.
class Interrupt
{
public:
    explicit Interrupt(std::function<void()> handler);
    ~Interrupt();
    Interrupt(const Interrupt &) = delete;
    Interrupt &operator=(const Interrupt &) = delete;

    // Whether a signal has come since it was made; also while the event loop
    // was not running to report it.
    static bool Requested();
    void setHandler(std::function<void()> handler) { m_handler = std::move(handler); }

private:
    std::function<void()> m_handler;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
