#pragma once

#include <QtGlobal>

// Where the line at the start of a buffer ends. CR LF, a lone CR and a lone
// LF each end a line: hex files come with any of the three.
struct LineEnd
{
    qsizetype textLength;       // the line's characters, without its terminator
    qsizetype terminatorLength; // 0 (last line, no terminator), 1 or 2
};

// Returns false when the buffer holds no complete line yet: no terminator, or
// a CR as its last byte that an LF may still follow. With atEof set the rest
// of the buffer is a line of its own; an empty buffer at the end holds none.
bool FindLineEnd(const char *data, qsizetype size, bool atEof, LineEnd *end);
