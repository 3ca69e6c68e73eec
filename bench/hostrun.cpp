#include "hostrun.h"

#include "process.h"
#include "serial/portnumbering.h"
#include "settings/appsettings.h"
#include "window/frmflash.h"
#include "window/messagebox.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>

namespace bench {
namespace {

double cpuSeconds(int who = RUSAGE_SELF)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Context switches of all its threads so far: each is a sleep and a wake,
// which costs more than the work of a line in a virtual machine.
long switches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Peak resident memory of this process since its exec (VmHWM). The rusage
// figure a parent gets from wait4 is no good here: Linux carries it over
// exec, so it would count the benchmark's own pages from before the exec.
long peakRssKiB()
{
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kib = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(status);
    return kib;
}

} // namespace

int HostRunMain(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "hexvane-bench: --host-run needs a file and its number of lines\n");
        return 2;
    }
    const qint64 lines = std::atoll(argv[3]);
    QApplication app(argc, argv);
    // The machine's own serial ports take no COM numbers in the benchmark.
    SetSerialDeviceLister([] { return QList<SerialDevice>{}; });
    AppSettings::SavePort(1);
    AppSettings::SaveSettingsText(SettingsString(EightNOne(115200)));

    frmFlash window;
    window.show();
    // Shown and painted once before the run, as a user would see it.
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(5000);
    while (!(window.windowHandle() && window.windowHandle()->isExposed()) && guard.isActive())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();

    window.txt_Filename->setText(QString::fromLocal8Bit(argv[2]));
    QString message = QStringLiteral("(none)");
    int64_t doneNs = 0;
    // The CPU at the click, as the first and the last line have been handed
    // to the port, and at the message: what a run costs once and what its
    // lines cost, each measured on its own.
    double cpuBefore = 0, cpuFirstLine = -1, cpuLastLine = -1, cpuMessage = -1;
    SetMessageBoxHandler([&](const MessageBoxRequest &request) {
        cpuMessage = cpuSeconds();
        doneNs = MonotonicNs();
        message = request.prompt;
        return MsgAnswer::Ok;
    });
    QObject::connect(&window, &frmFlash::LineSent, [&](const QByteArray &, qint64 line) {
        if (line == 1)
            cpuFirstLine = cpuSeconds();
        if (line == lines)
            cpuLastLine = cpuSeconds();
    });

    const long switchesBefore = switches();
    cpuBefore = cpuSeconds();
    const double mainBefore = cpuSeconds(RUSAGE_THREAD);
    const int64_t clickNs = MonotonicNs();
    window.CMD_Flash_OK->click();
    const int64_t endNs = MonotonicNs();
    const double cpu = cpuSeconds() - cpuBefore;
    const double mainCpu = cpuSeconds(RUSAGE_THREAD) - mainBefore;
    const long runSwitches = switches() - switchesBefore;

    std::printf("click_ns: %lld\ndone_ns: %lld\nrun_wall_s: %.6f\nrun_cpu_s: %.6f\n"
                "run_main_thread_cpu_s: %.6f\nrun_switches: %ld\npeak_rss_kib: %ld\n"
                "accessibility_active: %d\nto_first_line_cpu_s: %.6f\nlines_cpu_s: %.6f\n"
                "to_message_cpu_s: %.6f\nmessage: %s\n",
                static_cast<long long>(clickNs), static_cast<long long>(doneNs),
                double(endNs - clickNs) / 1e9, cpu, mainCpu, runSwitches, peakRssKiB(),
                QAccessible::isActive() ? 1 : 0, cpuFirstLine - cpuBefore,
                cpuLastLine - cpuFirstLine, cpuMessage - cpuLastLine, qPrintable(message));
    std::fflush(stdout);
    const bool spansSeen = cpuFirstLine >= 0 && cpuLastLine >= 0 && cpuMessage >= cpuLastLine;
    return message == QStringLiteral("Flash Complete.") && spansSeen ? 0 : 1;
}

} // namespace bench
