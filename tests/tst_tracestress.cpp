/*
 * Runs three writer threads that leave trace records without pause and two reader threads that
 * list recent records at varied counts and levels, checking every listing with ListingChecker.
 * Each record encodes its writer, sequence and level redundantly across module, line, text and
 * message, so a checker can rebuild what was written and spot a record mixed from two writes.
 * ListOnce picks the count and level of a listing from its round number, and each reader keeps its
 * own ReaderTotals, holding its first fault. The readers are stopped before the writers, and the
 * test then refills the rings from one thread to check that full listings have a line at every
 * step.
 */
#include "core/common.h"
#include "core/logging.h"

#include "testenvironment.h"

#include <QElapsedTimer>
#include <QHash>
#include <QRegularExpression>
#include <QtTest>
#include <atomic>
#include <thread>
#include <vector>

// Writers overwrite both rings at full speed, with and without messages, while listings read the
// very slots being overwritten. Every line of every listing must be a whole record that some
// writer left: a torn record, a torn or freed message, or a record newer than the listing's start
// (which would break each writer's newest-first order) fails the test. Run it under TSan and ASan.

namespace {

// One module name per writer in writerModules; the message pattern's single digit allows at most
// ten.
constexpr int writerCount = 3;
// The main reader runs at least this long, and at least one full cycle of listings.
constexpr int runMs = 2500;

// FNV-1a over the UTF-16 units: a message carries the checksum of its own body.
quint32 Checksum(const QString& body)
{
    // 2166136261 and 16777619 are the 32-bit FNV offset basis and prime.
    quint32 hash = 2166136261u;
    for (const QChar c : body) {
        hash ^= c.unicode();
        hash *= 16777619u;
    }
    return hash;
}

// Body w<writer>#<sequence>: then sequence % 40 copies of the letter sequence % 26 letters after
// a, then | and its checksum as 8 lowercase hex digits; e.g. sequence 43 gives w0#43:rrr for
// writer 0.
QString MessageText(int writer, quint32 sequence)
{
    const QString body = QStringLiteral("w%1#%2:").arg(writer).arg(sequence) +
                         QString(int(sequence % 40), QChar(QLatin1Char('a' + char(sequence % 26))));
    return body + QLatin1Char('|') + QStringLiteral("%1").arg(Checksum(body), 8, 16, QLatin1Char('0'));
}

// The text carries the record's level, so a listing line can be checked against the level it was
// listed at.
const char* const levelTexts[4] = {"L0 ", "L1 ", "L2 ", "L3 "};

// Record lines of the functions that leave records; each is the line of the statement below it.
constexpr int scopedRoutineLine = __LINE__ + 3;
void ScopedRoutine()
{
    // Leaves two records at this line, one on entry marked >> and one on exit marked <<, which is
    // why the writer counts two.
    TRACE_SCOPE(ModuleUDPTX, TraceLevelRoutine);
}

constexpr int scopedNotableLine = __LINE__ + 3;
void ScopedNotable()
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelNotable);
}

constexpr int messageStepLine = __LINE__ + 3;
void MessageStep(int writer, quint32 sequence)
{
    // A message-only record: its text is empty, and the checker requires its message to survive.
    TRACE_MESSAGE(ModuleGUI, TraceLevelWarning, MessageText(writer, sequence));
}

// Records of the writer loop carry 4000 + sequence % 1000 in their line field, their level in
// their text and their writer in their module, so a record torn between two writes shows.
constexpr int writerLoopLine = 4000;
// The checker expects a record whose message names writer i to list under writerModules[i].
const char* const writerModules[writerCount] = {"UDPTX", "UDPRX", "GUI"};

