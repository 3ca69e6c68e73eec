// What the window holds in memory for a flash, for a small and a large file.

#include "hosts.h"
#include "parts.h"
#include "report.h"

namespace bench {

void PartMemory()
{
    Note("peak memory: 100 KB and 20 MB hex files");
    const Image small = MakeImage("memory-small", DataForHexFile(100 * 1024));
    const Transfer s = RunTransfer("memory-small", small, Host::Window);
    const Image large = MakeImage("memory-large", DataForHexFile(20 * 1024 * 1024));
    const Transfer l = RunTransfer("memory-large", large, Host::Window);
    Describe("memory: peak RSS (VmHWM) of the Hexvane process, start-up and whole flash run; hex "
             "files of %zu and %zu bytes",
             small.fileBytes, large.fileBytes);
    Figure("peak_rss_100k", double(s.peakRssKiB), "KiB", 0);
    Figure("peak_rss_20m", double(l.peakRssKiB), "KiB", 0);
    Figure("peak_rss_difference", double(l.peakRssKiB - s.peakRssKiB), "KiB", 0);
    Figure("large_run_wall", l.wallS, "s", 1);
}

} // namespace bench
