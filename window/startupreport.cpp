#include "startupreport.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QWindow>

#include <chrono>
#include <cstdio>

namespace {

class StartupReporter : public QObject
{
public:
    using QObject::QObject;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && qobject_cast<QWindow *>(watched) && !m_seen) {
            m_seen = true;
            // Queued, so the expose (and the paint it brings) has been handled.
            QMetaObject::invokeMethod(
                qApp,
                [] {
                    const auto now = std::chrono::steady_clock::now().time_since_epoch();
                    std::printf(
                        "shown_ns: %lld\n",
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
                    std::fflush(stdout);
                    QCoreApplication::quit();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool m_seen = false;
};

} // namespace

void InstallStartupReport()
{
    if (!qEnvironmentVariableIsSet("HEXVANE_REPORT_STARTUP") || !qApp)
        return;
    // Owned by the application, so it lives as long as the events it watches.
    qApp->installEventFilter(new StartupReporter(qApp));
}
