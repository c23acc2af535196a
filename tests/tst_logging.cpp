/*
 * Tests the trace log, which keeps records in two rings of TraceRingSize slots: the first takes
 * every record, the second only those above the routine level. GetRecentTrace walks one ring
 * newest first over at most 15384 slots and skips never-written slots and lower levels. It prints
 * each record as "[<age>s Module] text message @function @file:line" ending in CR LF. A record's
 * message is a heap QString that its slot owns until the slot is overwritten, and UX-module
 * records are also forwarded to the tracker sink. The rings live for the whole run, so tests use
 * unique markers or fill a ring completely, and initTestCase takes its listings before other tests
 * can fill them.
 */
#include "core/common.h"
#include "core/logging.h"

#include "testenvironment.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>
#include <climits>
#include <deque>
#include <stdexcept>

namespace {

// The rings keep the text pointers of a record for as long as the record lives in them, so every
// text a test hands over must outlive the test: interned texts are never freed.
const char* Intern(const QByteArray& text)
{
    // A deque keeps earlier elements in place when it grows, so every pointer handed out stays
    // valid for the rest of the run.
    static std::deque<QByteArray> texts;
    // A null array gives a null text, which lets a row leave a record with no text; QByteArray("")
    // is not null and yields an empty string instead.
    if (text.isNull())
        return nullptr;
    texts.push_back(text);
    return texts.back().constData();
}

// A text no other record carries.
const char* UniqueMarker(const char* what)
{
    // The counter runs across the whole run, so no two markers are ever the same, even in repeated
    // data rows.
    static int markerCount = 0;
    return Intern(QByteArray("marker-") + what + '-' + QByteArray::number(++markerCount));
}

const char* const testFile = "/tests/tst_logging.cpp";
const char* const testFunction = "testFunction";

// A non-null message must come from new, because the ring takes it over and deletes it when the
// slot is overwritten.
void Leave(int module, int level, const char* text, QString* message = nullptr, int line = 1,
           const char* function = testFunction, const char* sourceFile = testFile)
{
    Trace record;
    record.compileDate = __DATE__;
    record.sourceFile = sourceFile;
    record.function = function;
    record.line = line;
    record.module = module;
    record.text = text;
    record.message = message;
    record.level = level;
    LeaveTrace(&record);
}

// A message whose text lives on the heap, so that QString::isDetached() tells whether a ring
// still holds a copy (literal texts are static and never count as shared).
QString HeapMessage(const char* what)
{
    // The marker is copied into heap string data, and any copy a ring keeps shares that data, so
    // isDetached() is false only while the ring still holds its copy.
    return QString::fromLatin1(UniqueMarker(what));
}

// Fills a ring with records carrying their index in the line field; the level of record i
// is levelOf(i).
template <typename LevelOf>
void FillWithNumberedRecords(int records, LevelOf levelOf)
{
    // All fill records share one static text; only the line field, which carries the index, tells
    // them apart.
    static const char* const fillText = "numbered";
    for (int i = 0; i < records; ++i)
        Leave(ModuleUDPTX, levelOf(i), fillText, nullptr, i);
}

// An empty listing gives no lines and no error; a listing that does not end in CR LF sets the
// error. The trailing CR LF leaves an empty last element after the split, which is removed.
QStringList Lines(const QString& listing, QString* error)
{
    if (listing.isEmpty())
        return QStringList();
    if (!listing.endsWith(QLatin1String("\r\n"))) {
        *error = QStringLiteral("listing does not end with CR LF");
        return QStringList();
    }
    QStringList lines = listing.split(QStringLiteral("\r\n"));
    lines.removeLast();
    return lines;
}

// The part of a line after the age, "s " included.
QString AfterAge(const QString& line)
{
    // The age ends in "s ", as in "[-0.031s GUI] x", which yields "GUI] x"; a line with no such
    // separator yields a null string.
    const int end = line.indexOf(QLatin1String("s "));
    return end < 0 ? QString() : line.mid(end + 2);
}

// The line number that ends a line.
int LineNumberOf(const QString& line)
{
    // The last colon is taken, so "@f.cpp:300" gives 300 even when the path itself holds a drive
    // colon.
    return line.mid(line.lastIndexOf(QLatin1Char(':')) + 1).toInt();
}

// Filled by RecordingSink, and emptied by cleanup after each test.
QList<QByteArray> receivedByTracker;

void RecordingSink(const char* text)
{
    receivedByTracker.append(QByteArray(text));
}

// scopeLine is set to the line of TRACE_SCOPE, because the scope's records carry that line.
// listingInside captures the newest record while the scope is open, which is its entry record; the
// test expects the exit record after both a return and a throw.
int ScopedWork(bool fail, int* scopeLine, QString* listingInside)
{
    *scopeLine = __LINE__ + 1;
    TRACE_SCOPE(ModuleGUI, TraceLevelNotable);
    *listingInside = GetRecentTrace(1, TraceLevelRoutine);
    if (fail)
        throw std::runtime_error("scoped work failed");
    return 1;
}

}  // namespace

