#include "virtualbootloader.h"

#include "settings/settingskeys.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vboot {
namespace {

// The constant false lets a caller report and return in one statement; a null error just drops the
// text.
bool fail(std::string *error, const std::string &text)
{
    if (error)
        *error = text;
    return false;
}

// Reads errno, so it has to run before close(), unlink() or other cleanup that may overwrite it.
bool failErrno(std::string *error, const std::string &what)
{
    return fail(error, what + ": " + std::strerror(errno));
}

// CR counts as blank, so lines of a CRLF file compare like those of an LF file: " COM3=x\r"
// becomes "COM3=x". A blank line gives "".
std::string trimmed(const std::string &s)
{
    const char *space = " \t\r";
    const size_t first = s.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Works through the prefixes from the left: "/a/b" tries "/a", then "/a/b". Searching from pos + 1
// steps over a leading slash.
bool makeFolders(const std::string &dir, std::string *error)
{
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos) {
        const size_t next = dir.find('/', pos + 1);
        path = dir.substr(0, next);
        pos = next;
        if (path.empty() || path == "/")
            continue;
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            return failErrno(error, "mkdir " + path);
    }
    struct stat st
    {
    };
    // mkdir also reports EEXIST for a plain file of that name, so this check decides whether the
    // path really is a folder. stat follows links, so a link to a folder will do.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(error, dir + " is not a folder");
    return true;
}

// QSettings' INI reader splits unquoted values at commas, trims them, treats a
// leading '@' as a type tag and interprets backslashes; such values go in quotes.
std::string iniValue(const std::string &value)
{
    // front() and back() need a non-empty value; writePortsEntry turns an empty path away before
    // it gets here.
    bool plain = value.front() != ' ' && value.back() != ' ' && value.front() != '@';
    // As unsigned char, bytes from 0x80 up (UTF-8 paths) do not compare below 0x20 and so do not
    // force quotes. "/dev/pts/3" comes back unchanged, while "/dev/a,b" is put in quotes.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7F || std::strchr(",\"\\;#=", c))
            plain = false;
    }
    if (plain)
        return value;
    std::string out = "\"";
    if (value.front() == '@')
        out += '@'; // "@@" reads back as a literal "@"
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out + '"';
}

// A missing file is a success with exists false and empty content, which lets the caller start a
// new one; other open errors are failures.
bool readWholeFile(const std::string &path, std::string &content, bool &exists, std::string *error)
{
    content.clear();
    exists = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        return failErrno(error, "open " + path);
    }
    exists = true;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            // A signal interrupted the read before it delivered data, so the same read is tried
            // again.
            if (errno == EINTR)
                continue;
            failErrno(error, "read " + path);
            ::close(fd);
            return false;
        }
        content.append(buffer, size_t(n));
    }
    ::close(fd);
    return true;
}

// Vantrel.conf as lines without their '\n' (a CR stays on its line).
struct ConfFile
{
    std::string path; // symlinks resolved: written through, never replaced
    bool exists = false;
    std::vector<std::string> lines;
    // Chooses the line end for lines added later; lines already in the file keep their own.
    bool crlf = false;
};

bool loadConf(const std::string &configDir, ConfFile &conf, std::string *error)
{
    conf = ConfFile{};
    conf.path = settingsFilePath(configDir);
    char resolved[PATH_MAX];
    if (::realpath(conf.path.c_str(), resolved))
        conf.path = resolved;
    std::string content;
    if (!readWholeFile(conf.path, content, conf.exists, error))
        return false;
    for (size_t pos = 0; pos < content.size();) {
        const size_t end = content.find('\n', pos);
        if (end == std::string::npos) {
            conf.lines.push_back(content.substr(pos));
            break;
        }
        conf.lines.push_back(content.substr(pos, end - pos));
        pos = end + 1;
    }
    conf.crlf =
        !conf.lines.empty() && !conf.lines.front().empty() && conf.lines.front().back() == '\r';
    return true;
}

