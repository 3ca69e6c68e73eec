/*
 * Turns a count of bytes into a percentage in two ways; a length of zero or less gives 0 in both.
 */
#include "engine/progress.h"

#include <cmath>

qint64 WholePercentage(qint64 sent, qint64 length)
{
    if (length <= 0)
        return 0;
    const double percentage = static_cast<double>(sent) / static_cast<double>(length) * 100.0;
    return static_cast<qint64>(std::floor(percentage));
}

int BarValue(qint64 sent, qint64 length)
{
    if (length <= 0 || sent <= 0)
        return 0;
    // The product is formed in integers, so rounding can enter only through the conversion and the
    // division.
    const double value = static_cast<double>(sent * 100) / static_cast<double>(length);
    if (value >= 100.0)
        return 100;
    return static_cast<int>(value);
}
