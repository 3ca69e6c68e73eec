// What a flash costs the machine while the window mostly waits for a device
// with a long write time.

#include "hosts.h"
#include "parts.h"
#include "report.h"

namespace bench {

void PartCpu()
{
    constexpr int kWriteMs = 20;
    Note("CPU share: 16 KiB image, 20 ms write time");
    const Image image = MakeImage("idle", 16 * 1024);
    const Transfer run =
        RunTransfer("idle", image, Host::Window, {{"--write-ms", std::to_string(kWriteMs)}});
    Describe("cpu: Hexvane's process CPU time (all its threads) / wall time over the run (click "
             "to completion, start pause included); %zu-byte image, %zu lines, device write "
             "time %d ms; switches = context switches of its threads per line; load average %s",
             image.dataBytes, image.lines.size(), kWriteMs, LoadAverage().c_str());
    Figure("cpu_share_waiting", 100.0 * run.cpuS / run.wallS, "%", 2);
    Figure("cpu_switches_per_line", double(run.switches) / double(image.lines.size()), "", 1);
    Figure("cpu_run_wall", run.wallS, "s", 3);
}

} // namespace bench
