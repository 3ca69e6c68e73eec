#pragma once

#include <QJsonObject>
#include <QString>

struct HexCheckResult;

// How check results are shown, by `check` and by `flash` before it sends.
namespace cli {

QJsonObject CheckJson(const QString &file, const HexCheckResult &result);
// Each listed problem as a line, then how many were not listed.
void PrintProblems(const HexCheckResult &result, void (*print)(const QString &));
// "N problems"
QString ProblemCount(const HexCheckResult &result);

} // namespace cli
