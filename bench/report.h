#pragma once

// What the benchmark prints and where its files go. Figures are
// "name: value unit" lines on standard output, lines starting with '#' say
// what they mean; progress notes go to standard error.

#include <string>
#include <vector>

namespace bench {

// The folder for a run's files: made once, removed at the end and by Die.
bool OpenWorkFolder();
void RemoveWorkFolder();
// name inside it.
std::string WorkPath(const std::string &name);

// Says what went wrong, removes the work folder and ends the benchmark.
[[noreturn]] void Die(const std::string &what);
void Note(const std::string &text);
// A "# text" line.
void Describe(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Figure(const std::string &name, double value, const char *unit, int decimals = 1);

// Nearest-rank percentile (0..100) of values; 0 for none.
double Percentile(std::vector<double> values, double percent);
double Median(const std::vector<double> &values);
double Mean(const std::vector<double> &values);
double MaxOf(const std::vector<double> &values);

// The 1-minute load average. CPU figures depend on how busy the rest of the
// machine is: every sleep and wake costs more on an idle one.
std::string LoadAverage();

bool WriteText(const std::string &path, const std::string &text);

} // namespace bench
