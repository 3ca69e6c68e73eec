// Every example the README, the man pages and the programs' --help give is
// run as it is written, and what the docs show beside them agrees with the
// programs.
//
// What counts as an example:
// - README.md: each line of a ```sh block (a block runs as one sequence),
//   and inline code that is a whole command of one of the programs (it has
//   an option, and no placeholder such as FILE);
// - man pages: each .EX block, and .B lines that are such a command;
// - --help: lines that are such a command, alone or after a label ("Start
//   it:  hexvane-vboot --com 3"), each help text one sequence.
// How it runs: through sh, in a folder of its own that holds fw.hex (the
// firmware the examples name) and build/ (the build tree), with the programs
// on PATH, a throw-away settings folder and no display, against virtual
// bootloaders on COM1 to COM8. A trailing "# exit N" says what it must exit
// with (else 0). A line that ends in '&', and hexvane-vboot, which runs until
// Ctrl+C, start in the background: the next line runs once it has printed
// its first device, and it must end cleanly on SIGINT. The window ("hexvane
// fw.hex") runs offscreen until its first paint. scripts/hexvane lines are
// checked to name one of its commands but not run (they build, install or run
// this suite); sudo lines are not run (they change the system). Any other
// program fails the test until it is given a rule here.

#include "clirun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

using clirun::Ran;

namespace {

const QString kHexvane = QStringLiteral(HEXVANE_EXECUTABLE);
const QString kVboot = QStringLiteral(VBOOT_EXECUTABLE);
const QString kHexgen = QStringLiteral(HEXGEN_EXECUTABLE);
const QStringList kPrograms = {"hexvane", "hexvane-vboot", "hexvane-hexgen"};

struct Example
{
    QString origin;    // "README.md:19", "hexvane-vboot --help"
    QString source;    // "README.md", "hexvane-vboot.1", "hexvane-vboot --help"
    QStringList lines; // as a shell reads them
};

QString readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The program a command line starts, by its name: "build/hexvane" is hexvane.
QString programOf(const QString &command)
{
    const QString first = command.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
    return QFileInfo(first).fileName();
}

// One of the programs with an option, and nothing to fill in: a command as a
// user would type it, not a reference ("hexvane check") or a synopsis
// ("hexvane-hexgen --size BYTES -o FILE").
bool isWholeCommand(const QString &text)
{
    static const QRegularExpression placeholder(
        QStringLiteral("[\\[\\]|<>]|\\.\\.\\.|\\b[A-Z]{2,}\\b"));
    static const QRegularExpression option(QStringLiteral("\\s-"));
    return kPrograms.contains(programOf(text)) && option.match(text).hasMatch() &&
           !placeholder.match(text).hasMatch();
}

QString unescapeRoff(QString line)
{
    static const QRegularExpression font(QStringLiteral("\\\\f[BIRP]"));
    line.remove(font);
    line.replace(QLatin1String("\\-"), QLatin1String("-"))
        .replace(QLatin1String("\\(rs"), QLatin1String("\\"))
        .replace(QLatin1String("\\(dq"), QLatin1String("\""))
        .replace(QLatin1String("\\e"), QLatin1String("\\"))
        .replace(QLatin1String("\\&"), QString())
        .replace(QLatin1String("\\ "), QLatin1String(" "));
    return line;
}

struct Block
{
    QString kind; // the fence's language, "" for none; "EX" in a man page
    int line = 0; // of its first line
    QStringList lines;
};

// Fenced blocks, with the indentation of their fence taken off, and the
// inline code outside them with its line.
void parseMarkdown(const QString &text, QList<Block> *blocks, QList<QPair<int, QString>> *spans)
{
    static const QRegularExpression fence(QStringLiteral("^(\\s*)```(\\w*)\\s*$"));
    const QStringList lines = text.split(QLatin1Char('\n'));
    QString prose;
    QList<int> proseLine; // line of each character of prose
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch open = fence.match(lines[i]);
        if (open.hasMatch() && !open.captured(2).isNull()) {
            Block b;
            b.kind = open.captured(2);
            b.line = i + 2;
            const qsizetype indent = open.captured(1).size();
            for (++i; i < lines.size() && !fence.match(lines[i]).hasMatch(); ++i)
                b.lines << lines[i].mid(indent);
            blocks->push_back(b);
            prose += QLatin1Char('\n');
            proseLine << i + 1;
            continue;
        }
        prose += lines[i] + QLatin1Char('\n');
        for (qsizetype c = 0; c <= lines[i].size(); ++c)
            proseLine << i + 1;
    }
    static const QRegularExpression span(QStringLiteral("`([^`]+)`"));
    for (auto it = span.globalMatch(prose); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        spans->push_back({proseLine.value(int(m.capturedStart())), m.captured(1).simplified()});
    }
}

