/*
 * Builds sample Intel HEX files in the work folder and turns per-line timings into figures. The
 * generated text is written to disk and also split into the lines kept in memory, so the ideal
 * time is worked out from the same records as the file. The timing functions pair each line with
 * the one after it, so the last line adds no entry.
 */
#include "wirefigures.h"

#include "hexgen.h"
#include "report.h"

#include <algorithm>

namespace bench {
namespace {

std::string writeHex(const std::string &name, size_t dataBytes, uint32_t seed)
{
    const std::string text = hexgen::makeIntelHex(hexgen::patternData(dataBytes, seed));
    const std::string path = WorkPath(name + ".hex");
    if (!WriteText(path, text))
        Die("cannot write " + path);
    return text;
}

} // namespace

Image MakeImage(const std::string &name, size_t dataBytes)
{
    Image image;
    image.dataBytes = dataBytes;
    const std::string text = writeHex(name, dataBytes, 5);
    image.path = WorkPath(name + ".hex");
    image.fileBytes = text.size();
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find("\r\n", pos);
        // With no CR LF left, end is npos and substr takes the rest. A closing CR LF puts pos at
        // the text's size, so no empty line is added.
        image.lines.push_back(text.substr(pos, end - pos));
        pos = end == std::string::npos ? text.size() : end + 2;
    }
    return image;
}

std::string MakeHexFile(const std::string &name, size_t fileBytes, size_t *written)
{
    *written = writeHex(name, DataForHexFile(fileBytes), 7).size();
    return WorkPath(name + ".hex");
}

std::vector<double> TurnaroundsUs(const std::vector<LineTiming> &t)
{
    std::vector<double> us;
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        // A negative ackWrittenNs gives no time to measure from, so the result can be shorter than
        // t.size() - 1.
        if (t[i].ackWrittenNs >= 0)
            us.push_back(double(t[i + 1].firstByteNs - t[i].ackWrittenNs) / 1e3);
    }
    return us;
}

double WireIdeal(const Image &image, int writeMs)
{
    double ideal = 2 * kByteS + kStartPauseS;
    for (size_t i = 0; i < image.lines.size(); ++i) {
        ideal += double(image.lines[i].size() + 1) * kByteS;
        if (i + 1 < image.lines.size())
            ideal += writeMs / 1000.0 + 2 * kByteS;
    }
    return ideal;
}

WireSplit SplitWire(const std::vector<LineTiming> &t, int writeMs)
{
    std::vector<double> device, host;
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        // With writeMs 5 the allowance is 5000 + 2 x 86.8 = 5173.6 us, so an ACK 5200 us after the
        // line counts as 26.4 us late.
        device.push_back(double(t[i].ackWrittenNs - t[i].completeNs) / 1e3 -
                         (writeMs * 1000.0 + 2 * kByteS * 1e6));
        host.push_back(double(t[i + 1].firstByteNs - t[i].ackWrittenNs) / 1e3 - kByteS * 1e6);
    }
    const size_t slow =
        size_t(std::count_if(host.begin(), host.end(), [](double us) { return us > 1000.0; }));
    return {Mean(device), Percentile(host, 50), Mean(host), Percentile(host, 99), slow};
}

} // namespace bench
