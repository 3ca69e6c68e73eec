#pragma once

// Benchmarking aid (bench/): with HEXVANE_REPORT_STARTUP set, the program
// prints when its first window was exposed and painted, as "shown_ns: N" on
// CLOCK_MONOTONIC, and quits. Without it, nothing is installed.
void InstallStartupReport();