// .EX blocks and .B lines, unescaped.
void parseMan(const QString &text, QList<Block> *blocks, QList<QPair<int, QString>> *bold)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        if (lines[i] == QLatin1String(".EX")) {
            Block b;
            b.kind = QStringLiteral("EX");
            b.line = i + 2;
            for (++i; i < lines.size() && lines[i] != QLatin1String(".EE"); ++i)
                b.lines << unescapeRoff(lines[i]);
            blocks->push_back(b);
        } else if (lines[i].startsWith(QLatin1String(".B "))) {
            bold->push_back({i + 1, unescapeRoff(lines[i].mid(3)).remove(QLatin1Char('"'))});
        }
    }
}

QStringList manPages()
{
    QStringList pages;
    for (const QFileInfo &f : QDir(QStringLiteral(MAN_DIR)).entryInfoList({"*.1.in"}, QDir::Files))
        pages << f.absoluteFilePath();
    return pages;
}

Ran help(const QString &program, const QStringList &args)
{
    QTemporaryDir config;
    return clirun::Run(program, args, clirun::NoDisplay(config.path()), config.path());
}

// Each --help text with the name it goes by.
QList<QPair<QString, QString>> helpTexts()
{
    QList<QPair<QString, QString>> texts;
    const QString general = QString::fromLocal8Bit(help(kHexvane, {"--help"}).out);
    texts.push_back({QStringLiteral("hexvane --help"), general});
    // The commands the general help lists, each with a help of its own.
    const qsizetype from = general.indexOf(QLatin1String("\nCommands:\n"));
    static const QRegularExpression command(QStringLiteral("^  ([a-z]+) "),
                                            QRegularExpression::MultilineOption);
    const qsizetype to = general.indexOf(QLatin1String("\n\n"), from + 1);
    for (auto it = command.globalMatch(general.left(to), from); from >= 0 && it.hasNext();) {
        const QString name = it.next().captured(1);
        if (name != QLatin1String("help"))
            texts.push_back({QStringLiteral("hexvane %1 --help").arg(name),
                             QString::fromLocal8Bit(help(kHexvane, {name, "--help"}).out)});
    }
    texts.push_back({QStringLiteral("hexvane-vboot --help"),
                     QString::fromLocal8Bit(help(kVboot, {"--help"}).out)});
    texts.push_back({QStringLiteral("hexvane-hexgen --help"),
                     QString::fromLocal8Bit(help(kHexgen, {"--help"}).out)});
    return texts;
}

// The commands in a help text: each line under "Example:" or "Examples:",
// and elsewhere a line that is a whole command, or a label and one.
QStringList helpExamples(const QString &text)
{
    static const QRegularExpression line(
        QStringLiteral("^(?:\\s*|.*:\\s+)((?:hexvane|hexvane-vboot|hexvane-hexgen)(?:\\s.*)?)$"));
    static const QRegularExpression heading(QStringLiteral("^Examples?:$"));
    QStringList examples;
    bool underHeading = false;
    for (const QString &l : text.split(QLatin1Char('\n'))) {
        if (heading.match(l).hasMatch()) {
            underHeading = true;
            continue;
        }
        if (l.trimmed().isEmpty() || !l.startsWith(QLatin1Char(' ')))
            underHeading = false;
        if (l.startsWith(QLatin1String("Usage:")))
            continue;
        const QRegularExpressionMatch m = line.match(l);
        if (!m.hasMatch())
            continue;
        const QString command = m.captured(1).trimmed();
        if (underHeading ? !command.contains(QRegularExpression(QStringLiteral("\\b[A-Z]{2,}\\b")))
                         : isWholeCommand(command))
            examples << command;
    }
    return examples;
}

