#include "virtualbootloader.h"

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

bool fail(std::string *error, const std::string &text)
{
    if (error)
        *error = text;
    return false;
}

bool failErrno(std::string *error, const std::string &what)
{
    return fail(error, what + ": " + std::strerror(errno));
}

std::string trimmed(const std::string &s)
{
    const char *space = " \t\r";
    const size_t first = s.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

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
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(error, dir + " is not a folder");
    return true;
}

// QSettings' INI reader splits unquoted values at commas, trims them, treats a
// leading '@' as a type tag and interprets backslashes; such values go in quotes.
std::string iniValue(const std::string &value)
{
    bool plain = value.front() != ' ' && value.back() != ' ' && value.front() != '@';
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

} // namespace

bool writePortsEntry(const std::string &configDir, int comNumber, const std::string &devicePath,
                     std::string *error)
{
    if (configDir.empty())
        return fail(error, "no config folder given");
    if (comNumber < 1)
        return fail(error, "COM port numbers start at 1");
    if (devicePath.empty() || devicePath.find_first_of("\r\n") != std::string::npos)
        return fail(error, "device path must be one non-empty line");
    if (!makeFolders(configDir, error))
        return false;

    std::string path = configDir + "/Vantrel.conf";
    // Write through a symlinked config file instead of replacing the link.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved))
        path = resolved;

    std::string content;
    bool exists = false;
    if (!readWholeFile(path, content, exists, error))
        return false;

    std::vector<std::string> lines;
    for (size_t pos = 0; pos < content.size();) {
        const size_t end = content.find('\n', pos);
        if (end == std::string::npos) {
            lines.push_back(content.substr(pos));
            break;
        }
        lines.push_back(content.substr(pos, end - pos));
        pos = end + 1;
    }
    const bool crlf = !lines.empty() && !lines.front().empty() && lines.front().back() == '\r';
    const std::string key = "COM" + std::to_string(comNumber);
    const std::string entry = key + "=" + iniValue(devicePath) + (crlf ? "\r" : "");

    // QSettings on Unix matches groups and keys case-sensitively, and so does this.
    std::vector<std::string> out;
    bool inPorts = false;
    bool written = false;
    long firstPortsEnd = -1; // in out: after the last non-blank line of the first [Ports]
    bool firstPortsOpen = false;
    for (const std::string &line : lines) {
        const std::string t = trimmed(line);
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            inPorts = t == "[Ports]";
            if (firstPortsOpen)
                firstPortsOpen = false;
            if (inPorts && firstPortsEnd < 0) {
                firstPortsOpen = true;
                firstPortsEnd = long(out.size()) + 1;
            }
            out.push_back(line);
            continue;
        }
        if (inPorts && !t.empty() && t[0] != ';' && t[0] != '#') {
            const size_t eq = t.find('=');
            if (eq != std::string::npos && trimmed(t.substr(0, eq)) == key) {
                if (!written)
                    out.push_back(entry);
                written = true; // later duplicates would shadow or confuse; drop them
                if (firstPortsOpen)
                    firstPortsEnd = long(out.size());
                continue;
            }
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
                out.push_back(crlf ? "\r" : "");
            out.push_back(crlf ? "[Ports]\r" : "[Ports]");
            out.push_back(entry);
        }
    }
    std::string text;
    for (const std::string &line : out)
        text += line + "\n";

    std::string temp = path;
    temp.insert(temp.rfind('/') + 1, ".");
    temp += ".XXXXXX";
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
    const mode_t mode = exists && ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (::fchmod(fd, mode) != 0)
        return discard("chmod " + temp);
    if (::fsync(fd) != 0)
        return discard("fsync " + temp);
    if (::close(fd) != 0) {
        failErrno(error, "close " + temp);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        failErrno(error, "rename " + temp + " to " + path);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace vboot
