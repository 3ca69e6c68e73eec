/*
 * Sorts one line of a hex file into blank, valid record or fault, and decodes the fields of a
 * valid one. ClassifyLine works in stages: it decodes the digit pairs, then tests length,
 * checksum, type and the type's own length, and the first test that fails decides the fault.
 * IsBlankLine and IsEndRecord answer narrower questions by the same rules. Nothing is kept between
 * calls; results go out through the caller's pointers, and the record is filled in only once the
 * line has passed every test.
 */
#include "engine/hexrecord.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstring>

namespace {

QString tr(const char *text)
{
    // The check's context: these words are the check's, shown in its problems.
    return QCoreApplication::translate("HexCheck", text);
}

constexpr const HexRecordInternal::HexDigits &kHex = HexRecordInternal::kHexDigits;

bool isBlankChar(uchar c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

QString hexByte(quint8 value)
{
    return HexNumberText(value, 2);
}

QString describeChar(uchar c)
{
    if (c == ' ')
        return tr("a space");
    if (c == '\t')
        return tr("a tab");
    if (c > 0x20 && c < 0x7F)
        return QStringLiteral("'%1'").arg(QLatin1Char(char(c)));
    return tr("byte %1").arg(hexByte(c));
}

} // namespace

bool IsBlankLine(const QByteArray &text)
{
    const auto *p = reinterpret_cast<const uchar *>(text.constData());
    // all_of is true for an empty range, so an empty line counts as blank.
    return std::all_of(p, p + text.size(), isBlankChar);
}

// An end record has no data bytes, so it is ':' and five digit pairs, 1 + 2 * 5 = 11 characters.
// Any other length is turned away before the full check.
bool IsEndRecord(const QByteArray &text)
{
    // The check's own reading of the line, so the run and the check never
    // disagree on where the file ends.
    if (text.size() != 11)
        return false;
    HexRecord record;
    LineFault fault;
    return ClassifyLine(text, &record, &fault, nullptr) == LineClass::Record && record.type == 0x01;
}

QString HexNumberText(quint32 value, int digits)
{
    // The digits are upper-cased before they join the prefix, which keeps its small x. Padding
    // does not cut: 0x1FFFC with 4 digits still shows all five.
    return QStringLiteral("0x") +
           QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

LineClass ClassifyLine(const QByteArray &text, HexRecord *record, LineFault *fault, QString *detail)
{
    // Unsigned, because the bytes index a table of 256: a plain char above 0x7F could be negative
    // and read before its start.
    const auto *p = reinterpret_cast<const uchar *>(text.constData());
    const qsizetype n = text.size();
    if (n == 0)
        return LineClass::Blank;
    if (p[0] != ':') {
        if (IsBlankLine(text))
            return LineClass::Blank;
        *fault = LineFault::NotARecord;
        if (detail) {
            static const char markers[] = "<=>|";
            // The length 4 keeps memchr off the array's closing zero byte, and n >= 7 comes first
            // so that all_of stays inside the line.
            bool marker = n >= 7 && std::memchr(markers, p[0], 4) &&
                          std::all_of(p, p + 7, [&](uchar c) { return c == p[0]; });
            *detail = marker ? tr("it starts with %1, not ':': it looks like a git conflict marker")
                                   .arg(describeChar(p[0]))
                             : tr("it starts with %1, not ':'").arg(describeChar(p[0]));
        }
        return LineClass::Fault;
    }
    // The usual line: hex digit pairs, as many as a record can have, decoded
    // in one go. Any other is looked at a character at a time.
    quint8 b[260];
    const qsizetype bytes = (n - 1) / 2;
    // Negative from the start, so a line that skips the loop below takes the slow path.
    int bad = -1;
    // Five pairs is a record without data, 255 + 5 = 260 the longest one and also the size of b.
    if (n % 2 == 1 && bytes >= 5 && bytes <= 260) {
        bad = 0;
        qsizetype i = 0;
        do {
            const int hi = kHex.value[p[1 + 2 * i]];
            const int lo = kHex.value[p[2 + 2 * i]];
            // A character that is no digit gives -1, all bits set, so bad turns negative and stays
            // so; digits are 0 to 15 and cannot do that. One test after the loop is enough.
            bad |= hi | lo;
            b[i] = quint8((quint8(hi) << 4) | quint8(lo));
        } while (++i < bytes);
    }
    if (bad < 0) {
        for (qsizetype i = 1; i < n; ++i) {
            if (kHex.value[p[i]] >= 0)
                continue;
            *fault = LineFault::NotARecord;
            if (detail) {
                // Blanks that run from the first bad character to the end of the line get their
                // own message; a blank with something after it is named by its column, where ':'
                // is column 1.
                if (std::all_of(p + i, p + n, isBlankChar))
                    *detail = n - i == 1
                                  ? tr("1 character of white space after the record, which "
                                       "the device would receive as part of it")
                                  : tr("%1 characters of white space after the record, which "
                                       "the device would receive as part of it")
                                        .arg(n - i);
                else
                    *detail =
                        tr("%1 at column %2 is not a hex digit").arg(describeChar(p[i])).arg(i + 1);
            }
            return LineClass::Fault;
        }
        const qsizetype digits = n - 1;
        if (digits == 0 || digits % 2 != 0) {
            *fault = LineFault::NotARecord;
            if (detail)
                *detail = digits == 0 ? tr("nothing follows ':'")
                                      : tr("an odd number of hex digits (%1)").arg(digits);
            return LineClass::Fault;
        }
        // All hex digits, but too few or too many for any record.
        b[0] = quint8((kHex.value[p[1]] << 4) | kHex.value[p[2]]);
    }
    const int count = b[0];
    // A line from the slow path has only b[0] set and fails here whatever its count: count + 5
    // lies between 5 and 260, its number of pairs does not. The code below may therefore read all
    // of b.
    if (bytes != count + 5) {
        *fault = LineFault::LengthMismatch;
        if (detail)
            *detail = tr("the length field says %1 data bytes, so %2 hex digits follow ':'; "
                         "this line has %3")
                          .arg(count)
                          .arg(2 * (count + 5))
                          .arg(n - 1);
        return LineClass::Fault;
    }
    // The checksum makes all bytes add up to 0 modulo 256. In ":00000001FF" the sum is 0x01, and
    // 0x01 + 0xFF = 0x100, which is 0 in eight bits.
    quint8 sum = 0;
    for (qsizetype i = 0; i < bytes - 1; ++i)
        sum = quint8(sum + b[i]);
    const quint8 checksum = b[bytes - 1];
    if (quint8(sum + checksum) != 0) {
        *fault = LineFault::BadChecksum;
        if (detail)
            *detail = tr("checksum %1, the record needs %2")
                          .arg(hexByte(checksum), hexByte(quint8(0x100 - sum)));
        return LineClass::Fault;
    }
    const quint8 type = b[3];
    if (type > 5) {
        *fault = LineFault::UnknownType;
        if (detail)
            *detail = tr("type %1; the known types are 00 to 05").arg(hexByte(type));
        return LineClass::Fault;
    }
    // Indexed by type; -1 lets type 00 carry any count.
    static const int fixedCount[6] = {-1, 0, 2, 4, 2, 4};
    if (fixedCount[type] >= 0 && count != fixedCount[type]) {
        *fault = LineFault::LengthMismatch;
        if (detail) {
            static const char *const names[6] = {
                "",
                QT_TRANSLATE_NOOP("HexCheck", "an end record (01)"),
                QT_TRANSLATE_NOOP("HexCheck", "an extended segment address record (02)"),
                QT_TRANSLATE_NOOP("HexCheck", "a start segment address record (03)"),
                QT_TRANSLATE_NOOP("HexCheck", "an extended linear address record (04)"),
                QT_TRANSLATE_NOOP("HexCheck", "a start linear address record (05)"),
            };
            *detail = tr("%1 holds %2 data bytes, this one %3")
                          .arg(tr(names[type]))
                          .arg(fixedCount[type])
                          .arg(count);
        }
        return LineClass::Fault;
    }
    record->count = count;
    record->offset = quint16((b[1] << 8) | b[2]);
    record->type = type;
    // The data follows count, two offset bytes and type. The count came from one byte, so it fits
    // the 255 bytes of record->data.
    std::memcpy(record->data, b + 4, size_t(count));
    return LineClass::Record;
}
