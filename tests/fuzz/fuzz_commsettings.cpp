// The settings-string parser. Checked against a second parser written here
// from the rules alone: both must agree on every input, and what is accepted
// must come back the same when written out again and parsed anew. Input is
// taken as UTF-8; after a 0xFF 0xFE prefix as UTF-16, after 0xFF 0x00 as
// Latin-1, so characters outside ASCII are tried too.

#include "settings/appsettings.h"

#include <QStringList>

#include "fuzzcheck.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

// "baud,parity,data,stop": baud 1 to 2^31-1 in plain digits; parity one of
// n e o m s in either case; data bits 5 to 8; stop bits 1, 1.5 or 2.
std::optional<LineSettings> reference(const QString &text)
{
    const QStringList f = text.split(QLatin1Char(','));
    if (f.size() != 4)
        return std::nullopt;
    if (f[0].isEmpty() || f[0].size() > 10)
        return std::nullopt;
    qint64 baud = 0;
    for (QChar c : f[0]) {
        if (c.unicode() < '0' || c.unicode() > '9')
            return std::nullopt;
        baud = baud * 10 + (c.unicode() - '0');
    }
    if (baud < 1 || baud > std::numeric_limits<qint32>::max())
        return std::nullopt;
    LineSettings s;
    s.baud = qint32(baud);
    if (f[1].size() != 1)
        return std::nullopt;
    switch (f[1].at(0).unicode()) {
    case 'n':
    case 'N':
        s.parity = Parity::None;
        break;
    case 'e':
    case 'E':
        s.parity = Parity::Even;
        break;
    case 'o':
    case 'O':
        s.parity = Parity::Odd;
        break;
    case 'm':
    case 'M':
        s.parity = Parity::Mark;
        break;
    case 's':
    case 'S':
        s.parity = Parity::Space;
        break;
    default:
        return std::nullopt;
    }
    if (f[2].size() != 1 || f[2].at(0).unicode() < '5' || f[2].at(0).unicode() > '8')
        return std::nullopt;
    s.dataBits = f[2].at(0).unicode() - '0';
    if (f[3] == QLatin1String("1"))
        s.stopBits = StopBits::One;
    else if (f[3] == QLatin1String("1.5"))
        s.stopBits = StopBits::OneAndHalf;
    else if (f[3] == QLatin1String("2"))
        s.stopBits = StopBits::Two;
    else
        return std::nullopt;
    return s;
}

bool same(const LineSettings &a, const LineSettings &b)
{
    return a.baud == b.baud && a.parity == b.parity && a.dataBits == b.dataBits &&
           a.stopBits == b.stopBits;
}

QString written(const LineSettings &s)
{
    const char *parity = "n";
    switch (s.parity) {
    case Parity::Even:
        parity = "e";
        break;
    case Parity::Odd:
        parity = "o";
        break;
    case Parity::Mark:
        parity = "m";
        break;
    case Parity::Space:
        parity = "s";
        break;
    default:
        break;
    }
    const char *stop = s.stopBits == StopBits::OneAndHalf ? "1.5"
                       : s.stopBits == StopBits::Two      ? "2"
                                                                 : "1";
    return QStringLiteral("%1,%2,%3,%4")
        .arg(s.baud)
        .arg(QLatin1String(parity))
        .arg(int(s.dataBits))
        .arg(QLatin1String(stop));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    QString text;
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE)
        text = QString(reinterpret_cast<const QChar *>(bytes + 2), qsizetype((size - 2) / 2));
    else if (size >= 2 && data[0] == 0xFF && data[1] == 0x00)
        text = QString::fromLatin1(bytes + 2, qsizetype(size - 2));
    else
        text = QString::fromUtf8(bytes, qsizetype(size));

    const std::optional<LineSettings> parsed = ParseSettingsString(text);
    const std::optional<LineSettings> expected = reference(text);
    CHECK(parsed.has_value() == expected.has_value());
    if (!parsed)
        return 0;
    CHECK(same(*parsed, *expected));
    CHECK(text.split(QLatin1Char(',')).size() == 4);
    CHECK(parsed->baud > 0);
    const std::optional<LineSettings> again = ParseSettingsString(written(*parsed));
    CHECK(again && same(*again, *parsed));
    // What the program writes back is read as the same settings.
    const std::optional<LineSettings> own = ParseSettingsString(SettingsString(*parsed));
    CHECK(own && same(*own, *parsed));
    return 0;
}
