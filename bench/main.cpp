// hexvane-bench: how fast Hexvane's flash run is, against the virtual
// bootloader (hexvane-vboot) running as a separate process on a
// pseudo-terminal. Figures are printed as "name: value unit", one per line;
// lines starting with '#' say what a figure means.

#include "hostrun.h"
#include "parts/parts.h"
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct Part
{
    const char *name;
    void (*run)();
};

// In the order they run.
const Part kParts[] = {
    {"turnaround", bench::PartTurnaround},
    {"wire", bench::PartWire},
    {"cpu", bench::PartCpu},
    {"cpu-x11", bench::PartCpuX11},
    {"startup", bench::PartStartup},
    {"memory", bench::PartMemory},
    {"cli-wire", bench::PartCliWire},
    {"cli-turnaround", bench::PartCliTurnaround},
    {"cli-startup", bench::PartCliStartup},
    {"cli-commands", bench::PartCliCommands},
    {"boards", bench::PartBoards},
    {"check", bench::PartCheck},
    {"station", bench::PartStation},
};

bool known(const std::string &name)
{
    return std::any_of(std::begin(kParts), std::end(kParts),
                       [&](const Part &p) { return name == p.name; });
}

void usage(FILE *to)
{
    std::fprintf(to, "Usage: hexvane-bench");
    for (const Part &p : kParts)
        std::fprintf(to, " [%s]", p.name);
    std::fprintf(to, "\nRuns the named parts (all by default) and prints their figures.\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--host-run") == 0)
        return bench::HostRunMain(argc, argv);

    const std::vector<std::string> only(argv + 1, argv + argc);
    for (const std::string &arg : only) {
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        }
    }
    for (const std::string &arg : only) {
        if (!known(arg)) {
            std::fprintf(stderr, "hexvane-bench: no part named '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (!bench::OpenWorkFolder())
        bench::Die("cannot make a temporary folder");

    std::printf("cores: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
    for (const Part &p : kParts) {
        if (only.empty() || std::find(only.begin(), only.end(), p.name) != only.end())
            p.run();
    }
    bench::RemoveWorkFolder();
    return 0;
}
