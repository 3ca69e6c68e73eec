// hexvane-hexgen: writes an Intel HEX file of deterministic pseudo-random data,
// for rehearsing and testing flashes of a known image.

#include "hexgen.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

const char usage[] =
    R"(Usage: hexvane-hexgen --size BYTES -o FILE [options]

Writes an Intel HEX file holding BYTES of pseudo-random data. The same options
always give the same file, so a flashed image can be compared with it.

Options:
  --size BYTES           amount of data (decimal or 0x hex; K or M suffix = KiB, MiB)
  --base ADDR            address of the first byte (default 0); addresses of
                         64 KiB and up get type 04 extended linear address records
  --record N             data bytes per record, 1..255 (default 16)
  --line-end crlf|lf|cr  line terminator (default crlf)
  --no-final-line-end    leave the end record without a line terminator
  --seed N               seed of the data pattern (default 1)
  -o, --output FILE      file to write; - for standard output
  -h, --help             show this help

Example:
  hexvane-hexgen --size 96K --base 0x1F000 --line-end lf -o test.hex
)";

// Parses a decimal or 0x number that must fill the whole text. The value is written on success
// alone, so a default survives a failed parse; range limits are left to the caller.
bool parseNumber(const std::string &text, uint64_t &value, bool allowSuffix)
{
    // strtoull accepts a sign and would turn "-1" into a huge positive number.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    // A bare "0x" is too short to count as hex; it is read as decimal 0 and then refused because
    // of the "x" left over.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char *end = nullptr;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end == text.c_str() + (hex ? 2 : 0))
        return false;
    uint64_t multiplier = 1;
    // A suffix counts if it is the one character left: "96K" gives 96 * 1024 = 98304, while "96KB"
    // skips this block and fails the end check below.
    if (allowSuffix && *end != '\0' && end[1] == '\0') {
        if (*end == 'k' || *end == 'K')
            multiplier = 1024;
        else if (*end == 'm' || *end == 'M')
            multiplier = 1024 * 1024;
        else
            return false;
        ++end;
    }
    // Dividing the limit finds an overflow before the multiplication could wrap.
    if (*end != '\0' || parsed > UINT64_MAX / multiplier)
        return false;
    value = parsed * multiplier;
    return true;
}

// Bad arguments end the program with status 2; a failed write ends it with 1, so scripts can tell
// them apart.
int fail(const std::string &message)
{
    std::cerr << "hexvane-hexgen: " << message << "\n(see hexvane-hexgen --help)\n";
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    uint64_t size = 0;
    bool haveSize = false;
    uint64_t base = 0;
    uint64_t record = 16;
    uint64_t seed = 1;
    hexgen::LineEnd lineEnd = hexgen::LineEnd::CrLf;
    bool finalLineEnd = true;
    std::string output;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it as an option. It returns false when the option came last.
        auto value = [&](std::string &out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        // Help wins at once: arguments after it are not looked at.
        if (arg == "-h" || arg == "--help") {
            std::cout << usage;
            return 0;
        } else if (arg == "--size") {
            if (!value(text) || !parseNumber(text, size, true))
                return fail("--size needs a byte count");
            haveSize = true;
        } else if (arg == "--base") {
            // The suffix is allowed here too, so 64K means 0x10000. The limit makes the later cast
            // to 32 bits lossless.
            if (!value(text) || !parseNumber(text, base, true) || base > 0xFFFFFFFFULL)
                return fail("--base needs a 32-bit address");
        } else if (arg == "--record") {
            if (!value(text) || !parseNumber(text, record, false) || record < 1 || record > 255)
                return fail("--record needs a number 1..255");
        } else if (arg == "--seed") {
            if (!value(text) || !parseNumber(text, seed, false) || seed > 0xFFFFFFFFULL)
                return fail("--seed needs a 32-bit number");
        } else if (arg == "--line-end") {
            if (!value(text))
                return fail("--line-end needs crlf, lf or cr");
            if (text == "crlf")
                lineEnd = hexgen::LineEnd::CrLf;
            else if (text == "lf")
                lineEnd = hexgen::LineEnd::Lf;
            else if (text == "cr")
                lineEnd = hexgen::LineEnd::Cr;
            else
                return fail("--line-end needs crlf, lf or cr");
        } else if (arg == "--no-final-line-end") {
            finalLineEnd = false;
        } else if (arg == "-o" || arg == "--output") {
            if (!value(output) || output.empty())
                return fail("-o needs a file name");
        } else {
            return fail("unknown argument '" + arg + "'");
        }
    }
    // Required options are checked after the loop so they may come in any order. A separate flag
    // is needed because --size 0 is accepted and gives a file with just the end record.
    if (!haveSize)
        return fail("--size is required");
    if (output.empty())
        return fail("-o FILE is required");
    if (base + size > 0x100000000ULL)
        return fail("base + size runs past the 32-bit address space");

    // record and seed were range checked while parsing, so their casts keep the value.
    const std::string text = hexgen::makeIntelHex(
        hexgen::patternData(size, static_cast<uint32_t>(seed)), static_cast<uint32_t>(base),
        static_cast<int>(record), lineEnd, finalLineEnd);
    if (output == "-") {
        std::cout.write(text.data(), std::streamsize(text.size()));
        // Output may sit in the buffer until here; flushing first lets the stream state below
        // include a failure to write it.
        std::cout.flush();
        return std::cout ? 0 : 1;
    }
    // Binary mode keeps the chosen line ends byte for byte, where a text mode stream may translate
    // them.
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file.write(text.data(), std::streamsize(text.size()));
    // Closing writes out what is still buffered, so the check after it also catches a disk that
    // fills up at the last moment.
    file.close();
    if (!file) {
        std::cerr << "hexvane-hexgen: cannot write " << output << ": " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    return 0;
}
