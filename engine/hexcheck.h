#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Checks an Intel HEX file before any of it goes to the device. A bootloader
// may refuse a line that is not a valid record, or write garbage from it; the
// user then sees a timeout after part of the file went out. Finding the fault
// first, with its line number, saves a half-written device.
//
// Lines are split exactly as the flash run splits them (HexLineReader: CR LF,
// CR or LF in any mix), so a line number here is the line the run would send.
//
// Addresses: a type 04 record sets the base to its value << 16, a type 02 to
// its value << 4; the latest of either applies (none: base 0). A data byte's
// address is base + offset + its index, in 32 bits: an offset that runs past
// 0xFFFF continues into the next 64 KiB instead of wrapping round to the start
// of its segment (as the common tools read it), and only the top of the 4 GiB
// space wraps round to 0.
struct HexProblem
{
    enum Kind {
        NotARecord,     // no ':' first, odd count of hex digits, a character that is no hex digit
        LengthMismatch, // the length field disagrees with the line, or with the record's type
        BadChecksum,
        UnknownType,    // a type other than 00 to 05
        AfterEndRecord, // any line but a blank one after the first end record
        NoEndRecord,
        Overlap, // writes different data to an address an earlier record wrote
    };
    Kind kind;
    qint64 line;    // 1-based (NoEndRecord: the last line, or 0 for an empty file)
    QString detail; // what exactly, in words for the user
    // Overlap: the line that wrote the address before; AfterEndRecord: the end
    // record's line; otherwise 0.
    qint64 otherLine = 0;
};

struct HexRange
{
    quint32 first;
    quint32 last; // inclusive
};

// What a check found. Records, data bytes and ranges count the valid records
// up to and including the end record: what follows it is only reported.
struct HexCheckResult
{
    qint64 lines = 0, records = 0, dataBytes = 0;
    QList<HexRange> ranges; // merged (also where they touch), ascending, absolute addresses
    bool endRecord = false;
    qint64 blankLines = 0; // allowed anywhere (empty, or only white space): a note
    qint64 firstBlankLine = 0;
    QList<HexProblem> problems; // in line order; at most kMaxListedProblems kept
    qint64 problemCount = 0;    // all of them, also those not kept
    bool ok() const { return problemCount == 0; }
};

inline constexpr int kMaxListedProblems = 1000;

// Reads the whole file, streaming: memory stays flat whatever the file's size
// (it grows only with the number of separate address ranges). A file with
// overlapping records is read once more to compare the bytes written twice.
// False when the file cannot be opened or read, or changes while it is being
// checked; why then says so in words for the user.
bool CheckHexFile(const QString &path, HexCheckResult *result, QString *why);

// One problem as a line for a person, e.g.
// "line 12: bad checksum: checksum 0x3F, the record needs 0x40".
QString DescribeProblem(const HexProblem &problem);

namespace HexCheckInternal {
// The bytes written more than once are compared at most this many at a time
// (about 9 bytes of memory each), one more read of the file for each: what
// bounds memory for a file that writes its whole image twice.
inline constexpr qint64 kDefaultCompareWindow = 1024 * 1024;
// CheckHexFile with another window; the result must not depend on it (tests).
bool CheckHexFile(const QString &path, HexCheckResult *result, QString *why, qint64 compareWindow);
} // namespace HexCheckInternal