class Tst_logging : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase();
    void cleanup();

    void neverWrittenSlotsAreSkipped();
    void overwritingDeletesTheSlotsMessage_data();
    void overwritingDeletesTheSlotsMessage();
    void levelZeroRecordsStayOutOfSecondRing();
    void recordsEnterRingsByLevel_data();
    void recordsEnterRingsByLevel();
    void uxRecordsReachTheTracker_data();
    void uxRecordsReachTheTracker();
    void nullTrackerSinkReceivesNothing();
    void listingLineFormat_data();
    void listingLineFormat();
    void sourcePathTrimming_data();
    void sourcePathTrimming();
    void countIsCapped_data();
    void countIsCapped();
    void levelFilterSkipsLowerLevels_data();
    void levelFilterSkipsLowerLevels();
    void scopeTraceLeavesEntryAndExit_data();
    void scopeTraceLeavesEntryAndExit();
    void ageIsNegativeSecondsInGeneralFormat();

private:
    // Listings taken while the rings were still far from full.
    int freshRecordsBefore = 0;
    QString freshListingAll;
    QString freshListingNotable;
    QString freshListingNotableBefore;
};

void Tst_logging::initTestCase()
{
    environment.Start();

    // Taken here, while most slots of both rings were never written, so that the check does not
    // depend on the order of the test functions.
    QString error;
    // 20000 is above the 15384-slot walk cap, so these listings cover the whole walk.
    const QString before = GetRecentTrace(20000, TraceLevelRoutine);
    freshRecordsBefore = Lines(before, &error).size();
    freshListingNotableBefore = GetRecentTrace(20000, TraceLevelNotable);
    Leave(ModuleGUI, TraceLevelRoutine, "fresh routine");
    Leave(ModuleGUI, TraceLevelNotable, "fresh notable");
    Leave(ModuleGUI, TraceLevelError, "fresh error");
    freshListingAll = GetRecentTrace(20000, TraceLevelRoutine);
    freshListingNotable = GetRecentTrace(20000, TraceLevelNotable);
}

void Tst_logging::cleanup()
{
    // Clears the sink, so no later test records into receivedByTracker by accident.
    SetUxTrackerSink(nullptr);
    receivedByTracker.clear();
}