// Counts every record this writer leaves and adds the total once at the end, so the test can check
// the rings were lapped.
void WriterLoop(int writer, const std::atomic<bool>* stop, std::atomic<quint64>* recordsLeft)
{
    quint64 records = 0;
    // stop is read relaxed: it only ends the loop, and the count is published after it by
    // fetch_add.
    for (quint32 sequence = 1; !stop->load(std::memory_order_relaxed); ++sequence) {
        const int level = int(sequence % 4);
        Trace record;
        record.compileDate = __DATE__;
        record.sourceFile = __FILE__;
        record.function = __func__;
        record.line = writerLoopLine + int(sequence % 1000);
        record.module = writer;
        record.text = levelTexts[level];
        record.level = level;
        // Two steps in three carry a message, e.g. sequence 3 has none, so listings mix records
        // with and without one.
        if (sequence % 3 != 0)
            record.message = new QString(MessageText(writer, sequence));
        LeaveTrace(&record);
        ++records;
        // Steps 16, 32, ... add a routine scope, steps 8, 24, ... a notable scope, and steps 5,
        // 13, 21, ... a message step.
        if (sequence % 16 == 0) {
            ScopedRoutine();
            records += 2;
        }
        if (sequence % 16 == 8) {
            ScopedNotable();
            records += 2;
        }
        if (sequence % 8 == 5) {
            MessageStep(writer, sequence);
            ++records;
        }
    }
    recordsLeft->fetch_add(records);
}

// What a record of one function must carry; for the writer loop line is the lowest allowed value,
// since its line varies.
struct Expected
{
    QString function;
    int line;
    int level;  // -1: given by the text
};

// Checks one listing; returns the first fault found, or an empty text.
class ListingChecker
{
public:
    // The line pattern captures age, module, marker, text or message, function, source file and
    // line; the message pattern captures writer, sequence, padding and checksum.
    ListingChecker()
        : linePattern(QStringLiteral("^\\[([^ ]+)s (UDPTX|UDPRX|GUI)\\] (L[0-3] |>>|<<)?(.*) "
                                     "@([A-Za-z]+) @(.+):(\\d+)$")),
          messagePattern(QStringLiteral("^w(\\d)#(\\d+):([a-z]*)\\|([0-9a-f]{8})$"))
    {
        expected.insert(QStringLiteral("WriterLoop"), {QStringLiteral("WriterLoop"), writerLoopLine, -1});
        expected.insert(QStringLiteral("ScopedRoutine"), {QStringLiteral("ScopedRoutine"), scopedRoutineLine, 0});
        expected.insert(QStringLiteral("ScopedNotable"), {QStringLiteral("ScopedNotable"), scopedNotableLine, 1});
        expected.insert(QStringLiteral("MessageStep"), {QStringLiteral("MessageStep"), messageStepLine, 2});
    }

