#include "cli/cli.h"

bool IsCommandLine(int, char **)
{
    return false;
}

int RunCommandLine(int, char **)
{
    return 2;
}