void Tst_logging::neverWrittenSlotsAreSkipped()
{
    // Fewer than 1000 records at start-up means most of the walk passed over never-written slots.
    QVERIFY2(freshRecordsBefore < 1000, "the rings were already full at start-up");
    QString error;
    const QStringList all = Lines(freshListingAll, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The walk covers 15384 slots; only the records really left may appear.
    QCOMPARE(all.size(), freshRecordsBefore + 3);
    QCOMPARE(AfterAge(all.at(0)), QStringLiteral("GUI] fresh error @testFunction @/tests/tst_logging.cpp:1"));
    QCOMPARE(AfterAge(all.at(1)), QStringLiteral("GUI] fresh notable @testFunction @/tests/tst_logging.cpp:1"));
    QCOMPARE(AfterAge(all.at(2)), QStringLiteral("GUI] fresh routine @testFunction @/tests/tst_logging.cpp:1"));

    const QStringList notable = Lines(freshListingNotable, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The second ring gains only the notable and error records: +2, with the routine record
    // absent.
    QCOMPARE(notable.size(), Lines(freshListingNotableBefore, &error).size() + 2);
    QVERIFY(notable.at(0).endsWith(QLatin1String("] fresh error @testFunction @/tests/tst_logging.cpp:1")));
    QVERIFY(notable.at(1).endsWith(QLatin1String("] fresh notable @testFunction @/tests/tst_logging.cpp:1")));
}

void Tst_logging::overwritingDeletesTheSlotsMessage_data()
{
    QTest::addColumn<int>("level");
    QTest::newRow("routine, first ring only") << int(TraceLevelRoutine);
    QTest::newRow("notable, both rings") << int(TraceLevelNotable);
    QTest::newRow("error, both rings") << int(TraceLevelError);
}

void Tst_logging::overwritingDeletesTheSlotsMessage()
{
    QFETCH(int, level);
    const QString message = HeapMessage("owned");
    // The record has no text, only the owned message.
    Leave(ModuleUDPRX, level, nullptr, new QString(message));
    QVERIFY2(!message.isDetached(), "the ring keeps the message it was handed");

    // 16383 more records of the same level leave the record in place in every ring it entered...
    FillWithNumberedRecords(TraceRingSize - 1, [level](int) { return level; });
    // The ring is full now, with the message still in its oldest slot.
    QVERIFY2(!message.isDetached(), "deleted before its slot was overwritten");

    // ...and the 16385th record overwrites its slot and deletes the message at that moment.
    Leave(ModuleUDPRX, level, "overwriter");
    // For notable and error, the fill went into both rings, so both copies are overwritten at the
    // same record.
    QVERIFY2(message.isDetached(), "the overwritten slot still holds its message");
}

void Tst_logging::levelZeroRecordsStayOutOfSecondRing()
{
    const QString message = HeapMessage("notable");
    // A notable record enters both rings, so two slots share the message.
    Leave(ModuleUDPRX, TraceLevelNotable, nullptr, new QString(message));

    // A whole first ring of routine records: only the second ring's copy survives.
    FillWithNumberedRecords(TraceRingSize, [](int) { return TraceLevelRoutine; });
    QVERIFY2(!message.isDetached(), "routine records reached the second ring");
    // The routine listing no longer shows the message, while the notable listing still does.
    QVERIFY(GetRecentTrace(TraceListingMaxCount, TraceLevelRoutine).indexOf(message) < 0);
    QVERIFY(GetRecentTrace(TraceListingMaxCount, TraceLevelNotable).contains(message));

    // A full ring of notable records overwrites the second ring's slot too, after which nothing
    // shares the string.
    FillWithNumberedRecords(TraceRingSize, [](int) { return TraceLevelNotable; });
    QVERIFY2(message.isDetached(), "the second ring's copy outlived its slot");
}

void Tst_logging::recordsEnterRingsByLevel_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("inSecondRing");
    QTest::newRow("routine") << int(TraceLevelRoutine) << false;
    QTest::newRow("notable") << int(TraceLevelNotable) << true;
    QTest::newRow("warning") << int(TraceLevelWarning) << true;
    QTest::newRow("error") << int(TraceLevelError) << true;
}

void Tst_logging::recordsEnterRingsByLevel()
{
    QFETCH(int, level);
    QFETCH(bool, inSecondRing);
    const char* marker = UniqueMarker("level");
    Leave(ModuleCP, level, marker);

    // Every level reaches the first ring, so a routine-level listing of one slot always shows the
    // newest record.
    QVERIFY(GetRecentTrace(1, TraceLevelRoutine).contains(QLatin1String(marker)));
    QCOMPARE(GetRecentTrace(TraceListingMaxCount, TraceLevelNotable).contains(QLatin1String(marker)),
             inSecondRing);
}

void Tst_logging::uxRecordsReachTheTracker_data()
{
    QTest::addColumn<int>("module");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QList<QByteArray>>("expected");

    const QString message = QStringLiteral("feedback sent: na\u00efve");
    QTest::newRow("text") << int(ModuleUX) << QByteArray("starting") << QString()
                          << QList<QByteArray>{"starting"};
    // With no text, the message is sent as local 8-bit bytes; with a text, only the text is sent;
    // with neither, nothing is; records of other modules are never sent.
    QTest::newRow("message in local 8-bit encoding")
        << int(ModuleUX) << QByteArray() << message << QList<QByteArray>{message.toLocal8Bit()};
    QTest::newRow("text wins over message") << int(ModuleUX) << QByteArray("window closed")
                                            << message << QList<QByteArray>{"window closed"};
    QTest::newRow("neither text nor message") << int(ModuleUX) << QByteArray() << QString()
                                              << QList<QByteArray>();
    QTest::newRow("other module") << int(ModuleManagerC) << QByteArray("login") << message
                                  << QList<QByteArray>();
}

void Tst_logging::uxRecordsReachTheTracker()
{
    QFETCH(int, module);
    QFETCH(QByteArray, text);
    QFETCH(QString, message);
    QFETCH(QList<QByteArray>, expected);

    SetUxTrackerSink(RecordingSink);
    const char* marker = UniqueMarker("ux");
    // The marker travels in the line field's neighbour: the function name.
    Leave(module, TraceLevelRoutine, Intern(text), message.isNull() ? nullptr : new QString(message),
          7, marker);

    // At most one call reaches the sink per record, and it carries text or message, never both.
    QCOMPARE(receivedByTracker, expected);
    // Whatever was sent, the record is stored.
    QVERIFY(GetRecentTrace(1, TraceLevelRoutine).contains(QLatin1String(marker)));
}

void Tst_logging::nullTrackerSinkReceivesNothing()
{
    SetUxTrackerSink(RecordingSink);
    // Setting null replaces the sink registered just before it.
    SetUxTrackerSink(nullptr);
    const char* marker = UniqueMarker("unsent");
    Leave(ModuleUX, TraceLevelRoutine, marker);
    Leave(ModuleUX, TraceLevelNotable, nullptr, new QString(QString::fromLatin1(marker)));
    QVERIFY(receivedByTracker.isEmpty());
    // Both records are still stored; sending is all that stops.
    QVERIFY(GetRecentTrace(2, TraceLevelRoutine).count(QLatin1String(marker)) == 2);
}

void Tst_logging::listingLineFormat_data()
{
    QTest::addColumn<int>("module");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QByteArray>("sourceFile");
    QTest::addColumn<int>("line");
    // The rows show the line layout: the module's name in brackets, empty for an unknown or
    // negative module; text and message joined with no separator; two spaces when both are absent;
    // an empty name after "@" when function or file is null; and a multi-line message kept
    // verbatim.
    QTest::addColumn<QString>("expected");  // the line after "[<age>s "

    QTest::newRow("text") << int(ModuleUX) << QByteArray("starting") << QString()
                          << QByteArray("main") << QByteArray("/src/core/main.cpp") << 21
                          << QStringLiteral("UX] starting @main @/src/core/main.cpp:21");
    QTest::newRow("message") << int(ModuleUDPRX) << QByteArray() << QStringLiteral("port 5000 bound")
                             << QByteArray("Bind") << QByteArray("receiver/udpreceiver.cpp") << 7
                             << QStringLiteral("UDPRX] port 5000 bound @Bind @receiver/udpreceiver.cpp:7");
    QTest::newRow("text then message")
        << int(ModuleManagerC) << QByteArray("sent: ") << QStringLiteral("<ping/>")
        << QByteArray("Tick") << QByteArray("m.cpp") << 300
        << QStringLiteral("ManagerC] sent: <ping/> @Tick @m.cpp:300");
    QTest::newRow("neither text nor message")
        << int(ModuleSettings) << QByteArray() << QString() << QByteArray("Load")
        << QByteArray("s.cpp") << 0 << QStringLiteral("Settings]  @Load @s.cpp:0");
    QTest::newRow("module without name") << 42 << QByteArray("x") << QString() << QByteArray("f")
                                         << QByteArray("f.cpp") << 1
                                         << QStringLiteral("] x @f @f.cpp:1");
    QTest::newRow("negative module") << -1 << QByteArray("x") << QString() << QByteArray("f")
                                     << QByteArray("f.cpp") << 1 << QStringLiteral("] x @f @f.cpp:1");
    QTest::newRow("negative line") << int(ModuleUDPTX) << QByteArray("x") << QString()
                                   << QByteArray("f") << QByteArray("f.cpp") << -3
                                   << QStringLiteral("UDPTX] x @f @f.cpp:-3");
    QTest::newRow("record without source file or function")
        << int(ModuleGUI) << QByteArray("x") << QString() << QByteArray() << QByteArray() << 5
        << QStringLiteral("GUI] x @ @:5");
    QTest::newRow("multi-line message") << int(ModuleVOIPC) << QByteArray() << QStringLiteral("a\r\nb")
                                        << QByteArray("Run") << QByteArray("v.cpp") << 2
                                        << QStringLiteral("VOIPC] a\r\nb @Run @v.cpp:2");
}

void Tst_logging::listingLineFormat()
{
    QFETCH(int, module);
    QFETCH(QByteArray, text);
    QFETCH(QString, message);
    QFETCH(QByteArray, function);
    QFETCH(QByteArray, sourceFile);
    QFETCH(int, line);
    QFETCH(QString, expected);

    Leave(module, TraceLevelRoutine, Intern(text), message.isNull() ? nullptr : new QString(message),
          line, Intern(function), Intern(sourceFile));
    const QString listing = GetRecentTrace(1, TraceLevelRoutine);
    // The age is a record's time relative to the listing, so it starts with a minus sign, or is
    // exactly "0s".
    QVERIFY2(listing.startsWith(QLatin1String("[-")) || listing.startsWith(QLatin1String("[0s")),
             qPrintable(listing));
    QVERIFY2(listing.endsWith(QLatin1String("\r\n")), qPrintable(listing));
    // The CR LF that ends the line is dropped before the comparison.
    QCOMPARE(AfterAge(listing.chopped(2)), expected);
}

void Tst_logging::sourcePathTrimming_data()
{
    QTest::addColumn<QByteArray>("sourceFile");
    QTest::addColumn<QString>("shown");

    // A path is trimmed only when it starts with this 28-character backslash prefix, in the same
    // case, and is longer than it; a path equal to the prefix, or one with slashes, a leading
    // drive, another case or a shorter length, is shown whole.
    QTest::newRow("prefix of exactly 28 characters kept whole")
        << QByteArray("..\\NorvastelleRavidadIrerod\\")
        << QStringLiteral("..\\NorvastelleRavidadIrerod\\");
    QTest::newRow("one character past the prefix")
        << QByteArray("..\\NorvastelleRavidadIrerod\\x") << QStringLiteral("x");
    QTest::newRow("longer path trimmed")
        << QByteArray("..\\NorvastelleRavidadIrerod\\core\\main.cpp")
        << QStringLiteral("core\\main.cpp");
    QTest::newRow("slash separators kept whole")
        << QByteArray("../NorvastelleRavidadIrerod/core/main.cpp")
        << QStringLiteral("../NorvastelleRavidadIrerod/core/main.cpp");
    QTest::newRow("absolute slash path kept whole")
        << QByteArray("/work/NorvastelleRavidadIrerod/core/logging.cpp")
        << QStringLiteral("/work/NorvastelleRavidadIrerod/core/logging.cpp");
    QTest::newRow("prefix not at the start")
        << QByteArray("C:\\..\\NorvastelleRavidadIrerod\\a.cpp")
        << QStringLiteral("C:\\..\\NorvastelleRavidadIrerod\\a.cpp");
    QTest::newRow("prefix in other case")
        << QByteArray("..\\norvastelleravidadirerod\\a.cpp")
        << QStringLiteral("..\\norvastelleravidadirerod\\a.cpp");
    QTest::newRow("shorter than the prefix") << QByteArray("..\\Norvastelle")
                                             << QStringLiteral("..\\Norvastelle");
    // A non-null empty path shows nothing between "@" and ":12".
    QTest::newRow("empty path") << QByteArray("") << QString();
}

void Tst_logging::sourcePathTrimming()
{
    QFETCH(QByteArray, sourceFile);
    QFETCH(QString, shown);

    Leave(ModuleGUI, TraceLevelRoutine, "path", nullptr, 12, "Shown", Intern(sourceFile));
    const QString listing = GetRecentTrace(1, TraceLevelRoutine);
    // The whole line after the age, CR LF included, since the listing holds a single record.
    QCOMPARE(AfterAge(listing), QStringLiteral("GUI] path @Shown @") + shown + QStringLiteral(":12\r\n"));
}

void Tst_logging::countIsCapped_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("steps");
    // Zero gives an empty listing; any count above 15384, and any negative one, walks 15384 slots.
    QTest::newRow("zero gives an empty listing") << 0 << 0;
    QTest::newRow("one") << 1 << 1;
    QTest::newRow("largest walk") << 15384 << 15384;
    QTest::newRow("one past the largest walk") << 15385 << 15384;
    QTest::newRow("more than a ring") << 20000 << 15384;
    QTest::newRow("largest int") << INT_MAX << 15384;
    QTest::newRow("minus one") << -1 << 15384;
    QTest::newRow("smallest int") << INT_MIN << 15384;
}