    // An empty listing passes with no lines; otherwise it must end in CR LF, have at most count
    // lines, and every line passes CheckLine with one order state per writer shared across the
    // whole listing.
    QString Check(const QString& listing, int count, int level, int* lineCount) const
    {
        *lineCount = 0;
        if (listing.isEmpty())
            return QString();
        if (!listing.endsWith(QLatin1String("\r\n")))
            return QStringLiteral("listing does not end with CR LF");
        QVector<QStringRef> lines = listing.splitRef(QStringLiteral("\r\n"));
        // Splitting on the final CR LF leaves an empty last element.
        lines.removeLast();
        *lineCount = lines.size();
        if (lines.size() > count)
            return QStringLiteral("%1 lines from %2 steps").arg(lines.size()).arg(count);

        quint64 lastSequence[writerCount];
        // Starting above every order value lets each writer's first record pass.
        for (quint64& sequence : lastSequence)
            sequence = ~quint64(0);
        for (const QStringRef& lineRef : lines) {
            const QString line = lineRef.toString();
            const QString fault = CheckLine(line, level, lastSequence);
            if (!fault.isEmpty())
                return fault + QStringLiteral(" in line: ") + line;
        }
        return QString();
    }

private:
    QString CheckLine(const QString& line, int level, quint64* lastSequence) const
    {
        const QRegularExpressionMatch match = linePattern.match(line);
        if (!match.hasMatch())
            return QStringLiteral("malformed line");
        bool ok = false;
        const double age = match.captured(1).toDouble(&ok);
        if (!ok || age > 0)
            return QStringLiteral("bad age");
        if (match.captured(6) != QLatin1String(__FILE__))
            return QStringLiteral("unknown source file");
        const auto found = expected.constFind(match.captured(5));
        if (found == expected.cend())
            return QStringLiteral("unknown function");
        const int lineNumber = match.captured(7).toInt();
        const bool writerLoop = found->function == QLatin1String("WriterLoop");
        // Writer-loop records may carry any line from 4000 to 4999; the others must carry exactly
        // their function's line.
        if (writerLoop ? lineNumber < writerLoopLine || lineNumber >= writerLoopLine + 1000
                       : lineNumber != found->line)
            return QStringLiteral("wrong line number");

        const QString marker = match.captured(3);
        const QString message = match.captured(4);
        int recordLevel = found->level;
        if (writerLoop) {
            if (!marker.startsWith(QLatin1Char('L')))
                return QStringLiteral("writer record without its level text");
            // The level comes from the digit after L, e.g. L2 gives 2.
            recordLevel = marker.at(1).digitValue();
        } else if (found->function == QLatin1String("MessageStep")) {
            if (!marker.isEmpty())
                return QStringLiteral("text on a message-only record");
        } else if (marker != QLatin1String(">>") && marker != QLatin1String("<<")) {
            return QStringLiteral("scope record without >> or <<");
        } else if (!message.isEmpty()) {
            return QStringLiteral("scope record with a message");
        }
        // A listing must hold nothing below its level; e.g. a routine scope record, level 0, in a
        // level-1 listing fails.
        if (recordLevel < level)
            return QStringLiteral("record below the listing's level");

        // A record without a message is whole unless it is a message step, whose message is all it
        // carries.
        if (message.isEmpty()) {
            if (found->function == QLatin1String("MessageStep"))
                return QStringLiteral("message lost");
            return QString();
        }
        const QRegularExpressionMatch parts = messagePattern.match(message);
        if (!parts.hasMatch())
            return QStringLiteral("malformed message");
        // The checksum covers everything before the last |.
        const QString body = message.left(message.lastIndexOf(QLatin1Char('|')));
        if (parts.captured(4).toUInt(nullptr, 16) != Checksum(body))
            return QStringLiteral("torn message");
        const int writer = parts.captured(1).toInt();
        const quint64 sequence = parts.captured(2).toULongLong();
        if (writer < 0 || writer >= writerCount)
            return QStringLiteral("unknown writer");
        // The whole message must equal what that writer wrote for that sequence, padding included.
        if (MessageText(writer, quint32(sequence)) != message)
            return QStringLiteral("message text differs from what was written");
        if (writerLoop && (recordLevel != int(sequence % 4) || lineNumber != writerLoopLine + int(sequence % 1000) ||
                           match.captured(2) != QLatin1String(writerModules[writer])))
            return QStringLiteral("fields of different records");
        // A writer's records carry increasing sequences, so newest first means decreasing ones.
        // The message step follows the writer's own record of the same sequence.
        const quint64 order = sequence * 2 + (found->function == QLatin1String("MessageStep") ? 1 : 0);
        // E.g. the writer record of sequence 5 has order 10 and its message step 11, so 11 must be
        // listed first; an equal order, a record listed twice, fails too.
        if (order >= lastSequence[writer])
            return QStringLiteral("out of order for its writer");
        lastSequence[writer] = order;
        return QString();
    }

    QRegularExpression linePattern;
    QRegularExpression messagePattern;
    QHash<QString, Expected> expected;
};

// Per-reader counts; firstFault is set only when ListOnce meets a fault, and the reader then
// stops.
struct ReaderTotals
{
    int listings = 0;
    qint64 lines = 0;
    QString firstFault;
};

// Every 20 rounds list each of five counts at each of four levels.
constexpr int roundsPerCycle = 20;

