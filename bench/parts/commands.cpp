// How long the command line's quick commands take, as a script calls them.

#include "hosts.h"
#include "parts.h"
#include "report.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace bench {

// Runs each command to its end kRuns times in a row and keeps the wall times by command name, so
// the figures are printed only after both commands have been measured.
void PartCliCommands()
{
    constexpr int kRuns = 9;
    Note("cli-commands: hexvane ports, hexvane --help, " + std::to_string(kRuns) + " runs each");
    // Shared by both commands and all their runs, so later runs start with whatever earlier ones
    // left there.
    const std::string config = WorkPath("cli-commands-config");
    std::error_code ignored;
    std::filesystem::create_directories(config, ignored);
    struct Command
    {
        const char *name;
        std::vector<std::string> args;
    };
    std::vector<std::pair<std::string, std::vector<double>>> times;
    int rows = 0;
    for (const Command &c : {Command{"ports", {"ports"}}, Command{"help", {"--help"}}}) {
        std::vector<double> ms;
        for (int i = 0; i < kRuns; ++i) {
            const Exit e = RunHexvane(c.args, config);
            // A run that exits normally but prints nothing also ends the benchmark, since its time
            // would not stand for a working command.
            if (!e.ok || e.out.empty())
                Die(std::string("cli-commands: hexvane ") + c.args.front() + " exited with " +
                    std::to_string(e.code) + ": " + FirstLine(e.err));
            ms.push_back(e.wallS() * 1e3);
            // Counts newlines in the output; each run overwrites the value, so the description
            // shows the last run's count.
            if (c.args.front() == "ports")
                rows = int(std::count(e.out.begin(), e.out.end(), '\n'));
        }
        times.emplace_back(c.name, ms);
    }
    Describe("cli-commands: `hexvane ports` and `hexvane --help`, process created -> exited, no "
             "display, median of %d runs, one config folder for all runs; `hexvane ports` listed "
             "%d rows here",
             kRuns, rows);
    // Of nine runs the median is the fifth fastest, which hides a single slow one; the maximum
    // shows it.
    for (const auto &[name, ms] : times) {
        Figure("cli_" + name + "_median", Median(ms), "ms");
        Figure("cli_" + name + "_max", MaxOf(ms), "ms");
    }
}

} // namespace bench