void Tst_logging::countIsCapped()
{
    QFETCH(int, count);
    QFETCH(int, steps);

    // A full ring of numbered routine records means every walked slot has a record, so lines equal
    // steps.
    FillWithNumberedRecords(TraceRingSize, [](int) { return TraceLevelRoutine; });
    const QString listing = GetRecentTrace(count, TraceLevelRoutine);
    if (steps == 0) {
        QVERIFY(listing.isNull() || listing.isEmpty());
        return;
    }
    QString error;
    const QStringList lines = Lines(listing, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(lines.size(), steps);
    // Newest first, one slot back per step.
    for (int i = 0; i < lines.size(); ++i) {
        const int expectedIndex = TraceRingSize - 1 - i;
        QVERIFY2(LineNumberOf(lines.at(i)) == expectedIndex,
                 qPrintable(QStringLiteral("line %1: %2").arg(i).arg(lines.at(i))));
    }
}

void Tst_logging::levelFilterSkipsLowerLevels_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("count");
    QTest::newRow("notable, 300 slots") << int(TraceLevelNotable) << 300;
    QTest::newRow("warning, 300 slots") << int(TraceLevelWarning) << 300;
    QTest::newRow("error, 300 slots") << int(TraceLevelError) << 300;
    QTest::newRow("warning, largest walk") << int(TraceLevelWarning) << 20000;
}