// One listing of a kind chosen by its round number; returns false on a fault.
bool ListOnce(const ListingChecker& checker, int round, ReaderTotals* totals)
{
    // A count outside 0..TraceListingMaxCount, such as -1, is checked against TraceListingMaxCount
    // steps below.
    static const int counts[] = {TraceListingMaxCount, 20000, -1, 700, 1};
    const int count = counts[round % 5];
    // 5 and 4 are coprime, so 20 rounds cover every count at every level; e.g. round 6 lists 20000
    // at level 2.
    const int level = round % 4;
    const QString listing = GetRecentTrace(count, TraceLevel(level));
    int lines = 0;
    const int steps = count < 0 || count > TraceListingMaxCount ? TraceListingMaxCount : count;
    const QString fault = checker.Check(listing, steps, level, &lines);
    ++totals->listings;
    totals->lines += lines;
    if (!fault.isEmpty()) {
        totals->firstFault = QStringLiteral("listing(%1, %2): %3").arg(count).arg(level).arg(fault);
        return false;
    }
    return true;
}

}  // namespace

class Tst_tracestress : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase();
    void listingsWhileWritersOverwrite();
};

void Tst_tracestress::initTestCase()
{
    environment.Start();
}

void Tst_tracestress::listingsWhileWritersOverwrite()
{
    std::atomic<bool> stop{false};
    std::atomic<quint64> recordsLeft{0};
    std::vector<std::thread> writers;
    // Writers start before any reader, so listings meet rings already being overwritten.
    for (int writer = 0; writer < writerCount; ++writer)
        writers.emplace_back(WriterLoop, writer, &stop, &recordsLeft);

    // A second reader: listings are serialised among themselves, never against writers.
    ReaderTotals otherTotals;
    std::atomic<bool> otherReaderStop{false};
    // Starting at round 3 offsets this reader's counts and levels from the main reader's.
    std::thread otherReader([&] {
        const ListingChecker checker;
        for (int round = 3; !otherReaderStop.load(); ++round) {
            if (!ListOnce(checker, round, &otherTotals))
                break;
        }
    });

    const ListingChecker checker;
    ReaderTotals totals;
    QElapsedTimer running;
    running.start();
    // Runs for runMs and at least one full cycle, stopping early at the first fault.
    for (int round = 0; running.elapsed() < runMs || totals.listings < roundsPerCycle; ++round) {
        if (!ListOnce(checker, round, &totals))
            break;
    }

    // Readers stop before writers, so every listing ran while the rings were still being
    // overwritten.
    otherReaderStop = true;
    otherReader.join();
    stop = true;
    for (std::thread& writer : writers)
        writer.join();

    qInfo("%llu records left, %d + %d listings, %lld + %lld lines checked",
          static_cast<unsigned long long>(recordsLeft.load()), totals.listings,
          otherTotals.listings, static_cast<long long>(totals.lines),
          static_cast<long long>(otherTotals.lines));
    QVERIFY2(totals.firstFault.isEmpty(), qPrintable(totals.firstFault));
    QVERIFY2(otherTotals.firstFault.isEmpty(), qPrintable(otherTotals.firstFault));
    // More records than a ring holds shows the writers wrapped around during the run.
    QVERIFY2(recordsLeft.load() > quint64(TraceRingSize), "the writers did not lap the rings");
    QVERIFY(totals.lines > 0);

    // Once one writer alone has refilled both rings, a listing shows a record at every step.
    for (int i = 0; i < TraceRingSize; ++i) {
        Trace record;
        record.sourceFile = __FILE__;
        record.function = "WriterLoop";
        record.line = writerLoopLine;
        record.text = levelTexts[1];
        record.level = TraceLevelNotable;
        LeaveTrace(&record);
    }
    int lines = 0;
    QCOMPARE(checker.Check(GetRecentTrace(TraceListingMaxCount, TraceLevelRoutine),
                           TraceListingMaxCount, 0, &lines),
             QString());
    // A full listing must now show exactly TraceListingMaxCount lines, at level 0 and again at
    // level 1.
    QCOMPARE(lines, TraceListingMaxCount);
    QCOMPARE(checker.Check(GetRecentTrace(TraceListingMaxCount, TraceLevelNotable),
                           TraceListingMaxCount, 1, &lines),
             QString());
    QCOMPARE(lines, TraceListingMaxCount);
}

// QTEST_GUILESS_MAIN runs the test under a QCoreApplication, with no widgets.
QTEST_GUILESS_MAIN(Tst_tracestress)
#include "tst_tracestress.moc"
