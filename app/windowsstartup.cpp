#include "windowsstartup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QTimer>
#include <QWidget>

#include <cstdio>

#include <windows.h>

#include <shobjidl.h>

namespace {

bool Usable(DWORD which)
{
    const HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

} // namespace

void UseParentConsole()
{
    const bool in = Usable(STD_INPUT_HANDLE);
    const bool out = Usable(STD_OUTPUT_HANDLE);
    const bool err = Usable(STD_ERROR_HANDLE);
    // Attached even when the output goes to a file, so that Ctrl+C in the
    // console reaches the run.
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return; // started with no console: nowhere to write
    if (!out)
        std::freopen("CONOUT$", "w", stdout);
    if (!err)
        std::freopen("CONOUT$", "w", stderr);
    if (!in)
        std::freopen("CONIN$", "r", stdin);
}

void AddBundledFonts()
{
    const QDir fonts(QCoreApplication::applicationDirPath() + QStringLiteral("/fonts"));
    for (const QString &name : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files))
        QFontDatabase::addApplicationFont(fonts.filePath(name));
}

void KeepOutOfTaskbar(QWidget *window)
{
    static const HWND owner = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                              nullptr, GetModuleHandleW(nullptr), nullptr);
    const auto hwnd = HWND(window->winId());
    if (owner)
        SetWindowLongPtrW(hwnd, GWLP_HWNDPARENT, LONG_PTR(owner));
    // WS_EX_APPWINDOW would put it back in the task bar, owner or not.
    SetWindowLongPtrW(hwnd, GWL_EXSTYLE, GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & ~WS_EX_APPWINDOW);
    // And the task bar told, once the window shows: a shell that adds a
    // button for an owned window (Wine's) takes it away again.
    QTimer::singleShot(0, window, [hwnd] {
        ITaskbarList *taskbar = nullptr;
        if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_ITaskbarList, reinterpret_cast<void **>(&taskbar))))
            return;
        if (SUCCEEDED(taskbar->HrInit()))
            taskbar->DeleteTab(hwnd);
        taskbar->Release();
    });
}
