#pragma once

#include <QStringList>

// The commands, each given the arguments after its name; each returns the
// process's exit code (cli/output.h).
namespace cli {

int Flash(const QStringList &args);
int Check(const QStringList &args);
int Ports(const QStringList &args);
int Receipt(const QStringList &args); // receipt verify RECEIPT [FILE]
extern const char kReceiptHelp[];
int Station(const QStringList &args);
QString StationHelp();
int Ledger(const QStringList &args);
extern const char kLedgerHelp[];

// "hexvane: usage: <why> (see hexvane --help)", and the usage error's code.
int UsageError(const QString &why);

} // namespace cli