void Tst_logging::levelFilterSkipsLowerLevels()
{
    QFETCH(int, level);
    QFETCH(int, count);

    // Levels cycle through 1, 2 and 3; the check below relies on all three reaching the second
    // ring.
    const auto levelOf = [](int index) { return 1 + index % 3; };
    FillWithNumberedRecords(TraceRingSize, levelOf);

    // Each walked slot counts as a step whether or not its record passes the filter, so a count of
    // 300 lists only those of the 300 newest slots whose level is high enough.
    const int steps = qMin(count, TraceListingMaxCount);
    QList<int> expected;
    // Expected line numbers, newest first: the indexes from 16383 down over the walked slots whose
    // level passes the filter.
    for (int index = TraceRingSize - 1; index >= TraceRingSize - steps; --index) {
        if (levelOf(index) >= level)
            expected.append(index);
    }

    QString error;
    const QStringList lines = Lines(GetRecentTrace(count, TraceLevel(level)), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QList<int> shown;
    for (const QString& line : lines)
        shown.append(LineNumberOf(line));
    QCOMPARE(shown, expected);
}

void Tst_logging::scopeTraceLeavesEntryAndExit_data()
{
    QTest::addColumn<bool>("fail");
    QTest::newRow("normal return") << false;
    QTest::newRow("exception leaves the scope") << true;
}

void Tst_logging::scopeTraceLeavesEntryAndExit()
{
    QFETCH(bool, fail);

    int scopeLine = 0;
    QString listingInside;
    bool thrown = false;
    try {
        ScopedWork(fail, &scopeLine, &listingInside);
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    QCOMPARE(thrown, fail);

    // The scope's records carry ScopedWork as their function, this file's __FILE__ as their source
    // and the TRACE_SCOPE line.
    const QString where = QStringLiteral(" @ScopedWork @%1:%2").arg(QLatin1String(__FILE__)).arg(scopeLine);
    // Inside the scope only the entry record, ">>", had been left.
    QCOMPARE(AfterAge(listingInside), QStringLiteral("GUI] >>") + where + QStringLiteral("\r\n"));

    // Both records are of the scope's level, so they are in both rings, exit first.
    for (TraceLevel level : {TraceLevelRoutine, TraceLevelNotable}) {
        QString error;
        // Two slots, exit and entry, since the scope's level puts both records in each ring.
        const QStringList lines = Lines(GetRecentTrace(2, level), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(AfterAge(lines.at(0)), QStringLiteral("GUI] <<") + where);
        QCOMPARE(AfterAge(lines.at(1)), QStringLiteral("GUI] >>") + where);
    }
}

void Tst_logging::ageIsNegativeSecondsInGeneralFormat()
{
    QElapsedTimer sinceLeft;
    sinceLeft.start();
    const char* marker = UniqueMarker("age");
    Leave(ModuleGUI, TraceLevelRoutine, marker);
    QThread::msleep(30);  // the record has to age
    const QString listing = GetRecentTrace(1, TraceLevelRoutine);
    // Read after the listing was taken, so the record's age cannot exceed this bound.
    const double upperBoundSeconds = sinceLeft.nsecsElapsed() / 1e9;

    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^\\[([^ ]+)s GUI\\] ")).match(listing);
    QVERIFY2(match.hasMatch(), qPrintable(listing));
    QVERIFY2(listing.contains(QLatin1String(marker)), qPrintable(listing));
    const QString ageText = match.captured(1);
    bool ok = false;
    const double age = ageText.toDouble(&ok);
    QVERIFY2(ok, qPrintable(ageText));
    // At least 30 ms old, and no older than the measured span plus one microsecond of slack.
    QVERIFY2(age <= -0.030 && -age <= upperBoundSeconds + 1e-6, qPrintable(ageText));
    // General format with six significant digits, the same as QString::number(age, 'g', 6).
    QCOMPARE(ageText, QString::number(age, 'g', 6));
}

// The logging tests create no widgets, so the GUI-less main is used.
QTEST_GUILESS_MAIN(Tst_logging)
#include "tst_logging.moc"