// Every line gets its '\n', the last one too; the file is replaced in one step.
bool saveConf(const ConfFile &conf, std::string *error)
{
    std::string text;
    for (const std::string &line : conf.lines)
        text += line + "\n";

    std::string temp = conf.path;
    // The temporary sits in the same folder, because rename() cannot cross file systems.
    // "/x/Vantrel.conf" gives "/x/.Vantrel.conf.XXXXXX".
    temp.insert(temp.rfind('/') + 1, ".");
    temp += ".XXXXXX";
    // mkstemp overwrites the X characters in place, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> tempName(temp.begin(), temp.end());
    tempName.push_back('\0');
    const int fd = ::mkstemp(tempName.data());
    if (fd < 0)
        return failErrno(error, "create " + temp);
    temp = tempName.data();
    auto discard = [&](const std::string &what) {
        failErrno(error, what);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    };
    // write() may take fewer bytes than offered; the loop goes on from the first byte not yet
    // taken.
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return discard("write " + temp);
        done += size_t(n);
    }
    struct stat st
    {
    };
    // mkstemp creates the file for its owner alone, so the old file's permissions are carried
    // over, or 0644 is set for a new one.
    const mode_t mode =
        conf.exists && ::stat(conf.path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (::fchmod(fd, mode) != 0)
        return discard("chmod " + temp);
    // Flushed before the rename, so that a crash does not leave the final name on data that had
    // not reached the disk.
    if (::fsync(fd) != 0)
        return discard("fsync " + temp);
    // Handled apart from discard(), which would close the descriptor a second time.
    if (::close(fd) != 0) {
        failErrno(error, "close " + temp);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), conf.path.c_str()) != 0) {
        failErrno(error, "rename " + temp + " to " + conf.path);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

const std::string kPortsHeader = std::string("[") + settingskeys::kPortsSection + "]";

std::string portKey(int comNumber)
{
    return settingskeys::kPortPrefix + std::to_string(comNumber);
}

bool isGroupHeader(const std::string &trimmedLine)
{
    return trimmedLine.size() >= 2 && trimmedLine.front() == '[' && trimmedLine.back() == ']';
}

// The key of a key=value line, "" for blank lines, comments and group headers.
std::string keyOf(const std::string &trimmedLine)
{
    if (trimmedLine.empty() || trimmedLine[0] == ';' || trimmedLine[0] == '#' ||
        isGroupHeader(trimmedLine))
        return {};
    // Text without '=' has no key and so matches no COM number.
    const size_t eq = trimmedLine.find('=');
    return eq == std::string::npos ? std::string() : trimmed(trimmedLine.substr(0, eq));
}

// The value as QSettings reads it back: quotes and backslash escapes undone,
// "@@" as a literal "@". Enough to tell whether an entry still names a device.
std::string valueOf(const std::string &trimmedLine)
{
    // Splitting at the first '=' keeps later ones in the value. The caller passes a line matched
    // by findEntry, so there is an '='.
    const std::string raw = trimmed(trimmedLine.substr(trimmedLine.find('=') + 1));
    std::string out;
    bool quoted = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && i + 1 < raw.size()) {
            const char e = raw[++i];
            out += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        } else {
            out += c;
        }
    }
    // iniValue stores "@x" as "@@x" in quotes; dropping one '@' here gives "@x" again.
    if (out.compare(0, 2, "@@") == 0)
        out.erase(0, 1);
    return out;
}

// Index of the first COMn line inside a [Ports] group, or -1. QSettings on Unix
// matches groups and keys case-sensitively, and so does this.
long findEntry(const std::vector<std::string> &lines, const std::string &key)
{
    bool inPorts = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string t = trimmed(lines[i]);
        if (isGroupHeader(t))
            inPorts = t == kPortsHeader;
        else if (inPorts && keyOf(t) == key)
            return long(i);
    }
    return -1;
}

} // namespace

std::string settingsFilePath(const std::string &configDir)
{
    return configDir + "/" + settingskeys::kApplication + ".conf";
}

