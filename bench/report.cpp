/*
 * Prints results to standard output as "# " descriptions and "name: value unit" lines, and
 * progress and errors to standard error, so the results can be redirected alone. It also computes
 * the statistics behind them and keeps the temporary folder, which OpenWorkFolder must create
 * before WorkPath is used.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace bench {
namespace {

// Empty while no folder exists, which makes a repeated removal do nothing.
std::string g_work;

} // namespace

bool OpenWorkFolder()
{
    std::string pattern = std::filesystem::temp_directory_path().string() + "/hexvane-bench-XXXXXX";
    // mkdtemp replaces the six X in the string's own buffer, so pattern then holds the real path.
    if (!mkdtemp(pattern.data()))
        return false;
    g_work = pattern;
    return true;
}

void RemoveWorkFolder()
{
    if (g_work.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(g_work, ignored);
    g_work.clear();
}

std::string WorkPath(const std::string &name)
{
    return g_work + "/" + name;
}

void Die(const std::string &what)
{
    std::fprintf(stderr, "hexvane-bench: %s\n", what.c_str());
    RemoveWorkFolder();
    // exit does not run the destructors of local objects, so the folder is removed explicitly
    // first.
    std::exit(1);
}

void Note(const std::string &text)
{
    std::fprintf(stderr, "[bench] %s\n", text.c_str());
}

void Describe(const char *format, ...)
{
    std::fputs("# ", stdout);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
}

void Figure(const std::string &name, double value, const char *unit, int decimals)
{
    std::printf("%s: %.*f%s%s\n", name.c_str(), decimals, value, *unit ? " " : "", unit);
    // Read as they come by whoever waits for a long run.
    std::fflush(stdout);
}

// Takes the nearest rank, without interpolating: the median of 4 values is the 2nd, and the 99th
// percentile of 200 is the 198th. The vector is a copy, so sorting leaves the caller's order
// alone.
double Percentile(std::vector<double> values, double percent)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::ceil(percent / 100.0 * double(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double Median(const std::vector<double> &values)
{
    return Percentile(values, 50);
}

double Mean(const std::vector<double> &values)
{
    double sum = 0;
    for (double x : values)
        sum += x;
    return values.empty() ? 0 : sum / double(values.size());
}

double MaxOf(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "unknown" : one;
}

bool WriteText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
    // Closing flushes the buffer, so a write that fails only then still shows in the result.
    out.close();
    return bool(out);
}

} // namespace bench
