#pragma once

#include <QObject>
#include <functional>
#include <memory>

// While it lives, SIGINT, SIGTERM and SIGHUP (Ctrl+C, a kill, a closed
// terminal) call the handler from
// the event loop instead of ending the process, so a run can stop between
// lines and close its port and file. On Windows the same for the console's
// Ctrl+C, Ctrl+Break and closing (SetConsoleCtrlHandler).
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
    // What wakes the event loop: a socket notifier on a pipe the signal
    // handler writes, on Windows an event notifier on an event it sets.
    std::unique_ptr<QObject> m_notifier;
};
