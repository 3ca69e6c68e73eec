#pragma once

#include "engine/addresscoverage.h"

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
// Addresses are placed as Placement (engine/addresscoverage.h) places them:
// under a type 02 base an offset wraps round within its 64 KiB segment, as
// the Intel HEX format defines it; under a type 04 base (or none) it runs on
// past 0xFFFF, and only the top of the 4 GiB space wraps round to 0.
struct HexProblem
{
    enum Kind {
        NotARecord,     // no ':' first, odd count of hex digits, a character that is no hex digit
        LengthMismatch, // the length field disagrees with the line, or with the record's type
        BadChecksum,
        UnknownType,    // a type other than 00 to 05
        AfterEndRecord, // any line but a blank one after the first end record
        NoEndRecord,
        Overlap,   // writes different data to an address an earlier record wrote
        BlankLine, // empty or only white space, before the end record: sent, and not a record
    };
    Kind kind;
    qint64 line;    // 1-based (NoEndRecord: the last line, or 0 for an empty file)
    QString detail; // what exactly, in words for the user
    // Overlap: the line that wrote the address before; AfterEndRecord: the end
    // record's line; otherwise 0.
    qint64 otherLine = 0;
};

// What a check found. Records, data bytes and ranges count the valid records
// up to and including the end record: what follows it is only reported.
struct HexCheckResult
{
    qint64 lines = 0, records = 0, dataBytes = 0;
    QList<HexRange> ranges; // merged (also where they touch), ascending, absolute addresses
    bool endRecord = false;
    // With no valid end record: the first line that would be one but for the
    // white space after it (0: none), and how many characters of it.
    qint64 spacedEndLine = 0;
    qint64 spacedEndWhiteSpace = 0;
    // Empty, or only white space, anywhere: each before the end record is a
    // BlankLine problem; after it, only a note, as the run does not send them.
    qint64 blankLines = 0;
    qint64 firstBlankLine = 0;
    // What a run sends: every line but the blank ones after the end record.
    qint64 linesToSend = 0;
    // The SHA-256 of the bytes a run sends: the start command, then each of
    // those lines with its CR. The run compares what it wrote.
    QByteArray sendSha256;
    QList<HexProblem> problems; // in line order; at most kMaxListedProblems kept
    qint64 problemCount = 0;    // all of them, also those not kept
    bool ok() const { return problemCount == 0; }
};

inline constexpr int kMaxListedProblems = 1000;

class HexLineReader;

// Checks the file the reader has open, from its first line, streaming: memory
// stays flat whatever the file's size (it grows only with the number of
// separate address ranges, and with the records that wrap round and differ
// from what they overwrite). A file with overlapping records is read once
// more to compare the bytes written more than once. Every read goes through
// this reader, rewound: what is checked is the open file, never another one
// found by its name. On success the reader is left rewound at its first line:
// what the caller sends next is exactly what was checked.
// False when the file cannot be read, or changes while it is being checked
// (as the reader sees it: failed(), stillUnchanged()); why then says so in
// words for the user.
bool CheckHexFile(HexLineReader &reader, HexCheckResult *result, QString *why);

// Opens the file at path and checks it as above. False also when it cannot
// be opened.
bool CheckHexFile(const QString &path, HexCheckResult *result, QString *why);

// The end record as the check's summary names it: "end record", "no end
// record", or, for one with white space after it, what its line's problem says.
QString DescribeEndRecord(const HexCheckResult &result);

// One problem as a line for a person, e.g.
// "line 12: bad checksum: checksum 0x3F, the record needs 0x40".
QString DescribeProblem(const HexProblem &problem);

namespace HexCheckInternal {
// The bytes written more than once are compared at most this many at a time
// (about 9 bytes of memory each), one more read of the file for each: what
// bounds memory for a file that writes its whole image twice.
inline constexpr qint64 kDefaultCompareWindow = 1024 * 1024;
// CheckHexFile with another window; the result must not depend on it (tests).
bool CheckHexFile(HexLineReader &reader, HexCheckResult *result, QString *why,
                  qint64 compareWindow);
bool CheckHexFile(const QString &path, HexCheckResult *result, QString *why, qint64 compareWindow);
} // namespace HexCheckInternal
