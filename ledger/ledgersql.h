#pragma once

// What the local ledger and the shared server have in common: the columns of
// a row, and writing and reading them. Inside the ledger layer only.

#include "ledger/ledger.h"

#include <QSqlDatabase>
#include <QSqlQuery>

namespace ledgersql {

// The columns of hexvane_attempts after id, in order.
extern const char kColumns[];

// Binds row to an INSERT of kColumns (placeholders in the same order).
void BindRow(QSqlQuery &query, const LedgerRow &row);
// A row from a SELECT of kColumns, the first column at index.
LedgerRow RowFrom(const QSqlQuery &query, int index = 0);

// The statement that appends a row; with skipKnown, a row whose uid is
// there already is left as it is (sent twice after a lost answer).
QString InsertStatement(const QString &table, bool skipKnown);

// WHERE for a query, its values bound by BindQuery.
QString WhereOf(const LedgerQuery &query);
void BindQuery(QSqlQuery &q, const LedgerQuery &query);

// Creates the tables of a server, once, whoever of several stations comes
// first: append-only by trigger.
bool PreparePostgres(QSqlDatabase &db, QString *why, QString *warning);
// Opens a connection of this thread to server under name.
QSqlDatabase OpenPostgres(const LedgerLocation &server, const QString &name, QString *why);

// The error of a query or a database, in words.
QString ErrorOf(const QSqlQuery &query);
QString ErrorOf(const QSqlDatabase &db);

} // namespace ledgersql
