// hexvane.com: the console program beside hexvane.exe. cmd and PowerShell
// take it before hexvane.exe when "hexvane" is typed, so the command line
// runs in the console it was typed in, and cmd waits for its exit code. The
// window's uses start hexvane.exe, which needs no console, and return.
#include "cli/cli.h"
#include "cli/output.h"
#include "engine/nativepath.h"

#include <QString>

#include <string>

#include <windows.h>

namespace {

// The command line after the program's own name, as Windows has it: the
// name ends at the closing quote when it starts with one, else at a blank.
const wchar_t *argumentsAfterProgram(const wchar_t *line)
{
    if (*line == L'"') {
        ++line;
        while (*line && *line != L'"')
            ++line;
        if (*line)
            ++line;
    } else {
        while (*line && *line != L' ' && *line != L'\t')
            ++line;
    }
    return line;
}

int startWindowProgram()
{
    std::wstring exe(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, exe.data(), DWORD(exe.size()));
        if (n == 0)
            return out::kFileError;
        if (n < exe.size()) {
            exe.resize(n);
            break;
        }
        exe.resize(exe.size() * 2);
    }
    exe.replace(exe.size() - 4, 4, L".exe"); // hexvane.com -> hexvane.exe beside it
    std::wstring line = L"\"" + exe + L"\"" + argumentsAfterProgram(GetCommandLineW());
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &process)) {
        out::Error(QString::fromStdWString(exe),
                   QStringLiteral("cannot start the window program (Windows error %1)")
                       .arg(GetLastError()));
        return out::kFileError;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    argv = Utf8CommandLine(&argc);
    if (IsStationWindow(argc, argv) || !IsCommandLine(argc, argv))
        return startWindowProgram();
    return RunCommandLine(argc, argv);
}