bool isCommandBlock(const Block &b)
{
    if (b.kind == QLatin1String("sh"))
        return true;
    if (b.kind != QLatin1String("EX"))
        return false;
    // A man page's .EX is a command, a settings file or printed output.
    for (const QString &l : b.lines) {
        if (!l.trimmed().isEmpty())
            return kPrograms.contains(programOf(l));
    }
    return false;
}

QList<Example> allExamples()
{
    QList<Example> examples;
    QList<Block> blocks;
    QList<QPair<int, QString>> spans;
    parseMarkdown(readText(QStringLiteral(README_FILE)), &blocks, &spans);
    for (const Block &b : std::as_const(blocks)) {
        if (isCommandBlock(b))
            examples.push_back({QStringLiteral("README.md:%1").arg(b.line), "README.md", b.lines});
    }
    for (const auto &[line, text] : std::as_const(spans)) {
        if (isWholeCommand(text))
            examples.push_back({QStringLiteral("README.md:%1").arg(line), "README.md", {text}});
    }
    for (const QString &page : manPages()) {
        const QString name = QFileInfo(page).completeBaseName(); // hexvane.1
        QList<Block> exBlocks;
        QList<QPair<int, QString>> bold;
        parseMan(readText(page), &exBlocks, &bold);
        for (const Block &b : std::as_const(exBlocks)) {
            if (isCommandBlock(b))
                examples.push_back({QStringLiteral("%1:%2").arg(name).arg(b.line), name, b.lines});
        }
        for (const auto &[line, text] : std::as_const(bold)) {
            if (isWholeCommand(text))
                examples.push_back({QStringLiteral("%1:%2").arg(name).arg(line), name, {text}});
        }
    }
    for (const auto &[name, text] : helpTexts()) {
        const QStringList lines = helpExamples(text);
        if (!lines.isEmpty())
            examples.push_back({name, name, lines});
    }
    return examples;
}

// The commands scripts/hexvane dispatches on: the labels of its top-level case.
QStringList scriptCommands()
{
    QStringList commands;
    static const QRegularExpression label(QStringLiteral("^([a-z-][a-z| -]*)\\)$"));
    for (const QString &line : readText(QStringLiteral(SCRIPT_FILE)).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = label.match(line);
        for (const QString &word : m.captured(1).split(QLatin1Char('|'), Qt::SkipEmptyParts))
            commands << word.trimmed();
    }
    return commands;
}

// The folder an example runs in, the programs it finds, and the virtual
// bootloaders on COM1 to COM8.
class Workspace
{
public:
    bool setUp(QString *why)
    {
        const QDir root(m_dir.path());
        if (!root.mkdir("config") || !root.mkdir("work") || !root.mkdir("bin")) {
            *why = QStringLiteral("cannot make the folders");
            return false;
        }
        config = root.filePath("config");
        work = root.filePath("work");
        const QString bin = root.filePath("bin");
        if (!QFile::link(kHexvane, bin + "/hexvane") ||
            !QFile::link(kVboot, bin + "/hexvane-vboot") ||
            !QFile::link(kHexgen, bin + "/hexvane-hexgen") ||
            !QFile::link(QStringLiteral(BUILD_DIR), work + "/build")) {
            *why = QStringLiteral("cannot link the programs");
            return false;
        }
        env = clirun::NoDisplay(config);
        env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + env.value("PATH"));
        // 128 data records: more than the 40 lines after which an example's
        // device hangs up.
        const Ran hex = clirun::Run(kHexgen, {"--size", "2K", "-o", "fw.hex"}, env, work);
        if (!hex.finished || hex.code != 0) {
            *why = hex.describe();
            return false;
        }
        if (!m_boards.Start(kVboot,
                            {"--com", "1", "--count", "8", "--config-dir", config, "--quiet"}, env,
                            work)) {
            *why = QStringLiteral("the virtual bootloaders did not start");
            return false;
        }
        return true;
    }

    QString config, work;
    QProcessEnvironment env;

