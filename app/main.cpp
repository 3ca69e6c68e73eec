#include "cli/cli.h"
#include "engine/nativepath.h"
#include "window/frmflash.h"
#include "window/startupreport.h"
#include "window/stationwindow.h"

#include <QApplication>

#ifdef Q_OS_WIN
#include "windowsstartup.h"
#endif

int main(int argc, char *argv[])
{
#ifdef Q_OS_WIN
    // The C runtime's argv is in the ANSI code page, which loses any name
    // outside it: everything below takes the UTF-16 command line as UTF-8.
    argv = Utf8CommandLine(&argc);
#endif
    // hexvane station --window: the station's own window, over the same station.
    if (IsStationWindow(argc, argv)) {
        if (const int code = CheckWindowDisplay(argc, argv))
            return code;
        return RunStationWindow(argc, argv);
    }
    // The command line must run with no display: it never makes a QApplication.
    if (IsCommandLine(argc, argv)) {
#ifdef Q_OS_WIN
        UseParentConsole();
#endif
        return RunCommandLine(argc, argv);
    }
    if (const int code = CheckWindowDisplay(argc, argv))
        return code;

    QApplication app(argc, argv);
    // So desktops match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(HEXVANE_APP_ID));
    InstallStartupReport();
#ifdef Q_OS_WIN
    AddBundledFonts();
#endif
    frmFlash window;
#ifdef Q_OS_WIN
    KeepOutOfTaskbar(&window);
#endif
    // `hexvane FILE`, as a file manager's Open With starts it (Qt has taken
    // its own options out of the arguments by now); by the system's own
    // name, so a name that is not UTF-8 (Linux) or not ANSI (Windows) opens.
    const QStringList arguments = NativeArguments(argc, argv);
    if (arguments.size() > 1 && !arguments.at(1).startsWith(QLatin1Char('-')))
        window.OpenFileFromCommandLine(arguments.at(1));
    window.show();
    return app.exec();
}
