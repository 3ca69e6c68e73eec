#pragma once

// What the window's and the command line's figures share: the sample images,
// the ideal wire time and how a run's time splits between device and host.

#include "fleet.h"

#include <string>
#include <vector>

namespace bench {

inline constexpr int kBaud = 115200;
inline constexpr double kByteS = 10.0 / kBaud; // 8N1: start bit, 8 data bits, stop bit
inline constexpr double kStartPauseS = 0.5;

struct Image
{
    std::string path;
    std::vector<std::string> lines; // as sent, without their CR
    size_t fileBytes = 0;
    size_t dataBytes = 0;
};

// name.hex in the work folder: 16 data bytes per record, CR LF line ends, what
// tool chains write.
Image MakeImage(const std::string &name, size_t dataBytes);

// Data bytes whose hex file comes to about fileBytes (45 bytes a record).
inline size_t DataForHexFile(size_t fileBytes)
{
    return fileBytes / 45 * 16;
}

// A file of valid records of about fileBytes, for the check; its path.
std::string MakeHexFile(const std::string &name, size_t fileBytes, size_t *written);

// ACK written for line i to the first byte of line i+1 at the device.
std::vector<double> TurnaroundsUs(const std::vector<LineTiming> &t);

// The start command, the start pause, every line and its CR, and for every
// line but the last (not waited for: the run completes once it is sent) the
// write time, XOFF and ACK, all at kBaud.
double WireIdeal(const Image &image, int writeMs);

// Per line beyond the paced ideal: the device's lateness from a line's CR to
// its ACK (less the write time and 2 bytes) and the host's, ACK written to
// the next line's first byte (less that byte).
struct WireSplit
{
    double deviceMeanUs = 0;
    double hostMedianUs = 0;
    double hostMeanUs = 0;
    double hostP99Us = 0;
    size_t slowLines = 0; // host part over 1 ms
};
WireSplit SplitWire(const std::vector<LineTiming> &t, int writeMs);

} // namespace bench