private:
    QTemporaryDir m_dir;
    clirun::Vboot m_boards;
};

// The window: hexvane alone, or with a file that is there.
bool isWindow(const QString &command, const QString &workDir)
{
    const QStringList words = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return programOf(command) == QLatin1String("hexvane") &&
           (words.size() == 1 ||
            (words.size() == 2 && QFileInfo(QDir(workDir).filePath(words[1])).isFile()));
}

// Runs one line; returns what went wrong, or nothing.
QString runLine(QString line, Workspace &ws, std::vector<std::unique_ptr<clirun::Vboot>> *serving)
{
    static const QRegularExpression comment(QStringLiteral("(?:^|\\s)#(.*)$"));
    int expected = 0;
    if (const QRegularExpressionMatch m = comment.match(line); m.hasMatch()) {
        static const QRegularExpression exit(QStringLiteral("^\\s*exit (\\d+)"));
        if (const QRegularExpressionMatch e = exit.match(m.captured(1)); e.hasMatch())
            expected = e.captured(1).toInt();
        line.truncate(m.capturedStart());
    }
    QString command = line.trimmed();
    if (command.isEmpty())
        return {};
    const bool background = command.endsWith(QLatin1Char('&'));
    if (background)
        command = command.chopped(1).trimmed();
    const QString first = command.section(QLatin1Char(' '), 0, 0);

    if (first == QLatin1String("scripts/hexvane")) {
        const QString sub = command.section(QLatin1Char(' '), 1, 1);
        return scriptCommands().contains(sub)
                   ? QString()
                   : QStringLiteral("'%1' is not a command of scripts/hexvane").arg(sub);
    }
    if (first == QLatin1String("sudo"))
        return {};
    if (!kPrograms.contains(programOf(command)))
        return QStringLiteral("'%1' is not one of Hexvane's programs: give it a rule in "
                              "tst_examples")
            .arg(first);

    if (programOf(command) == QLatin1String("hexvane-vboot") || background) {
        auto device = std::make_unique<clirun::Vboot>();
        if (!device->Start("sh", {"-c", "exec " + command}, ws.env, ws.work))
            return QStringLiteral("it did not start:\n") + device->Stop().describe();
        serving->push_back(std::move(device));
        if (background)
            return {};
        const Ran r = serving->back()->Stop();
        serving->pop_back();
        if (!r.finished || r.code != expected)
            return QStringLiteral("on Ctrl+C:\n") + r.describe();
        return {};
    }
    if (expected == 0 && isWindow(command, ws.work)) {
        QProcess p;
        clirun::Start(p, "sh", {"-c", "exec " + command}, clirun::OffscreenWindow(ws.env), ws.work);
        QByteArray err;
        const bool shown = p.waitForStarted() && clirun::WaitForWindow(p, &err);
        p.kill();
        p.waitForFinished();
        if (!shown || err.contains("hexvane: "))
            return QStringLiteral("no window:\n") + QString::fromLocal8Bit(err);
        return {};
    }
    const Ran r = clirun::Run("sh", {"-c", command}, ws.env, ws.work);
    if (!r.finished || r.code != expected)
        return QStringLiteral("expected exit %1, got:\n").arg(expected) + r.describe();
    return {};
}

