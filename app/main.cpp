#include "cli/cli.h"
#include "window/frmflash.h"

#include <QApplication>
#include <QMetaObject>
#include <QWindow>

#include <chrono>
#include <cstdio>

namespace {

// Benchmarking aid (bench/): with HEXVANE_REPORT_STARTUP set, the program
// prints when its window was first exposed and painted, as "shown_ns: N" on
// CLOCK_MONOTONIC, and quits.
class StartupReporter : public QObject
{
public:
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

int main(int argc, char *argv[])
{
    // The command line must run with no display: it never makes a QApplication.
    if (IsCommandLine(argc, argv))
        return RunCommandLine(argc, argv);

    QApplication app(argc, argv);
    // So desktops match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(HEXVANE_APP_ID));
    StartupReporter reporter;
    if (qEnvironmentVariableIsSet("HEXVANE_REPORT_STARTUP"))
        app.installEventFilter(&reporter);
    frmFlash window;
    // `hexvane FILE`, as a file manager's Open With starts it (Qt has taken
    // its own options out of the arguments by now).
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() > 1 && !arguments.at(1).startsWith(QLatin1Char('-')))
        window.OpenFileFromCommandLine(arguments.at(1));
    window.show();
    return app.exec();
}
