// The published JSON schemas (docs/schema): each is itself a valid schema,
// takes the documents Hexvane writes and refuses what it must not write.

#include "schemacheck.h"

#include <QtTest>

// Every row goes to validate.py in a process of its own. An empty problem means the document must
// pass; otherwise the validator's output must contain that text, so a row cannot succeed by being
// refused for some other reason. flashEvents feeds whole events, while receiptRules changes
// members of one valid receipt.
class TstSchemas : public QObject
{
    Q_OBJECT

private slots:
    void flashEvents_data();
    void flashEvents();
    void receiptRules_data();
    void receiptRules();
};

// The expected texts are pieces of the validator's own messages, so a change in its wording fails
// these rows even if the schema is unchanged.
void TstSchemas::flashEvents_data()
{
    QTest::addColumn<QByteArray>("event");
    QTest::addColumn<QString>("problem"); // empty: valid

    // Ends in a comma so that a row's members can follow directly. Rows about the schema member
    // itself spell out the whole document instead.
    const QByteArray s = R"("schema":"hexvane-flash-event/1",)";
    QTest::newRow("start") << "{" + s +
                                  R"("event":"start","file":"fw.hex","port":"COM1",)"
                                  R"("device":"/dev/ttyUSB0","speed":115200,"lines":257,)"
                                  R"("bytes":11305})"
                           << QString();
    // Covers the optional link and receipt members, and a port given by its device path instead of
    // a COM name.
    QTest::newRow("start, link and receipt")
        << "{" + s +
               R"("event":"start","file":"fw.hex","port":"/dev/pts/3","device":"/dev/pts/3",)"
               R"("speed":600,"lines":1,"bytes":12,"link":"unpaced","receipt":"r.json"})"
        << QString();
    // The figures agree with the start row: 4183 of 11305 bytes is 37 percent.
    QTest::newRow("progress") << "{" + s +
                                     R"("event":"progress","port":"COM1","percent":37,)"
                                     R"("line":95,"bytes_sent":4183})"
                              << QString();
    // A completed run has exit code 0 and needs no error member; the refused rows below break one
    // of these rules at a time.
    QTest::newRow("end, completed")
        << "{" + s +
               R"("event":"end","port":"COM1","device":"/dev/ttyUSB0","outcome":"completed",)"
               R"("line":257,"bytes_sent":11305,"seconds":2.3,"exit_code":0,)"
               R"("duplicate_acks":0,"receipt":"r.json"})"
        << QString();
    // The j delimiter is needed because the error text ends in a parenthesis and a quote, which
    // would close a plain raw string early.
    QTest::newRow("end, port lost")
        << "{" + s +
               R"("event":"end","port":"COM1","outcome":"port-lost","line":40,)"
               R"("bytes_sent":1760,"seconds":0.4,"exit_code":4,"duplicate_acks":0,)"
               R"j("error":"the port went away at line 40 (1760 of 11305 bytes sent)"})j"
        << QString();
    // Nothing was opened or sent, so device is left out and the counts are zero, but the port is
    // still named.
    QTest::newRow("end, file problems before the port")
        << "{" + s +
               R"("event":"end","port":"COM1","outcome":"file-problems","line":0,)"
               R"("bytes_sent":0,"seconds":0,"exit_code":5,"duplicate_acks":0,)"
               R"("error":"2 problems; nothing was sent"})"
        << QString();
    // Pairs with the next row: a usage error may leave out the port, a timeout may not.
    QTest::newRow("end, a usage error that names no port")
        << "{" + s +
               R"("event":"end","outcome":"usage-error","line":0,"bytes_sent":0,"seconds":0,)"
               R"j("exit_code":2,"duplicate_acks":0,"error":"no file to flash"})j"
        << QString();
    QTest::newRow("end of a board without its port")
        << "{" + s +
               R"("event":"end","outcome":"timeout","line":4,"bytes_sent":100,"seconds":1,)"
               R"j("exit_code":1,"duplicate_acks":0,"error":"the device stopped answering"})j"
        << "'port' is a required property";
    // A problem in the checked file does not make the event invalid. The last address of a range
    // is inclusive: 0 to 31 covers the 32 data bytes.
    QTest::newRow("check")
        << "{" + s +
               R"("event":"check","file":"fw.hex","lines":3,"lines_to_send":3,"records":3,)"
               R"("data_bytes":32,"ranges":[{"first":0,"last":31}],"end_record":true,)"
               R"("blank_lines":0,"problem_count":1,"problems":[{"line":2,)"
               R"("kind":"bad-checksum","problem":"line 2: bad checksum"}]})"
        << QString();

    QTest::newRow("no schema") << QByteArray(R"({"event":"progress","port":"COM1","percent":1,)"
                                             R"("line":1,"bytes_sent":10})")
                               << "'schema' is a required property";
    // Valid but for the version at the end of the schema name, so a reader of version 1 is never
    // handed version 2 as if it were the same.
    QTest::newRow("another schema")
        << QByteArray(R"({"schema":"hexvane-flash-event/2","event":"progress","port":"COM1",)"
                      R"("percent":1,"line":1,"bytes_sent":10})")
        << "schema: 'hexvane-flash-event/1' was expected";
    // The expected text stops before the list of allowed names, so adding an event does not break
    // this row.
    QTest::newRow("an unknown event") << "{" + s + R"("event":"finish"})"
                                      << "event: 'finish' is not one of";
    QTest::newRow("a failure without its error")
        << "{" + s +
               R"("event":"end","port":"COM1","outcome":"timeout","line":3,)"
               R"("bytes_sent":100,"seconds":2.1,"exit_code":1,"duplicate_acks":0})"
        << "'error' is a required property";
    // Has no error member either, but the row looks only for the complaint about the exit code.
    QTest::newRow("completed with a failing code")
        << "{" + s +
               R"("event":"end","port":"COM1","outcome":"completed","line":3,)"
               R"("bytes_sent":100,"seconds":2.1,"exit_code":1,"duplicate_acks":0})"
        << "exit_code: 0 was expected";
    // 101 is the first whole number past the limit.
    QTest::newRow("more than a whole")
        << "{" + s + R"("event":"progress","port":"COM1","percent":101,"line":1,"bytes_sent":1})"
        << "percent: 101 is greater than the maximum of 100";
    // 600 and 115200 pass in the start rows above, so the schema holds a list of speeds and not
    // just a range.
    QTest::newRow("a speed the window does not offer")
        << "{" + s +
               R"("event":"start","file":"f","port":"COM1","device":"d","speed":1000,)"
               R"("lines":1,"bytes":1})"
        << "speed: 1000 is not one of";
    // Unknown members are refused, so a new member of a progress event has to be added to the
    // schema as well.
    QTest::newRow("a member nobody knows")
        << "{" + s +
               R"("event":"progress","port":"COM1","percent":1,"line":1,"bytes_sent":1,)"
               R"("eta":3})"
        << "Additional properties are not allowed ('eta' was unexpected)";
}