bool writePortsEntry(const std::string &configDir, int comNumber, const std::string &devicePath,
                     std::string *error, PortsEntryBefore *before)
{
    if (configDir.empty())
        return fail(error, "no config folder given");
    if (comNumber < 1)
        return fail(error, "COM port numbers start at 1");
    if (devicePath.empty() || devicePath.find_first_of("\r\n") != std::string::npos)
        return fail(error, "device path must be one non-empty line");
    if (!makeFolders(configDir, error))
        return false;

    ConfFile conf;
    if (!loadConf(configDir, conf, error))
        return false;
    const std::string key = portKey(comNumber);
    const std::string entry = key + "=" + iniValue(devicePath) + (conf.crlf ? "\r" : "");

    PortsEntryBefore was;
    was.fileCreated = !conf.exists;
    was.groupAdded = true;
    std::vector<std::string> out;
    bool inPorts = false;
    bool written = false;
    long firstPortsEnd = -1; // in out: after the last non-blank line of the first [Ports]
    bool firstPortsOpen = false;
    for (const std::string &line : conf.lines) {
        const std::string t = trimmed(line);
        if (isGroupHeader(t)) {
            inPorts = t == kPortsHeader;
            if (firstPortsOpen)
                firstPortsOpen = false;
            if (inPorts && firstPortsEnd < 0) {
                firstPortsOpen = true;
                firstPortsEnd = long(out.size()) + 1;
                was.groupAdded = false;
            }
            out.push_back(line);
            continue;
        }
        if (inPorts && keyOf(t) == key) {
            if (!written) {
                out.push_back(entry);
                was.existed = true;
                was.line = line;
                if (!was.line.empty() && was.line.back() == '\r')
                    was.line.pop_back();
            }
            written = true; // later duplicates would shadow or confuse; drop them
            if (firstPortsOpen)
                firstPortsEnd = long(out.size());
            continue;
        }
        out.push_back(line);
        if (firstPortsOpen && !t.empty())
            firstPortsEnd = long(out.size());
    }
    if (!written) {
        if (firstPortsEnd >= 0) {
            out.insert(out.begin() + firstPortsEnd, entry);
        } else {
            if (!out.empty() && !trimmed(out.back()).empty())
                out.push_back(conf.crlf ? "\r" : "");
            out.push_back(conf.crlf ? kPortsHeader + "\r" : kPortsHeader);
            out.push_back(entry);
        }
    }
    conf.lines.swap(out);
    if (!saveConf(conf, error))
        return false;
    if (before)
        *before = was;
    return true;
}

bool restorePortsEntry(const std::string &configDir, int comNumber, const std::string &devicePath,
                       const PortsEntryBefore &before, std::string *error)
{
    struct stat st
    {
    };
    if (configDir.empty() || ::stat(configDir.c_str(), &st) != 0)
        return true; // the folder has gone, and the entry with it
    ConfFile conf;
    if (!loadConf(configDir, conf, error))
        return false;
    const long index = findEntry(conf.lines, portKey(comNumber));
    if (index < 0 || valueOf(trimmed(conf.lines[size_t(index)])) != devicePath)
        return true; // removed or given to another device meanwhile: not ours to change
    auto at = [&](long i) { return conf.lines.begin() + i; };

    if (before.existed) {
        conf.lines[size_t(index)] = before.line + (conf.crlf ? "\r" : "");
    } else {
        conf.lines.erase(at(index));
        long header = index - 1;
        while (header >= 0 && !isGroupHeader(trimmed(conf.lines[size_t(header)])))
            --header;
        long next = index;
        bool empty = true;
        for (; next < long(conf.lines.size()); ++next) {
            const std::string t = trimmed(conf.lines[size_t(next)]);
            if (isGroupHeader(t))
                break;
            empty = empty && t.empty();
        }
        for (long i = header + 1; i < index; ++i)
            empty = empty && trimmed(conf.lines[size_t(i)]).empty();
        // A group that was added for the entry goes with it, and so does the
        // blank line that set it apart at the end of the file.
        if (before.groupAdded && header >= 0 && empty) {
            const bool last = next == long(conf.lines.size());
            conf.lines.erase(at(header), at(next));
            if (last && header > 0 && trimmed(conf.lines[size_t(header - 1)]).empty())
                conf.lines.erase(at(header - 1));
        }
    }
    if (before.fileCreated && conf.lines.empty()) {
        if (::unlink(conf.path.c_str()) != 0 && errno != ENOENT)
            return failErrno(error, "remove " + conf.path);
        return true;
    }
    return saveConf(conf, error);
}

} // namespace vboot
