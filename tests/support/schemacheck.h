#pragma once

// Checks JSON against a schema of docs/schema with Debian's python3-jsonschema
// (docs/schema/validate.py). The test target defines HEXVANE_PYTHON3 and
// HEXVANE_SCHEMA_DIR.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace schemacheck {

// Empty when every document is valid (json is one document, or with lines one
// per line); otherwise what the validator found, never empty.
inline QString Problems(const QString &schema, const QByteArray &json, bool lines = false)
{
    const QString dir = QStringLiteral(HEXVANE_SCHEMA_DIR);
    QStringList args{dir + QStringLiteral("/validate.py"), dir + QLatin1Char('/') + schema};
    if (lines)
        args << QStringLiteral("--lines");
    QProcess python;
    python.start(QStringLiteral(HEXVANE_PYTHON3), args);
    if (!python.waitForStarted(30000))
        return QStringLiteral("cannot run %1: %2")
            .arg(QStringLiteral(HEXVANE_PYTHON3), python.errorString());
    python.write(json);
    python.closeWriteChannel();
    if (!python.waitForFinished(60000))
        return QStringLiteral("validate.py did not finish");
    if (python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0)
        return QString();
    const QString found =
        QString::fromUtf8(python.readAllStandardOutput() + python.readAllStandardError()).trimmed();
    return found.isEmpty() ? QStringLiteral("validate.py exited %1").arg(python.exitCode()) : found;
}

} // namespace schemacheck
