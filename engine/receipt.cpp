/*
 * Records a flash run and writes it as a JSON receipt that carries a hash of its own content, and
 * later checks such a receipt, alone or against a hex file. A ReceiptBuilder takes the bytes,
 * lines and ACKs in the order they happen until finish, which freezes the record; toJsonObject
 * then works out the summary, and write puts it on disk. VerifyReceipt goes the other way, from
 * the parsed file through its hash, its structure and its own claims to the hex file. Both sides
 * hash the text of ReceiptCanonicalJson, so a change to that text makes receipts already written
 * fail as altered.
 */
#include "engine/receipt.h"

#include "engine/hexcheck.h"
#include "engine/nativepath.h"
#include "engine/regularfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QSaveFile>
#endif

namespace {

using namespace std::chrono;

// Building, hashing and verifying must agree on this name: ReceiptContentHash takes this member
// out before it hashes, and a second spelling would leave the hash inside its own input.
const QString kContentHash = QStringLiteral("content_sha256");

QString hex(const QByteArray &digest)
{
    return QString::fromLatin1(digest.toHex());
}

// Takes lower case only, as hex() writes it. Hashes are compared as strings later, where the same
// digest in upper case would count as different.
bool isSha256Hex(const QJsonValue &v)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return v.isString() && pattern.match(v.toString()).hasMatch();
}

QString parityName(Parity p)
{
    switch (p) {
    case Parity::None:
        return QStringLiteral("none");
    case Parity::Even:
        return QStringLiteral("even");
    case Parity::Odd:
        return QStringLiteral("odd");
    case Parity::Mark:
        return QStringLiteral("mark");
    case Parity::Space:
        return QStringLiteral("space");
    }
    return QStringLiteral("none");
}

QString stopBitsName(StopBits s)
{
    switch (s) {
    case StopBits::One:
        return QStringLiteral("1");
    case StopBits::OneAndHalf:
        return QStringLiteral("1.5");
    case StopBits::Two:
        return QStringLiteral("2");
    }
    return QStringLiteral("1");
}