// A sample of printed output as a pattern for real output: its numbers and
// its device path stand for any.
QRegularExpression shapeOf(const QString &sample)
{
    static const QRegularExpression variable(QStringLiteral("\\(/dev/[^)]*\\)|\\d+(?:\\.\\d+)?"));
    QString pattern;
    qsizetype done = 0;
    for (auto it = variable.globalMatch(sample); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        pattern += QRegularExpression::escape(sample.mid(done, m.capturedStart() - done));
        pattern += m.captured().startsWith(QLatin1Char('(')) ? QStringLiteral("\\(/dev/[^)]+\\)")
                                                             : QStringLiteral("\\d+(?:\\.\\d+)?");
        done = m.capturedEnd();
    }
    pattern += QRegularExpression::escape(sample.mid(done));
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

// Usage lines, each with its continuation lines joined, spaces collapsed.
QStringList usageLines(const QString &help)
{
    QStringList entries;
    const QStringList lines = help.split(QLatin1Char('\n'));
    for (int i = 1; i < lines.size() && !lines[i].trimmed().isEmpty(); ++i) {
        if (lines[i].startsWith(QLatin1String("   ")) && !entries.isEmpty())
            entries.last() += QLatin1Char(' ') + lines[i].simplified();
        else
            entries << lines[i].simplified();
    }
    return entries;
}

} // namespace

class ExamplesTest : public QObject
{
    Q_OBJECT

private slots:
    void examplesFound_data();
    void examplesFound();
    void examples_data();
    void examples();
    void synopsisIsTheHelpsUsage();
    void outputSamplesMatchARealRun();
    void portsSettingsExamples();
    void udevRuleIsTheShippedOne();
    void packageNameHasTheVersion();
};

void ExamplesTest::examplesFound_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("README.md") << "README.md";
    for (const QString &page : manPages())
        QTest::newRow(qPrintable(QFileInfo(page).completeBaseName()))
            << QFileInfo(page).completeBaseName();
    for (const char *help : {"hexvane flash --help", "hexvane check --help", "hexvane ports --help",
                             "hexvane-vboot --help", "hexvane-hexgen --help"})
        QTest::newRow(help) << help;
}

// Each source gives examples: an extraction that finds none would pass
// everything.
void ExamplesTest::examplesFound()
{
    QFETCH(QString, source);
    const QList<Example> examples = allExamples();
    QVERIFY2(std::any_of(examples.begin(), examples.end(),
                         [&](const Example &e) { return e.source == source; }),
             qPrintable(source));
}

void ExamplesTest::examples_data()
{
    QTest::addColumn<QStringList>("lines");
    for (const Example &e : allExamples())
        QTest::newRow(
            qPrintable(e.origin + QLatin1String(": ") + e.lines.join(QLatin1String("; "))))
            << e.lines;
}

void ExamplesTest::examples()
{
    QFETCH(QStringList, lines);
    Workspace ws;
    QString why;
    QVERIFY2(ws.setUp(&why), qPrintable(why));
    std::vector<std::unique_ptr<clirun::Vboot>> serving;
    for (const QString &line : lines) {
        why = runLine(line, ws, &serving);
        QVERIFY2(why.isEmpty(), qPrintable(line + QLatin1String(": ") + why));
    }
    while (!serving.empty()) {
        const Ran r = serving.back()->Stop();
        serving.pop_back();
        QVERIFY2(r.finished && r.code == 0, qPrintable("on Ctrl+C:\n" + r.describe()));
    }
}

// The README's synopsis is the --help's.
void ExamplesTest::synopsisIsTheHelpsUsage()
{
    const QStringList usage = usageLines(QString::fromLocal8Bit(help(kHexvane, {"--help"}).out));
    QVERIFY(usage.size() > 3);
    QList<Block> blocks;
    QList<QPair<int, QString>> spans;
    parseMarkdown(readText(QStringLiteral(README_FILE)), &blocks, &spans);
    int synopses = 0;
    for (const Block &b : std::as_const(blocks)) {
        if (!b.kind.isEmpty() || b.lines.isEmpty() || !b.lines.first().startsWith("hexvane "))
            continue;
        ++synopses;
        for (const QString &line : b.lines) {
            if (!line.trimmed().isEmpty())
                QVERIFY2(usage.contains(line.simplified()),
                         qPrintable(line + "\nnot in:\n" + usage.join('\n')));
        }
    }
    QCOMPARE(synopses, 1);
}

