#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// What a line of a hex file is: for the run (blank, the end record) and for
// the check (a record's fields, or what is wrong with it).

// Empty, or only spaces, tabs, vertical tabs and form feeds.
bool IsBlankLine(const QByteArray &text);

// A well-formed end record (type 01), such as ":00000001FF": what the check
// takes for the end record, too.
bool IsEndRecord(const QByteArray &text);

// A valid record's fields.
struct HexRecord
{
    int count; // of data bytes
    quint16 offset;
    quint8 type; // 00 to 05
    quint8 data[255];
};

enum class LineClass { Blank, Record, Fault };

// What is wrong with a line that is neither blank nor a valid record.
enum class LineFault {
    NotARecord,     // no ':' first, odd count of hex digits, a character that is no hex digit
    LengthMismatch, // the length field disagrees with the line, or with the record's type
    BadChecksum,
    UnknownType, // a type other than 00 to 05
};

// Blank (as IsBlankLine), a valid Record (record filled in) or a Fault
// (fault says which). detail, when given, then says what exactly in words for
// the user; passes that need no words give none and spend no time on them.
LineClass ClassifyLine(const QByteArray &text, HexRecord *record, LineFault *fault,
                       QString *detail);

namespace HexRecordInternal {
// Each byte's value as a hex digit, or -1.
struct HexDigits
{
    signed char value[256];
    constexpr HexDigits() : value()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        for (int i = 0; i < 10; ++i)
            value['0' + i] = static_cast<signed char>(i);
        for (int i = 0; i < 6; ++i) {
            value['A' + i] = static_cast<signed char>(10 + i);
            value['a' + i] = static_cast<signed char>(10 + i);
        }
    }
};
inline constexpr HexDigits kHexDigits;
} // namespace HexRecordInternal

// The count and offset of a line that says it is a data record (':', eight
// hex digits, type 00), valid or not; false for any other line. Lets a pass
// that only cares where the data goes pass over most lines at a glance
// (inline: it is called for every line of every compare pass).
inline bool PeekDataRecord(const QByteArray &text, int *count, quint16 *offset)
{
    const auto *p = reinterpret_cast<const uchar *>(text.constData());
    if (text.size() < 11 || p[0] != ':')
        return false;
    quint32 field = 0; // count, offset and type
    for (int i = 1; i <= 8; ++i) {
        const int v = HexRecordInternal::kHexDigits.value[p[i]];
        if (v < 0)
            return false;
        field = (field << 4) | quint32(v);
    }
    if ((field & 0xFF) != 0x00)
        return false;
    *count = int(field >> 24);
    *offset = quint16(field >> 8);
    return true;
}

// "0x3F", "0x0001FFFC": a value in as many upper-case hex digits as given.
QString HexNumberText(quint32 value, int digits);
