#pragma once

// The programs as a user runs them: real processes with their own settings
// folder and no display, and virtual bootloaders as processes of their own.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

namespace clirun {

// A generous bound on any one command; each takes a second or two.
constexpr int kBound = 60000;

struct Ran
{
    bool finished = false; // on its own, within the bound, and not by a signal
    int code = -1;
    QByteArray out, err;
    QString describe() const
    {
        return QStringLiteral("exit %1\nstdout:\n%2\nstderr:\n%3")
            .arg(code)
            .arg(QString::fromLocal8Bit(out), QString::fromLocal8Bit(err));
    }
};

// No window system at all, and the given settings folder.
inline QProcessEnvironment NoDisplay(const QString &configDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_SCALE_FACTOR"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir);
    // A station's ledger goes there too, never into the user's own data.
    env.insert(QStringLiteral("XDG_DATA_HOME"), configDir + QStringLiteral("/data"));
    // Only the devices a test makes: the machine's own ports stay untouched.
    env.insert(QStringLiteral("HEXVANE_DEVICE_LIST"), QString());
    return env;
}

inline Ran Collect(QProcess &p, int bound = kBound)
{
    Ran r;
    r.finished = p.waitForFinished(bound) && p.exitStatus() == QProcess::NormalExit;
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
    }
    r.code = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

inline void Start(QProcess &p, const QString &program, const QStringList &args,
                  const QProcessEnvironment &env, const QString &workingDir)
{
    p.setProcessEnvironment(env);
    p.setStandardInputFile(QProcess::nullDevice());
    p.setWorkingDirectory(workingDir);
    p.start(program, args);
}

inline Ran Run(const QString &program, const QStringList &args, const QProcessEnvironment &env,
               const QString &workingDir)
{
    QProcess p;
    Start(p, program, args, env, workingDir);
    if (!p.waitForStarted())
        return {};
    return Collect(p);
}

// The window's first paint, as Qt's own painting log tells it (the
// environment must set QT_LOGGING_RULES=qt.widgets.painting=true): the one
// sign of a window that an offscreen platform gives another process.
inline bool WaitForWindow(QProcess &p, QByteArray *err, int bound = kBound)
{
    static const QRegularExpression painted(
        QStringLiteral("qt\\.widgets\\.painting: Flushing QRegion\\([^\n]* of frmFlash\\("));
    return QTest::qWaitFor(
               [&] {
                   *err += p.readAllStandardError();
                   return painted.match(QString::fromLocal8Bit(*err)).hasMatch() ||
                          p.state() == QProcess::NotRunning;
               },
               bound) &&
           p.state() == QProcess::Running;
}

// The window's environment for WaitForWindow: offscreen, with the log on.
inline QProcessEnvironment OffscreenWindow(QProcessEnvironment env)
{
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.widgets.painting=true"));
    return env;
}

// hexvane-vboot run as its own process until Stop().
class Vboot
{
public:
    // True once it has printed its first device line: by then every
    // [Ports] entry it makes is written.
    bool Start(const QString &program, const QStringList &args, const QProcessEnvironment &env,
               const QString &workingDir)
    {
        clirun::Start(m_process, program, args, env, workingDir);
        return m_process.waitForStarted() &&
               QTest::qWaitFor(
                   [&] {
                       m_out += m_process.readAllStandardOutput();
                       return m_out.startsWith("device: ") ||
                              m_process.state() != QProcess::Running;
                   },
                   kBound) &&
               m_process.state() == QProcess::Running;
    }
    // Ctrl+C, then what it printed.
    Ran Stop()
    {
        if (m_process.state() == QProcess::Running)
            ::kill(pid_t(m_process.processId()), SIGINT);
        Ran r = Collect(m_process);
        r.out.prepend(m_out);
        m_out.clear();
        return r;
    }
    ~Vboot() { Stop(); }
    QByteArray output() const { return m_out; }

private:
    QProcess m_process;
    QByteArray m_out;
};

} // namespace clirun
