#include "cli/interrupt.h"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
// A signal handler may only write to a pipe; the event loop reads it.
int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_requested = 0;
// A closed terminal (SIGHUP) ends a run as a kill does: between lines.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = int(sizeof kSignals / sizeof kSignals[0]);
struct sigaction g_previous[kSignalCount];

void onSignal(int)
{
    g_requested = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
}
} // namespace

bool Interrupt::Requested()
{
    return g_requested != 0;
}

Interrupt::Interrupt(std::function<void()> handler) : m_handler(std::move(handler))
{
    g_requested = 0;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] {
        char bytes[16];
        while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
        }
        if (m_handler)
            m_handler();
    });
    m_notifier = std::move(notifier);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kSignalCount; ++i)
        ::sigaction(kSignals[i], &action, &g_previous[i]);
}

Interrupt::~Interrupt()
{
    if (!m_notifier)
        return;
    for (int i = 0; i < kSignalCount; ++i)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    m_notifier.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

#elif defined(Q_OS_WIN)
#include <QWinEventNotifier>
#include <atomic>

#include <windows.h>

namespace {
// The system calls the handler on a thread of its own: it only sets a flag
// and an event, which the event loop waits on.
HANDLE g_event = nullptr;
std::atomic<bool> g_requested{false};

BOOL WINAPI onConsoleControl(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        g_requested = true;
        SetEvent(g_event);
        return TRUE;
    default:
        return FALSE;
    }
}
} // namespace

bool Interrupt::Requested()
{
    return g_requested;
}

Interrupt::Interrupt(std::function<void()> handler) : m_handler(std::move(handler))
{
    g_requested = false;
    g_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!g_event)
        return;
    auto notifier = std::make_unique<QWinEventNotifier>(g_event);
    QObject::connect(notifier.get(), &QWinEventNotifier::activated, notifier.get(), [this] {
        if (m_handler)
            m_handler();
    });
    m_notifier = std::move(notifier);
    // A process started in a new process group ignores Ctrl+C until it
    // says otherwise.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

Interrupt::~Interrupt()
{
    if (!m_notifier)
        return;
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
    m_notifier.reset();
    CloseHandle(g_event);
    g_event = nullptr;
}

#else

// Elsewhere Ctrl+C ends the process as the system does.
Interrupt::Interrupt(std::function<void()> handler) : m_handler(std::move(handler)) {}
Interrupt::~Interrupt() = default;
bool Interrupt::Requested()
{
    return false;
}

#endif
