/*
 * Scans for the first CR or LF and reports the text before it, or asks for more data when the
 * buffer cannot settle where the line ends.
 */
#include "engine/linesplit.h"

#include <cstring>

bool FindLineEnd(const char *data, qsizetype size, bool atEof, LineEnd *end)
{
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\n') {
            *end = {i, 1};
            return true;
        }
        if (c == '\r') {
            // "A\r\nB" gives {1, 2}, "A\rB" gives {1, 1}.
            if (i + 1 < size) {
                *end = {i, data[i + 1] == '\n' ? 2 : 1};
                return true;
            }
            if (!atEof)
                return false;
            *end = {i, 1};
            return true;
        }
    }
    if (atEof && size > 0) {
        *end = {size, 0};
        return true;
    }
    return false;
}