void TstSchemas::flashEvents()
{
    QFETCH(QByteArray, event);
    QFETCH(QString, problem);
    // The newline and the true argument pass the event as one line of a stream, not as a single
    // document.
    const QString found =
        schemacheck::Problems(QStringLiteral("flash-event.schema.json"), event + '\n', true);
    // If Python cannot be run, Problems returns a text too, so rows that expect a valid event fail
    // instead of passing unnoticed.
    if (problem.isEmpty())
        QVERIFY2(found.isEmpty(), qPrintable(found));
    else
        QVERIFY2(found.contains(problem), qPrintable(found));
}

void TstSchemas::receiptRules_data()
{
    // Members are written without the outer braces, as they are spliced into the receipt.
    QTest::addColumn<QByteArray>("edit"); // JSON members that replace the valid receipt's
    QTest::addColumn<QString>("problem"); // empty: valid

    // The unedited receipt has to pass, or the refusals below would prove nothing about their
    // edits.
    QTest::newRow("as the builder writes it") << QByteArray() << QString();
    // The pattern catches both Verified and verified: a receipt may say that lines were delivered,
    // not that the device's contents were checked.
    QTest::newRow("a statement that says verified")
        << QByteArray(R"("statement":"Verified: the device holds the file.")")
        << "should not be valid under {'pattern': '[Vv]erif'}";
    // The outcome stays delivered from the base receipt, so only the exit code contradicts it.
    QTest::newRow("delivered with a failing code")
        << QByteArray(R"("exit_code":1)") << "0 was expected";
    // Outcome and exit code change together, which leaves the absent cause as the point of the
    // row.
    QTest::newRow("a failure without its cause")
        << QByteArray(R"("outcome":"timeout","exit_code":1)") << "'cause' is a required property";
    QTest::newRow("an outcome nobody knows")
        << QByteArray(R"("outcome":"verified")") << "'verified' is not one of";
    QTest::newRow("a hash that is no SHA-256")
        << QByteArray(R"("content_sha256":"abc")") << "does not match";
}

void TstSchemas::receiptRules()
{
    QFETCH(QByteArray, edit);
    QFETCH(QString, problem);
    // 64 hex digits have the form of a SHA-256, which is what the row with "abc" lacks.
    const QByteArray sha(64, 'a');
    // The one line has no acknowledgement time, so the median and slowest members of the summary
    // are null as well.
    QByteArray receipt =
        R"({"schema":"hexvane-receipt/1","tool":{"name":"hexvane","version":"0.1.0"},)"
        R"("file":{"path":"/srv/fw.hex","size":12,"sha256":")" +
        sha + R"("},"sent":{"bytes":16,"sha256":")" + sha +
        R"("},"port":{"name":"COM1","device":"/dev/ttyUSB0","usb_id":"0403:6001"},)"
        R"("line_settings":{"baud":115200,"data_bits":8,"parity":"none","stop_bits":"1",)"
        R"("link":"paced"},"started_utc":"2031-05-04T10:20:30.123Z",)"
        R"("ended_utc":"2031-05-04T10:20:30.200Z","outcome":"delivered","exit_code":0,)"
        R"("statement":"Delivered: every line was sent once.",)"
        R"("lines":[{"line":1,"offset":0,"ack_us":null}],"strays":[],)"
        R"("summary":{"lines_sent":1,"lines_acknowledged":0,"median_ack_us":null,)"
        R"("slowest_ack_us":null,"slowest_line":null,"slow_lines":0,"slow_factor":5,)"
        R"("duplicate_acks":0,"stray_bytes":0,"flow_control_bytes":0,"strays_listed":0,)"
        R"("duplicates_told_apart":true},"content_sha256":")" +
        sha + R"("})";
    // Inserting before the last byte keeps the closing brace at the end: with the edit
    // "exit_code":1 the receipt ends in ,"exit_code":1}.
    if (!edit.isEmpty()) // a later member of the same name wins, as in every JSON reader here
        receipt.insert(receipt.size() - 1, "," + edit);
    // Without the lines argument the whole input is read as one document.
    const QString found = schemacheck::Problems(QStringLiteral("receipt.schema.json"), receipt);
    if (problem.isEmpty())
        QVERIFY2(found.isEmpty(), qPrintable(found));
    else
        QVERIFY2(found.contains(problem), qPrintable(found));
}

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TstSchemas)
#include "tst_schemas.moc"
