// How long the file check takes before a flash, on the command line and in
// the window's own process.

#include "hosts.h"
#include "parts.h"
#include "report.h"

#include "engine/hexcheck.h"

#include <QString>

#include <filesystem>

namespace bench {

// Times the same file both ways in each round, first as a separate process and then by a direct
// call, so the command's figure includes process start and exit and the other doesn't.
void PartCheck()
{
    constexpr int kRuns = 5;
    Note("check: hexvane check and the window's check, 1 MiB and 25 MiB hex files");
    const std::string config = WorkPath("check-config");
    std::error_code ignored;
    // An existing folder is no error here, and the error_code overload keeps a failure from
    // throwing.
    std::filesystem::create_directories(config, ignored);
    struct Size
    {
        const char *name;
        size_t bytes;
    };
    struct Result
    {
        std::string name;
        size_t fileBytes = 0;
        std::vector<double> cli, window;
    };
    std::vector<Result> results;
    for (const Size size : {Size{"1m", 1024 * 1024}, Size{"25m", 25 * 1024 * 1024}}) {
        Result r;
        r.name = size.name;
        // fileBytes is filled in here and printed in the description in place of the requested
        // size.
        const std::string path = MakeHexFile("check-" + r.name, size.bytes, &r.fileBytes);
        for (int i = 0; i < kRuns; ++i) {
            const Exit e = RunHexvane({"check", path}, config);
            if (!e.ok)
                Die("check: hexvane check exited with " + std::to_string(e.code) + ": " +
                    FirstLine(e.err));
            r.cli.push_back(e.wallS() * 1e3);

            // Made anew for each run and before the clock starts, so neither an earlier result nor
            // construction enters the time.
            HexCheckResult result;
            QString why;
            const int64_t start = MonotonicNs();
            // Both conditions count: the call has to succeed and the result has to be ok,
            // otherwise the time of a rejected file would be recorded.
            if (!CheckHexFile(QString::fromStdString(path), &result, &why) || !result.ok())
                Die("check: CheckHexFile failed on " + path + ": " + why.toStdString());
            r.window.push_back(double(MonotonicNs() - start) / 1e6);
        }
        results.push_back(r);
    }
    // Relies on the loop above having stored exactly two sizes, in that order.
    Describe("check: `hexvane check FILE` (process created -> exited) and CheckHexFile in this "
             "process (what the window runs on Update before the port opens); files of %zu and "
             "%zu bytes of valid records, in the page cache; median of %d runs each",
             results[0].fileBytes, results[1].fileBytes, kRuns);
    for (const Result &r : results) {
        Figure("check_cli_" + r.name, Median(r.cli), "ms");
        Figure("check_window_" + r.name, Median(r.window), "ms");
    }
}

} // namespace bench