QString linkName(ReceiptLink link)
{
    switch (link) {
    case ReceiptLink::Paced:
        return QStringLiteral("paced");
    case ReceiptLink::Unpaced:
        return QStringLiteral("unpaced");
    case ReceiptLink::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

QString utcText(const QDateTime &t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

// What a receipt says of itself in words: "delivered", never "verified".
QString statement(ReceiptOutcome outcome, qint64 linesSent, qint64 lastLine)
{
    if (outcome == ReceiptOutcome::Delivered)
        return QStringLiteral("Delivered: every line was sent once, in order, each after the "
                              "device acknowledged the one before. This protocol cannot read "
                              "the device's memory back.");
    if (linesSent == 0)
        return QStringLiteral("Not delivered: no line was sent.");
    return QStringLiteral("Not delivered: the run ended at line %1; the device holds part of the "
                          "file at most.")
        .arg(lastLine);
}

// Spare ACKs on a link whose speed does not pace it: the device may have
// been outrun, and nothing here can tell.
QString sparesNote(qint64 duplicates, ReceiptLink link)
{
    // ReceiptLink::Unknown gets the note too: only a paced link rules the doubt out. The text
    // starts with a space because it is appended straight to the statement.
    if (duplicates == 0 || link == ReceiptLink::Paced)
        return QString();
    return QStringLiteral(" The device sent %1 spare %2; on this link (not paced) Hexvane cannot "
                          "tell whether it kept up with every line: for a UART, flash again with "
                          "--link paced.")
        .arg(duplicates)
        .arg(duplicates == 1 ? QStringLiteral("ACK") : QStringLiteral("ACKs"));
}

void appendString(QByteArray &out, const QString &s)
{
    out += '"';
    const QByteArray utf8 = s.toUtf8();
    for (const char c : utf8) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
        // control characters below.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (u < 0x20) {
                static const char digits[] = "0123456789abcdef";
                out += "\\u00";
                out += digits[u >> 4];
                out += digits[u & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// Gives equal values equal text: no white space, sorted keys, one spelling for each number. That
// lets VerifyReceipt hash the parsed object instead of the file's bytes, so a receipt that was
// only re-indented still matches.
void appendCanonical(QByteArray &out, const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += "null";
        break;
    case QJsonValue::Bool:
        out += v.toBool() ? "true" : "false";
        break;
    case QJsonValue::Double: {
        const double d = v.toDouble();
        const qint64 i = v.toInteger();
        // toInteger() gives 0 for a number that is not whole: 2.5 yields 0, which differs from
        // 2.5, and takes the other branch. A large integer that a double cannot hold exactly still
        // compares equal after the same rounding, and is printed from i with all its digits.
        if (double(i) == d)
            out += QByteArray::number(i);
        else // receipts hold none; an edited one still hashes the same way every time
            out += QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
        break;
    }
    case QJsonValue::String:
        appendString(out, v.toString());
        break;
    case QJsonValue::Array: {
        out += '[';
        const QJsonArray a = v.toArray();
        for (qsizetype i = 0; i < a.size(); ++i) {
            if (i > 0)
                out += ',';
            appendCanonical(out, a.at(i));
        }
        out += ']';
        break;
    }
    case QJsonValue::Object: {
        // QJsonObject keeps its keys sorted, by UTF-16 code unit: for the
        // ASCII names of a receipt the order of RFC 8785.
        const QJsonObject o = v.toObject();
        out += '{';
        bool first = true;
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            appendString(out, it.key());
            out += ':';
            appendCanonical(out, it.value());
        }
        out += '}';
        break;
    }
    }
}

#ifdef Q_OS_UNIX
// Reads errno, so it has to run right after the call that failed. WriteReceiptFile makes the text
// before it closes or unlinks anything, since those calls can set errno again.
QString errnoText(const QString &what, const QString &path)
{
    return QStringLiteral("cannot %1 %2: %3")
        .arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

// write() may take only part of the data: of 1000 bytes it may take 600, and the next pass offers
// the 400 from there on. An interrupted call is repeated; a result of 0 counts as failure, as the
// loop might otherwise never end. No bytes at all is a success.
bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}
#endif

} // namespace

// Replaces the file in one step, so that a reader finds the old content or the whole new one,
// never a part. On Unix the bytes go to a temporary file beside the target, reach the disk, and
// only then take the target's name.
bool WriteReceiptFile(const QString &path, const QByteArray &bytes, QString *why)
{
    const QFileInfo info(path);
    if (info.isDir()) {
        *why = QStringLiteral("%1 is a folder, not a file").arg(path);
        return false;
    }
#ifdef Q_OS_UNIX
    const QString folder = info.absolutePath();
    // In the target's own folder because rename() cannot cross file systems. mkostemp writes its
    // six characters over the X's in temp, so temp afterwards holds the real name.
    // RemoveReceiptLeftovers recognises this shape; the two have to change together.
    QByteArray temp = QFile::encodeName(folder + QStringLiteral("/.") + info.fileName() +
                                        QStringLiteral(".XXXXXX"));
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    const QString tempName = QFile::decodeName(temp);
    if (fd < 0) {
        *why = errnoText(QStringLiteral("create a file in"), folder);
        return false;
    }
    // Only for failures while fd is open. Once close() has been called, even if it failed, the
    // descriptor must not be closed again, so the later error paths unlink by themselves.
    const auto discard = [&](const QString &text) {
        *why = text;
        ::close(fd);
        ::unlink(temp.constData());
        return false;
    };
    // As a plain new file would be made: 0666 less the umask (mkostemp gives 0600).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 the file gets 0644. Without this step the receipt would keep 0600 and
    // other users could not read it.
    if (::fchmod(fd, 0666 & ~mask) != 0)
        return discard(errnoText(QStringLiteral("set the mode of"), tempName));
    if (!writeAll(fd, bytes))
        return discard(errnoText(QStringLiteral("write"), tempName));
    // Must come before the rename: after a crash the new name could otherwise stand for a file
    // whose data never reached the disk.
    if (::fsync(fd) != 0)
        return discard(errnoText(QStringLiteral("flush"), tempName));
    // Some file systems report a failed write only at close, so its result decides too whether the
    // old file may be replaced.
    if (::close(fd) != 0) {
        *why = errnoText(QStringLiteral("write"), tempName);
        ::unlink(temp.constData());
        return false;
    }
    if (::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        *why = errnoText(QStringLiteral("replace"), path);
        ::unlink(temp.constData());
        return false;
    }
    // The rename itself reaches the disk only with the folder.
    const int dir =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By now the new receipt already stands under its name. False here means only that the rename
    // may not survive a crash, not that the old file is still there.
    if (dir < 0 || ::fsync(dir) != 0) {
        *why = errnoText(QStringLiteral("flush the folder"), folder);
        if (dir >= 0)
            ::close(dir);
        return false;
    }
    ::close(dir);
    return true;
#else
    QSaveFile file(path);
    // QSaveFile writes to a temporary file as well, and commit() moves it into place. After a
    // short write commit() is not reached, and the target stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *why = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
#endif
}

// Returns the reason not to use the folder, or an empty string. A name that lstat cannot find
// gives an empty string too, so this does not tell whether the folder exists. Links owned by root
// are accepted like the user's own.
QString ReceiptFolderProblem(const QString &folder)
{
#ifdef Q_OS_UNIX
    struct stat st
    {
    };
    // cleanPath drops a trailing slash. With it, lstat would follow the link and describe the
    // folder behind it, and the link would go unnoticed.
    const QByteArray name = QFile::encodeName(QDir::cleanPath(folder));
    if (::lstat(name.constData(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != ::geteuid() &&
        st.st_uid != 0)
        return QStringLiteral("a symbolic link that another user (uid %1) owns: receipts are "
                              "written only into a folder of this user's or a link of theirs")
            .arg(st.st_uid);
#else
    Q_UNUSED(folder);
#endif
    return QString();
}

// Deletes what an interrupted run left in the folder and returns how many files went. A file that
// cannot be removed is passed over without a report. On systems other than Unix it does nothing
// and returns 0.
int RemoveReceiptLeftovers(const QString &folder, const QString &prefix)
{
    int removed = 0;
#ifdef Q_OS_UNIX
    // As WriteReceiptFile names them: "." NAME "." and six of mkstemp's
    // letters; the empty file a receipt's name is taken with before it is
    // written; a probe of whether the folder takes files.
    const QString name = QRegularExpression::escape(prefix);
    // With the prefix fw, .fw-COM1.json.a1B2c3 matches this pattern and fw-COM1.receipt.json the
    // next one. The prefix is escaped so that a dot in it matches only a dot.
    const QRegularExpression temporary(
        QStringLiteral("^\\.%1.*\\.[A-Za-z0-9]{6}$|^\\.hexvane-receipt-[A-Za-z0-9]{6}$").arg(name));
    const QRegularExpression placeholder(QStringLiteral("^%1.*\\.receipt\\.json$").arg(name));
    const QDir dir(folder);
    for (const QString &entry : dir.entryList(QDir::Files | QDir::Hidden)) {
        // A finished receipt has the same name as a placeholder. Only its size tells them apart,
        // which is why the test below removes such a file only at 0 bytes.
        const bool empty = placeholder.match(entry).hasMatch();
        if (!empty && !temporary.match(entry).hasMatch())
            continue;
        const QByteArray path = QFile::encodeName(dir.filePath(entry));
        struct stat st
        {
        };
        // lstat looks at the entry itself, so a symbolic link is not a regular file here and
        // stays. unlink stands last in the chain: it runs only when each test before it has
        // passed, and only its success is counted.
        if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid() && (!empty || st.st_size == 0) &&
            ::unlink(path.constData()) == 0)
            ++removed;
    }
#else
    Q_UNUSED(folder);
    Q_UNUSED(prefix);
#endif
    return removed;
}

namespace {

// The list must not be empty: with n = 0 the even branch would index before the start.
// toJsonObject handles a run without ACKs separately. For 10, 20, 35, 40 the result is (20 + 35) /
// 2 = 27. The copy is sorted, so the caller's order stays.
qint64 median(std::vector<qint64> values)
{
    // The middle value; with an even count, the mean of the two middle ones, rounded down.
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

// Fills in file only on success; after a failure it is as the caller left it. The size is the
// count of bytes that went into the hash, so that both describe the same data.
bool HashReceiptFile(const QString &path, ReceiptFile *file, QString *why)
{
    const QString absolute = AbsoluteNativePath(path);
    QFile f;
    if (!OpenRegularFile(path, &f, why))
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 size = 0;
    QByteArray chunk;
    for (;;) {
        chunk = f.read(64 * 1024);
        if (chunk.isEmpty())
            break;
        size += chunk.size();
        hash.addData(chunk);
    }
    // An empty chunk means the end of the file or a read error. Without this test the hash of a
    // partly read file would pass for the whole.
    if (f.error() != QFileDevice::NoError) {
        *why = f.errorString();
        return false;
    }
    file->path = absolute;
    file->size = size;
    file->sha256 = hash.result();
    return true;
}

// These names are stored in receipts and compared by VerifyReceipt, so changing one makes existing
// receipts with that outcome unreadable. The empty string is reached only by a value outside the
// enum.
QString ReceiptOutcomeName(ReceiptOutcome outcome)
{
    switch (outcome) {
    case ReceiptOutcome::Delivered:
        return QStringLiteral("delivered");
    case ReceiptOutcome::Timeout:
        return QStringLiteral("timeout");
    case ReceiptOutcome::PortLost:
        return QStringLiteral("port-lost");
    case ReceiptOutcome::Interrupted:
        return QStringLiteral("interrupted");
    case ReceiptOutcome::FileError:
        return QStringLiteral("file-error");
    case ReceiptOutcome::PortError:
        return QStringLiteral("port-error");
    case ReceiptOutcome::FileProblems:
        return QStringLiteral("file-problems");
    case ReceiptOutcome::NothingToSend:
        return QStringLiteral("nothing-to-send");
    }
    return QString();
}

std::optional<ReceiptOutcome> ReceiptOutcomeFromName(const QString &name)
{
    // A new outcome has to be added to this list as well as to the switch above. Left out here, it
    // could be written, but structureProblem would refuse the receipt when it is read.
    for (ReceiptOutcome o :
         {ReceiptOutcome::Delivered, ReceiptOutcome::Timeout, ReceiptOutcome::PortLost,
          ReceiptOutcome::Interrupted, ReceiptOutcome::FileError, ReceiptOutcome::PortError,
          ReceiptOutcome::FileProblems, ReceiptOutcome::NothingToSend}) {
        if (ReceiptOutcomeName(o) == name)
            return o;
    }
    return std::nullopt;
}

ReceiptBuilder::ReceiptBuilder(ReceiptHeader header)
    : m_header(std::move(header)),
      m_sent(std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256))
{
    // Sets the times at once, so they hold values even if the caller never calls begin itself. A
    // later begin replaces the times and leaves lines and bytes already recorded alone.
    begin();
}

ReceiptBuilder::~ReceiptBuilder() = default;
// Moving takes the hash object along and leaves m_sent null in the source, which therefore must
// not record writes or build JSON any more.
ReceiptBuilder::ReceiptBuilder(ReceiptBuilder &&) noexcept = default;
ReceiptBuilder &ReceiptBuilder::operator=(ReceiptBuilder &&) noexcept = default;

// Keeps two start times: the UTC one is shown in the receipt, the clock point serves to measure
// strays against. The end is set to the start, so a receipt built before finish shows no time
// elapsed.
void ReceiptBuilder::begin(QDateTime utc, FlashClock::time_point at)
{
    m_startUtc = utc.toUTC();
    m_endUtc = m_startUtc;
    m_start = at;
}

// Whole microseconds, the fraction cut off: 1999 ns gives 1. A time before begin gives a negative
// number.
qint64 ReceiptBuilder::sinceBegin(FlashClock::time_point t) const
{
    return duration_cast<microseconds>(t - m_start).count();
}

// The pointer goes into m_lines and holds only until the next recordLineSent, which may move the
// elements.
ReceiptBuilder::Line *ReceiptBuilder::currentLine()
{
    return m_lines.empty() ? nullptr : &m_lines.back();
}

// Has to see each byte written to the device, in order, the start command and each line's CR
// included: VerifyReceipt compares this hash with the one CheckHexFile computes for the same
// stream. How the bytes are divided among the calls makes no difference.
void ReceiptBuilder::recordWrite(const QByteArray &bytes)
{
    if (m_finished)
        return;
    m_sent->addData(bytes);
    m_sentBytes += bytes.size();
}

// From this call on, ACKs and strays are counted for this line, even if the line before never got
// its ACK. For a delivered run the numbers must go 1, 2, 3 and the offsets must rise, or
// deliveryContradiction refuses the receipt.
void ReceiptBuilder::recordLineSent(qint64 number, qint64 offset, FlashClock::time_point lastByte)
{
    if (m_finished)
        return;
    m_lines.push_back({number, offset, lastByte, std::nullopt});
}

void ReceiptBuilder::recordAck(FlashClock::time_point at)
{
    if (m_finished)
        return;
    Line *line = currentLine();
    // The first ACK after a line answers it. A further one, or one before any line was sent, is
    // spare and goes to recordStray.
    if (!line || line->ackUs) {
        recordStray(protocol::kAck, at);
        return;
    }
    // Kept at 0 or above: an ACK stamped 300 us before the line's last byte is recorded as 0, not
    // -300.
    line->ackUs = std::max<qint64>(0, duration_cast<microseconds>(at - line->sent).count());
}

// For callers that measured the wait itself. The time of a spare ACK is rebuilt from the line's
// last byte plus the wait; with no line there is nothing to add to, so the present moment is used.
void ReceiptBuilder::recordAck(std::chrono::nanoseconds waited)
{
    if (m_finished)
        return;
    Line *line = currentLine();
    if (!line || line->ackUs) {
        recordStray(protocol::kAck, line ? line->sent + waited : FlashClock::now());
        return;
    }
    line->ackUs = std::max<qint64>(0, duration_cast<microseconds>(waited).count());
}

// Sorts a byte that answers no line. An ACK given here counts as a duplicate whatever the line's
// state, so a line's first ACK must go through recordAck. XON and XOFF are only totalled: they
// appear neither in the list nor on a line.
void ReceiptBuilder::recordStray(char byte, FlashClock::time_point at)
{
    if (m_finished)
        return;
    Line *line = currentLine();
    const bool duplicate = byte == protocol::kAck;
    if (byte == protocol::kXon || byte == protocol::kXoff) {
        ++m_flowControlBytes;
        return;
    }
    if (duplicate) {
        ++m_duplicateAcks;
        if (line)
            ++line->duplicateAcks;
    } else {
        ++m_strayBytes;
        if (line)
            ++line->strayBytes;
    }
    if (m_listed.size() < size_t(kListedStrays))
        m_listed.push_back({int(static_cast<unsigned char>(byte)), line ? line->number : 0,
                            sinceBegin(at), duplicate});
}

void ReceiptBuilder::finish(ReceiptOutcome outcome, int exitCode, const QString &cause,
                            QDateTime utc)
{
    // The first ending stands: a second call, such as one from a cleanup path, changes neither
    // outcome nor cause.
    if (m_finished)
        return;
    m_finished = true;
    m_outcome = outcome;
    m_exitCode = exitCode;
    m_cause = cause;
    m_endUtc = utc.toUTC();
}

// Builds the whole receipt from the recorded state and changes none of the counters. Optional
// members are left out when they have no value, whereas a measurement that was never made is
// written as null, so that it cannot be taken for 0.
QJsonObject ReceiptBuilder::toJsonObject() const
{
    const ReceiptHeader &h = m_header;
    QJsonObject port{{QStringLiteral("name"), h.port.name},
                     {QStringLiteral("device"), h.port.device}};
    const auto add = [&port](const char *key, const QString &value) {
        if (!value.isEmpty())
            port.insert(QLatin1String(key), value);
    };
    add("by_id", h.port.stableName);
    add("description", h.port.description);
    add("manufacturer", h.port.manufacturer);
    add("serial_number", h.port.serialNumber);
    // Needs both numbers. Each is padded to four lower-case hex digits: 0x12 and 0xAB give
    // 0012:00ab.
    if (h.port.vendorId && h.port.productId)
        add("usb_id", QStringLiteral("%1:%2")
                          .arg(*h.port.vendorId, 4, 16, QLatin1Char('0'))
                          .arg(*h.port.productId, 4, 16, QLatin1Char('0')));

    QJsonObject entry;
    if (h.entry) {
        QJsonArray steps;
        for (const ReceiptEntry::Step &st : h.entry->steps)
            steps.append(
                QJsonObject{{QStringLiteral("step"), st.step}, {QStringLiteral("at_us"), st.atUs}});
        entry = QJsonObject{
            {QStringLiteral("reset"), h.entry->reset},
            {QStringLiteral("steps"), steps},
            {QStringLiteral("start_command_us"),
             h.entry->startCommandUs ? QJsonValue(*h.entry->startCommandUs) : QJsonValue()}};
        if (!h.entry->enter.isEmpty()) {
            entry.insert(QStringLiteral("enter"), h.entry->enter);
            entry.insert(QStringLiteral("enter_bytes"), h.entry->enterBytes);
        }
    }

    QJsonArray lines;
    std::vector<qint64> ackTimes;
    // Starts below 0 so that an ACK time of 0 us still names a line. As the comparison is strict,
    // the first of several equally slow lines is the one reported.
    qint64 slowest = -1, slowestLine = 0;
    for (const Line &l : m_lines) {
        QJsonObject line{{QStringLiteral("line"), l.number},
                         {QStringLiteral("offset"), l.offset},
                         {QStringLiteral("ack_us"), l.ackUs ? QJsonValue(*l.ackUs) : QJsonValue()}};
        if (l.duplicateAcks > 0)
            line.insert(QStringLiteral("duplicate_acks"), l.duplicateAcks);
        if (l.strayBytes > 0)
            line.insert(QStringLiteral("stray_bytes"), l.strayBytes);
        lines.append(line);
        if (l.ackUs) {
            ackTimes.push_back(*l.ackUs);
            if (*l.ackUs > slowest) {
                slowest = *l.ackUs;
                slowestLine = l.number;
            }
        }
    }
    QJsonObject summary{
        {QStringLiteral("lines_sent"), qint64(m_lines.size())},
        {QStringLiteral("lines_acknowledged"), qint64(ackTimes.size())},
        {QStringLiteral("duplicate_acks"), m_duplicateAcks},
        {QStringLiteral("stray_bytes"), m_strayBytes},
        {QStringLiteral("flow_control_bytes"), m_flowControlBytes},
        {QStringLiteral("strays_listed"), qint64(m_listed.size())},
        {QStringLiteral("slow_factor"), kSlowFactor},
        {QStringLiteral("duplicates_told_apart"), h.link == ReceiptLink::Paced},
    };
    // No ACK means no median, and median() cannot take an empty list. Only the count of slow lines
    // has a true value then, 0.
    if (ackTimes.empty()) {
        summary.insert(QStringLiteral("median_ack_us"), QJsonValue());
        summary.insert(QStringLiteral("slowest_ack_us"), QJsonValue());
        summary.insert(QStringLiteral("slowest_line"), QJsonValue());
        summary.insert(QStringLiteral("slow_lines"), 0);
    } else {
        const qint64 mid = median(ackTimes);
        summary.insert(QStringLiteral("median_ack_us"), mid);
        summary.insert(QStringLiteral("slowest_ack_us"), slowest);
        summary.insert(QStringLiteral("slowest_line"), slowestLine);
        summary.insert(QStringLiteral("slow_lines"),
                       qint64(std::count_if(ackTimes.begin(), ackTimes.end(), [mid](qint64 us) {
                           // Strictly more than the factor times the median: a line exactly at the
                           // limit is not slow. With a median of 0, any ACK time above 0 counts.
                           return us > qint64(kSlowFactor) * mid;
                       })));
    }

    QJsonArray strays;
    for (const Stray &s : m_listed)
        strays.append(
            QJsonObject{{QStringLiteral("byte"), s.byte},
                        {QStringLiteral("kind"), s.duplicateAck ? QStringLiteral("duplicate-ack")
                                                                : QStringLiteral("other")},
                        {QStringLiteral("line"), s.line},
                        {QStringLiteral("at_us"), s.atUs}});

    QJsonObject receipt{
        {QStringLiteral("schema"), QLatin1String(kReceiptSchema)},
        {QStringLiteral("tool"), QJsonObject{{QStringLiteral("name"), QStringLiteral("hexvane")},
                                             {QStringLiteral("version"), h.toolVersion}}},
        {QStringLiteral("file"), QJsonObject{{QStringLiteral("path"), h.file.path},
                                             {QStringLiteral("size"), h.file.size},
                                             {QStringLiteral("sha256"), hex(h.file.sha256)}}},
        {QStringLiteral("sent"), QJsonObject{{QStringLiteral("bytes"), m_sentBytes},
                                             {QStringLiteral("sha256"), hex(m_sent->result())}}},
        {QStringLiteral("port"), port},
        {QStringLiteral("line_settings"),
         QJsonObject{{QStringLiteral("baud"), qint64(h.line.baud)},
                     {QStringLiteral("data_bits"), h.line.dataBits},
                     {QStringLiteral("parity"), parityName(h.line.parity)},
                     {QStringLiteral("stop_bits"), stopBitsName(h.line.stopBits)},
                     {QStringLiteral("link"), linkName(h.link)}}},
        {QStringLiteral("started_utc"), utcText(m_startUtc)},
        {QStringLiteral("ended_utc"), utcText(m_endUtc)},
        {QStringLiteral("outcome"), ReceiptOutcomeName(m_outcome)},
        {QStringLiteral("exit_code"), m_exitCode},
        {QStringLiteral("statement"),
         statement(m_outcome, qint64(m_lines.size()), m_lines.empty() ? 0 : m_lines.back().number) +
             sparesNote(m_duplicateAcks, h.link)},
        {QStringLiteral("lines"), lines},
        {QStringLiteral("strays"), strays},
        {QStringLiteral("summary"), summary},
    };
    if (!m_cause.isEmpty())
        receipt.insert(QStringLiteral("cause"), m_cause);
    if (h.entry)
        receipt.insert(QStringLiteral("entry"), entry);
    // Must be the last insertion. A member added after it would not be in the hash, and
    // VerifyReceipt would report the receipt as altered.
    receipt.insert(kContentHash, ReceiptContentHash(receipt));
    return receipt;
}

QByteArray ReceiptBuilder::toJson() const
{
    // The newline is not part of the hash, which covers the object and not the file's text.
    return ReceiptCanonicalJson(toJsonObject()) + '\n';
}

bool ReceiptBuilder::write(const QString &path, QString *why) const
{
    return WriteReceiptFile(path, toJson(), why);
}

QByteArray ReceiptCanonicalJson(const QJsonValue &value)
{
    QByteArray out;
    appendCanonical(out, value);
    return out;
}

// Works on its own copy, so the caller's object keeps its hash. An object that has none yet gives
// the same result, which lets building and checking share this function.
QString ReceiptContentHash(QJsonObject receipt)
{
    receipt.remove(kContentHash);
    return hex(QCryptographicHash::hash(ReceiptCanonicalJson(receipt), QCryptographicHash::Sha256));
}

namespace {

// Why the object is not a receipt of this schema, or empty: the members a
// reader relies on, with their types.
QString structureProblem(const QJsonObject &r)
{
    // JSON has one number type, so a whole number is told by its value: 2.5 reads as integer 0,
    // which is not 2.5, and fails.
    const auto isInt = [](const QJsonValue &v) {
        return v.isDouble() && double(v.toInteger()) == v.toDouble();
    };
    // A missing member, or one of another type, becomes an empty object here, so the tests below
    // refuse it with the same message as an incomplete one.
    const QJsonObject file = r.value(QStringLiteral("file")).toObject();
    const QJsonObject sent = r.value(QStringLiteral("sent")).toObject();
    if (!file.value(QStringLiteral("path")).isString() ||
        !isInt(file.value(QStringLiteral("size"))) ||
        !isSha256Hex(file.value(QStringLiteral("sha256"))))
        return QStringLiteral("its \"file\" lacks a path, size or SHA-256");
    if (!isInt(sent.value(QStringLiteral("bytes"))) ||
        !isSha256Hex(sent.value(QStringLiteral("sha256"))))
        return QStringLiteral("its \"sent\" lacks a byte count or SHA-256");
    if (!r.value(QStringLiteral("port")).toObject().value(QStringLiteral("name")).isString())
        return QStringLiteral("it names no port");
    if (!ReceiptOutcomeFromName(r.value(QStringLiteral("outcome")).toString()))
        return QStringLiteral("its outcome '%1' is not one this version knows")
            .arg(r.value(QStringLiteral("outcome")).toString());
    if (!isInt(r.value(QStringLiteral("exit_code"))))
        return QStringLiteral("it has no exit code");
    if (!r.value(QStringLiteral("lines")).isArray())
        return QStringLiteral("it has no lines");
    // Members not tested here, such as summary or ended_utc, may still be absent; VerifyReceipt
    // then reads them as 0 or as empty text.
    return QString();
}

// Why a receipt that says delivered cannot be right by its own records, or
// empty: every line once, in order, and bytes enough sent for them.
QString deliveryContradiction(const QJsonObject &r)
{
    if (r.value(QStringLiteral("outcome")).toString() !=
        ReceiptOutcomeName(ReceiptOutcome::Delivered))
        return QString();
    const QJsonArray lines = r.value(QStringLiteral("lines")).toArray();
    const qint64 size =
        r.value(QStringLiteral("file")).toObject().value(QStringLiteral("size")).toInteger();
    const qint64 sent =
        r.value(QStringLiteral("sent")).toObject().value(QStringLiteral("bytes")).toInteger();
    const qint64 n = lines.size();
    if (n == 0)
        return QStringLiteral("it lists no line sent");
    if (r.value(QStringLiteral("summary"))
            .toObject()
            .value(QStringLiteral("lines_sent"))
            .toInteger() != n)
        return QStringLiteral("its summary counts other lines than it lists");
    // Below any real offset, so that a first line at 0 passes. A line without an offset reads as
    // -1 and fails, as it is never greater than the one before.
    qint64 offset = -1;
    for (qint64 i = 0; i < n; ++i) {
        const QJsonObject line = lines.at(i).toObject();
        const qint64 at = line.value(QStringLiteral("offset")).toInteger(-1);
        if (line.value(QStringLiteral("line")).toInteger() != i + 1 || at <= offset || at >= size)
            return QStringLiteral("its line %1 is not the file's next line").arg(i + 1);
        offset = at;
    }
    // The start command, each line's CR, and the text of the lines before
    // the last: at least the file up to the last line, less two bytes for
    // each line end there (CR LF).
    const qint64 least =
        qint64(protocol::kStartCommandSize) + n + qMax<qint64>(0, offset - 2 * (n - 1));
    if (sent < least)
        return QStringLiteral("%1 bytes were sent, fewer than the file's %2 lines hold (at least "
                              "%3)")
            .arg(sent)
            .arg(n)
            .arg(least);
    // The text of the lines cannot exceed the file, and each line adds one CR: for 100 bytes in 3
    // lines the limit is the start command plus 103.
    if (sent > qint64(protocol::kStartCommandSize) + size + n)
        return QStringLiteral("%1 bytes were sent, more than the file of %2 bytes holds")
            .arg(sent)
            .arg(size);
    return QString();
}

// For messages only; comparisons use all 64 digits.
QString shortHash(const QString &sha)
{
    return sha.left(16);
}

} // namespace

// Stops at the first check that fails, and the order matters: the hash comes before the structure,
// so an edited receipt is called altered rather than malformed, and the structure comes before the
// fields are used. Without filePath the receipt is judged by itself: one of a failed run is then
// Intact, and NotDelivered is not returned. Once the JSON is an object, v.receipt is filled in,
// for refusals too.
ReceiptVerdict VerifyReceipt(const QString &receiptPath, const QString &filePath)
{
    ReceiptVerdict v;
    const auto verdict = [&v](ReceiptVerdict::Status status, const QString &why) {
        v.status = status;
        v.why = why;
        return v;
    };
    QByteArray bytes;
    QString why;
    if (!ReadRegularFile(receiptPath, kMaxReceiptBytes, &bytes, &why))
        return verdict(ReceiptVerdict::Unreadable, why);

    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return verdict(ReceiptVerdict::NotAReceipt,
                       QStringLiteral("not a receipt: not JSON (%1 at byte %2)")
                           .arg(error.errorString())
                           .arg(error.offset));
    if (!doc.isObject())
        return verdict(ReceiptVerdict::NotAReceipt,
                       QStringLiteral("not a receipt: not a JSON object"));
    v.receipt = doc.object();
    const QJsonValue schema = v.receipt.value(QStringLiteral("schema"));
    // The prefix alone separates some other JSON file from a receipt with a different schema
    // version; the next test gives the second case its own message.
    if (!schema.isString() || !schema.toString().startsWith(QLatin1String("hexvane-receipt/")))
        return verdict(ReceiptVerdict::NotAReceipt,
                       QStringLiteral("not a Hexvane receipt (no \"schema\": \"%1\")")
                           .arg(QLatin1String(kReceiptSchema)));
    if (schema.toString() != QLatin1String(kReceiptSchema))
        return verdict(ReceiptVerdict::NotAReceipt,
                       QStringLiteral("its schema %1 is not one this version knows (%2)")
                           .arg(schema.toString(), QLatin1String(kReceiptSchema)));
    const QJsonValue stored = v.receipt.value(kContentHash);
    // Each receipt built here carries the hash, so one without it, or with a malformed one, counts
    // as altered.
    if (!isSha256Hex(stored))
        return verdict(ReceiptVerdict::Altered,
                       QStringLiteral("it carries no content hash (\"%1\")").arg(kContentHash));
    const QString computed = ReceiptContentHash(v.receipt);
    if (computed != stored.toString())
        return verdict(ReceiptVerdict::Altered,
                       QStringLiteral("its content does not match its hash: it was changed after "
                                      "it was written (content SHA-256 %1..., the receipt says "
                                      "%2...)")
                           .arg(shortHash(computed), shortHash(stored.toString())));
    if (const QString problem = structureProblem(v.receipt); !problem.isEmpty())
        return verdict(ReceiptVerdict::NotAReceipt, QStringLiteral("not a receipt: ") + problem);
    if (const QString problem = deliveryContradiction(v.receipt); !problem.isEmpty())
        return verdict(ReceiptVerdict::Contradicts,
                       QStringLiteral("it contradicts itself: it says delivered, but ") + problem);

    const QJsonObject delivered = v.receipt.value(QStringLiteral("file")).toObject();
    const QJsonObject port = v.receipt.value(QStringLiteral("port")).toObject();
    const QString outcome = v.receipt.value(QStringLiteral("outcome")).toString();
    const qint64 size = delivered.value(QStringLiteral("size")).toInteger();
    const QString sha = delivered.value(QStringLiteral("sha256")).toString();
    QString portText = port.value(QStringLiteral("name")).toString();
    const QString device = port.value(QStringLiteral("device")).toString();
    // The device is added only when it says more than the name: ttyUSB0 with /dev/ttyUSB0 gives
    // both, COM1 with COM1 gives it once.
    if (!device.isEmpty() && device != portText)
        portText += QStringLiteral(" (%1)").arg(device);
    const qint64 lines = v.receipt.value(QStringLiteral("summary"))
                             .toObject()
                             .value(QStringLiteral("lines_sent"))
                             .toInteger();

    if (!filePath.isEmpty()) {
        ReceiptFile given;
        QString why;
        if (!HashReceiptFile(filePath, &given, &why))
            return verdict(ReceiptVerdict::FileUnreadable, why);
        // Only the content counts: a copy or a renamed file still matches, as the stored path is
        // used for the message alone.
        if (given.size != size || hex(given.sha256) != sha)
            return verdict(ReceiptVerdict::OtherFile,
                           QStringLiteral("%1 is not the file of this receipt: %2 bytes, SHA-256 "
                                          "%3...; the receipt's file (%4) has %5 bytes, SHA-256 "
                                          "%6...")
                               .arg(filePath)
                               .arg(given.size)
                               .arg(shortHash(hex(given.sha256)))
                               .arg(delivered.value(QStringLiteral("path")).toString())
                               .arg(size)
                               .arg(shortHash(sha)));
        if (outcome == ReceiptOutcomeName(ReceiptOutcome::Delivered)) {
            // The receipt vouches for the bytes it saw go out: those must be
            // what this file sends.
            HexCheckResult check;
            // Reads the file again to rebuild the stream a run would send. Problems found in its
            // records do not matter here; only sendSha256 is used.
            if (!CheckHexFile(filePath, &check, &why))
                return verdict(ReceiptVerdict::FileUnreadable, why);
            const QString sent = v.receipt.value(QStringLiteral("sent"))
                                     .toObject()
                                     .value(QStringLiteral("sha256"))
                                     .toString();
            if (hex(check.sendSha256) != sent)
                return verdict(
                    ReceiptVerdict::Contradicts,
                    QStringLiteral("%1 would send other bytes than the receipt records "
                                   "as sent (SHA-256 %2..., the receipt's %3...): the "
                                   "receipt does not vouch for this file")
                        .arg(filePath, shortHash(hex(check.sendSha256)), shortHash(sent)));
        }
        // Tested after the file's own hash, so for a failed run too a wrong file is reported as
        // the wrong file first.
        if (outcome != ReceiptOutcomeName(ReceiptOutcome::Delivered)) {
            QString why = QStringLiteral("%1 was not delivered: the run ended in %2 (exit code %3)")
                              .arg(filePath, outcome)
                              .arg(v.receipt.value(QStringLiteral("exit_code")).toInteger());
            const QString cause = v.receipt.value(QStringLiteral("cause")).toString();
            if (!cause.isEmpty())
                why += QStringLiteral(": ") + cause;
            return verdict(ReceiptVerdict::NotDelivered, why);
        }
    }

    v.status = ReceiptVerdict::Intact;
    v.summary = QStringLiteral("intact: %1, %2 bytes, SHA-256 %3..., to %4, %5 (%6 lines sent, %7)")
                    .arg(QFileInfo(delivered.value(QStringLiteral("path")).toString()).fileName())
                    .arg(size)
                    .arg(shortHash(sha))
                    .arg(portText, outcome)
                    .arg(lines)
                    .arg(v.receipt.value(QStringLiteral("ended_utc")).toString());
    // A given file reaches this point only if it matched and the outcome was delivered, as the
    // other cases have returned above.
    if (!filePath.isEmpty())
        v.summary += QStringLiteral("; %1 is the delivered file").arg(filePath);
    return v;
}

// Goes by the text alone, so a folder that does not exist yet is recognised. The backslash counts
// only on Windows; elsewhere it may be part of a name.
bool EndsInFolderSeparator(const QString &given)
{
#ifdef Q_OS_WIN
    if (given.endsWith(QLatin1Char('\\')))
        return true;
#endif
    return given.endsWith(QLatin1Char('/'));
}

// Gives the path for one board's receipt. The given name is used unchanged only for a single
// board; with several, each port's name goes into the file name, as the boards would otherwise
// write over each other's receipt.
QString ReceiptPathFor(const QString &given, const QString &portName, int boards)
{
    const bool folder = EndsInFolderSeparator(given) || QFileInfo(given).isDir();
    if (!folder && boards <= 1)
        return given;
    // Without a slash lastIndexOf gives -1, and mid(0) keeps the whole name. /dev/ttyUSB0 becomes
    // ttyUSB0.
    QString name = portName.mid(portName.lastIndexOf(QLatin1Char('/')) + 1);
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
    // A leading dot would make the receipt a hidden file: .x becomes port.x. An empty name becomes
    // port.
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        name.prepend(QStringLiteral("port"));
    if (folder)
        return QDir(given).filePath(name + QStringLiteral(".receipt.json"));
    // Several boards and a file name: the board before the extension, as
    // hexvane-vboot names its files (fw.json: fw-COM1.json).
    const QFileInfo info(given);
    // Only the last extension is split off: fw.v1.json for COM1 becomes fw.v1-COM1.json, and fw
    // without an extension becomes fw-COM1.
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix();
    return info.dir().filePath(base + QLatin1Char('-') + name +
                               (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix));
}