// "Flash complete: fw.hex to COM1 (/dev/ttyUSB0) at 115200 bps, ..." as the
// README and the man page show it is what a flash prints.
void ExamplesTest::outputSamplesMatchARealRun()
{
    QStringList samples;
    QList<Block> blocks;
    QList<QPair<int, QString>> spans;
    parseMarkdown(readText(QStringLiteral(README_FILE)), &blocks, &spans);
    for (const auto &span : std::as_const(spans))
        samples << span.second;
    for (const QString &page : manPages()) {
        QList<QPair<int, QString>> bold;
        blocks.clear();
        parseMan(readText(page), &blocks, &bold);
        for (const Block &b : std::as_const(blocks))
            samples << b.lines;
    }
    samples = samples.filter(QRegularExpression(QStringLiteral("^Flash complete: ")));
    QVERIFY(samples.size() >= 2);

    Workspace ws;
    QString why;
    QVERIFY2(ws.setUp(&why), qPrintable(why));
    const Ran r =
        clirun::Run(kHexvane, {"flash", "-p", "COM1", "-s", "115200", "fw.hex"}, ws.env, ws.work);
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    const QString printed = QString::fromLocal8Bit(r.out).trimmed();
    for (const QString &sample : std::as_const(samples))
        QVERIFY2(shapeOf(sample).match(printed).hasMatch(),
                 qPrintable(sample + "\nbut a flash printed\n" + printed));
}

// A [Ports] example, written as it stands, gives the ports it shows.
void ExamplesTest::portsSettingsExamples()
{
    QList<QStringList> examples;
    QList<Block> blocks;
    QList<QPair<int, QString>> spans;
    parseMarkdown(readText(QStringLiteral(README_FILE)), &blocks, &spans);
    for (const QString &page : manPages()) {
        QList<QPair<int, QString>> bold;
        parseMan(readText(page), &blocks, &bold);
    }
    for (const Block &b : std::as_const(blocks)) {
        if (b.lines.value(0).trimmed() == QLatin1String("[Ports]"))
            examples << b.lines;
    }
    QVERIFY(examples.size() >= 2);
    for (const QStringList &example : std::as_const(examples)) {
        QTemporaryDir config;
        QFile conf(config.filePath("Vantrel.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly) &&
                conf.write(example.join('\n').toUtf8() + '\n') > 0);
        conf.close();
        const Ran r = clirun::Run(kHexvane, {"ports", "--json"}, clirun::NoDisplay(config.path()),
                                  config.path());
        QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
        QMap<QString, QString> listed;
        for (const QByteArray &line : r.out.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (!o.isEmpty())
                listed.insert(o.value("port").toString(), o.value("device").toString());
        }
        for (const QString &line : example.mid(1)) {
            if (line.trimmed().isEmpty())
                continue;
            const QString port = line.section('=', 0, 0).trimmed();
            QCOMPARE(listed.value(port), line.section('=', 1).trimmed());
        }
    }
}

// The README's udev rule is the one the package ships.
void ExamplesTest::udevRuleIsTheShippedOne()
{
    const QStringList shipped =
        readText(QStringLiteral(PACKAGING_DIR "/99-ftdi-latency.rules")).split('\n');
    QList<Block> blocks;
    QList<QPair<int, QString>> spans;
    parseMarkdown(readText(QStringLiteral(README_FILE)), &blocks, &spans);
    int rules = 0;
    for (const Block &b : std::as_const(blocks)) {
        if (!b.lines.value(0).startsWith(QLatin1String("ACTION==")))
            continue;
        ++rules;
        for (const QString &line : b.lines) {
            if (!line.trimmed().isEmpty())
                QVERIFY2(shipped.contains(line), qPrintable(line));
        }
    }
    QCOMPARE(rules, 1);
}

void ExamplesTest::packageNameHasTheVersion()
{
    static const QRegularExpression deb(QStringLiteral("hexvane_([0-9][^_]*)_"));
    int named = 0;
    for (auto it = deb.globalMatch(readText(QStringLiteral(README_FILE))); it.hasNext(); ++named)
        QCOMPARE(it.next().captured(1), QStringLiteral(HEXVANE_VERSION));
    QVERIFY(named > 0);
}

QTEST_GUILESS_MAIN(ExamplesTest)
#include "tst_examples.moc"
