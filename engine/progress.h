#pragma once

#include <QtGlobal>

// Progress of a run from the bytes sent so far and the file's length. The two
// figures are computed differently on purpose and can differ by one: 29 of
// 100 bytes is bar 29 but 28 whole percent (29 / 100 * 100 falls just below
// 29 in double precision), which is what users of the program have always
// seen.

// The largest whole number not above sent / length * 100; it decides
// completion and is what the label and the caption show.
qint64 WholePercentage(qint64 sent, qint64 length);

// sent * 100 / length cut to its whole part, kept within the bar's 0 to 100.
int BarValue(qint64 sent, qint64 length);
