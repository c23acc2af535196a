/*
 * Unit tests of the common helpers: the number formatters, the printf-like Format and its
 * 4095-character cap, the range-checked parsers and input error text, the build date, the start
 * clock, the id/name tables, Exception and NRI_ASSERT. Most checks are table-driven. A slot ending
 * in _data adds named rows, and QtTest then runs the slot of the same name once per row, which
 * fetches the columns and compares. Only initTestCase sets up shared state: it starts two timers
 * around InitializeCommonModule, and timeSinceStartCountsMilliseconds relies on them. The other
 * slots do not depend on each other.
 */
#include "core/common.h"
#include "core/delaymonitor.h"
#include "core/exception.h"
#include "core/idnametable.h"
#include "core/logging.h"
#include "settings/settings.h"

#include <QDate>
#include <QElapsedTimer>
#include <QLocale>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Renders the table as "id:name" pairs separated by blanks, in ascending id order because QMap
// keeps its keys sorted. For example, {0:"A", 1:"B"} gives "0:A 1:B". Comparing these texts makes
// a failure print both tables readably.
QString Render(const QMap<int, QByteArray>& namesById)
{
    QStringList parts;
    for (auto it = namesById.cbegin(); it != namesById.cend(); ++it)
        parts << QStringLiteral("%1:%2").arg(it.key()).arg(QString::fromLatin1(it.value()));
    return parts.join(QLatin1Char(' '));
}

// Same rendering for the name-to-id direction, ordered by the names' bytes, for example "A:0 B:1".
QString Render(const QMap<QByteArray, int>& idsByName)
{
    QStringList parts;
    for (auto it = idsByName.cbegin(); it != idsByName.cend(); ++it)
        parts << QStringLiteral("%1:%2").arg(QString::fromLatin1(it.key())).arg(it.value());
    return parts.join(QLatin1Char(' '));
}

// Swaps keys and values. If a name repeated, the highest id would win because the loop runs in id
// order; the expected tables it is used on have unique names.
QMap<QByteArray, int> Inverse(const QMap<int, QByteArray>& namesById)
{
    QMap<QByteArray, int> idsByName;
    for (auto it = namesById.cbegin(); it != namesById.cend(); ++it)
        idsByName.insert(it.value(), it.key());
    return idsByName;
}

// A text whose every position differs from its neighbours, so a cut at the wrong place shows.
std::string PatternText(int length)
{
    // Repeats the alphabet: position i holds 'a' + i % 26, so a length of 28 gives "abc...zab".
    std::string text;
    text.reserve(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i)
        text.push_back(static_cast<char>('a' + i % 26));
    return text;
}

// __DATE__ pads a one-digit day with a blank ("Jan  5 2024").
QDate ParseBuildDate(const QString& text)
{
    // simplified() collapses the double blank of a one-digit day, so "Jan  5 2024" becomes "Jan 5
    // 2024". The C locale keeps the English month names whatever the user's locale.
    return QLocale::c().toDate(text.simplified(), QStringLiteral("MMM d yyyy"));
}

} // namespace

class Tst_common : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void formatters_data();
    void formatters();
    void formatOrdinary();
    void parseWholeNumber_data();
    void parseWholeNumber();
    void parseDecimalNumber_data();
    void parseDecimalNumber();
    void inputErrorText();
    void formatTruncation_data();
    void formatTruncation();
    void helpersFromManyThreads();
    void compiledAt();
    void timeSinceStartCountsMilliseconds();

    void idNameRule_data();
    void idNameRule();
    void programTables_data();
    void programTables();

    void exceptionFromQString_data();
    void exceptionFromQString();
    void exceptionFromCharText();
    void assertMessage();
    void assertPassesAndEvaluatesOnce();

private:
    // Started just before InitializeCommonModule, so it has run at least as long as the helper's
    // clock.
    QElapsedTimer startedBeforeInitialization;
    // Started just after InitializeCommonModule, so it has run no longer than the helper's clock.
    QElapsedTimer startedAfterInitialization;
};

// The order matters: the helper's clock must start between the two reference timers for the bounds
// in timeSinceStartCountsMilliseconds to hold.
void Tst_common::initTestCase()
{
    startedBeforeInitialization.start();
    InitializeCommonModule();
    startedAfterInitialization.start();
}

void Tst_common::formatters_data()
{
    QTest::addColumn<QString>("formatter");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    // KMG adds k, M or G from 1000, 1e6 and 1e9 on, with six significant digits. The limit is
    // judged on the unrounded value: 999.9999 stays without a suffix and prints as "1000", while
    // 999999.9 becomes 999.9999k, printed "1000k".
    QTest::newRow("KMG 999 stays plain") << "KMG" << 999.0 << "999";
    QTest::newRow("KMG 1000 is the k limit") << "KMG" << 1000.0 << "1k";
    QTest::newRow("KMG 1234") << "KMG" << 1234.0 << "1.234k";
    QTest::newRow("KMG 1500000") << "KMG" << 1500000.0 << "1.5M";
    QTest::newRow("KMG 2.5e9") << "KMG" << 2.5e9 << "2.5G";
    QTest::newRow("KMG 0") << "KMG" << 0.0 << "0";
    QTest::newRow("KMG fraction") << "KMG" << 0.25 << "0.25";
    QTest::newRow("KMG six significant digits") << "KMG" << 123456789.0 << "123.457M";
    // Negative values never get a suffix, however large; -2.5e9 prints in exponent form instead.
    QTest::newRow("KMG negative stays plain") << "KMG" << -5000.0 << "-5000";
    QTest::newRow("KMG large negative stays plain") << "KMG" << -2.5e9 << "-2.5e+09";
    QTest::newRow("KMG 999.9999 rounds without suffix") << "KMG" << 999.9999 << "1000";
    QTest::newRow("KMG 999999.9 rounds, keeps k") << "KMG" << 999999.9 << "1000k";
    QTest::newRow("KMG 1000000 is the M limit") << "KMG" << 1000000.0 << "1M";
    QTest::newRow("KMG 1e9 is the G limit") << "KMG" << 1e9 << "1G";
    // Beyond G there is no larger suffix: 1e15 / 1e9 = 1e6, which six significant digits print as
    // "1e+06", giving "1e+06G".
    QTest::newRow("KMG beyond G uses exponent") << "KMG" << 1e15 << "1e+06G";
    // NaN and +inf end up with the G suffix, whatever the sign bit; -inf stays plain like any
    // other negative value.
    QTest::newRow("KMG NaN") << "KMG" << nan << "nanG";
    QTest::newRow("KMG NaN with sign bit, as 0.0/0.0 gives")
        << "KMG" << std::copysign(nan, -1.0) << "nanG";
    QTest::newRow("KMG small fraction") << "KMG" << 0.0001 << "0.0001";
    // 0.0001 still prints in full, but 0.00001 switches to exponent form, "1e-05".
    QTest::newRow("KMG tiny fraction uses exponent") << "KMG" << 0.00001 << "1e-05";
    QTest::newRow("KMG +inf") << "KMG" << inf << "infG";
    QTest::newRow("KMG -inf stays plain") << "KMG" << -inf << "-inf";

    // KMG1024 uses the same rules with limits of 1024, 1024^2 and 1024^3. 1000 is therefore still
    // plain.
    QTest::newRow("KMG1024 1000 stays plain") << "KMG1024" << 1000.0 << "1000";
    QTest::newRow("KMG1024 1023") << "KMG1024" << 1023.0 << "1023";
    QTest::newRow("KMG1024 1024 is the k limit") << "KMG1024" << 1024.0 << "1k";
    QTest::newRow("KMG1024 1536") << "KMG1024" << 1536.0 << "1.5k";
    QTest::newRow("KMG1024 2^20 is the M limit") << "KMG1024" << 1048576.0 << "1M";
    // 1073741823 / 1048576 = 1023.999999..., which rounds to "1024" at six digits while keeping
    // the M suffix, because the limit is judged before rounding.
    QTest::newRow("KMG1024 just below 2^30 keeps M") << "KMG1024" << 1073741823.0 << "1024M";
    QTest::newRow("KMG1024 2^30 is the G limit") << "KMG1024" << 1073741824.0 << "1G";
    QTest::newRow("KMG1024 negative stays plain") << "KMG1024" << -2048.0 << "-2048";
    QTest::newRow("KMG1024 NaN") << "KMG1024" << nan << "nanG";
    QTest::newRow("KMG1024 +inf") << "KMG1024" << inf << "infG";

    // Bit rates count in powers of 1000, as the units' names say, with three significant digits
    // and the decimals of their step, so a steady rate keeps its text.
    QTest::newRow("Bps 64 kbit/s voice is 64.0 kbps") << "Bps" << 64000.0 << "64.0 kbps";
    QTest::newRow("Bps 63990 rounds to 64.0 kbps") << "Bps" << 63990.0 << "64.0 kbps";
    QTest::newRow("Bps 1000000 is 1.00 Mbps") << "Bps" << 1000000.0 << "1.00 Mbps";
    // 1048576 / 1e6 = 1.048576, shown as "1.05 Mbps": powers of 1000, not 1024.
    QTest::newRow("Bps 1048576") << "Bps" << 1048576.0 << "1.05 Mbps";
    QTest::newRow("Bps 1.5 Mbit/s") << "Bps" << 1500000.0 << "1.50 Mbps";
    QTest::newRow("Bps 0") << "Bps" << 0.0 << "0 bps";
    QTest::newRow("Bps 999 stays plain") << "Bps" << 999.0 << "999 bps";
    QTest::newRow("Bps 1000 is the k limit") << "Bps" << 1000.0 << "1.00 kbps";
    // Unlike KMG, rounding comes before the prefix is chosen: 999.6 would round to 1000 at three
    // digits, so it shows as "1.00 kbps".
    QTest::newRow("Bps 999.6 rounds into k") << "Bps" << 999.6 << "1.00 kbps";
    QTest::newRow("Bps 999700 rounds into M") << "Bps" << 999700.0 << "1.00 Mbps";
    // 9996 / 1000 = 9.996, which rounds to 10.0 at three digits, so the decimals follow the
    // rounded value.
    QTest::newRow("Bps 9996 keeps three digits") << "Bps" << 9996.0 << "10.0 kbps";
    // 99.96k rounds to 100, and three significant digits leave no decimals.
    QTest::newRow("Bps 99960 keeps three digits") << "Bps" << 99960.0 << "100 kbps";
    QTest::newRow("Bps 10 Gbit/s") << "Bps" << 1e10 << "10.0 Gbps";
    // A value below one bit keeps two decimals, "0.50 bps", like any value under 10.
    QTest::newRow("Bps half a bit") << "Bps" << 0.5 << "0.50 bps";
    QTest::newRow("Bps NaN") << "Bps" << nan << "nan bps";
    // Unlike KMG, a negative rate keeps its prefix and its three digits.
    QTest::newRow("Bps negative") << "Bps" << -64000.0 << "-64.0 kbps";

    // Packet rates: the sender tab and the receiver's table show the same text for one stream.
    QTest::newRow("Si 8192 packets/s") << "Si" << 8192.0 << "8.19k";
    // Si uses three significant digits like Bps, without a unit: 50 shows as "50.0" and 8192 as
    // "8.19k".
    QTest::newRow("Si 50 packets/s") << "Si" << 50.0 << "50.0";
    QTest::newRow("Si 41.666 packets/s") << "Si" << 125.0 / 3 << "41.7";
    QTest::newRow("Si 150 packets/s") << "Si" << 150.0 << "150";
    QTest::newRow("Si 0") << "Si" << 0.0 << "0";
    QTest::newRow("Si 1.5 M") << "Si" << 1.5e6 << "1.50M";
    // Infinity gets no prefix here, unlike KMG.
    QTest::newRow("Si +inf") << "Si" << inf << "inf";

    // Volumes: whole bytes below 1000.
    QTest::newRow("Bytes 775") << "Bytes" << 775.0 << "775 B";
    QTest::newRow("Bytes 5") << "Bytes" << 5.0 << "5 B";
    QTest::newRow("Bytes 0") << "Bytes" << 0.0 << "0 B";
    // From 1000 bytes on, three significant digits with a prefix: 1234 gives "1.23 kB".
    QTest::newRow("Bytes 1234") << "Bytes" << 1234.0 << "1.23 kB";
    // 999999 / 1e6 = 0.999999, which rounds to "1.00 MB": rounding picks the prefix here too.
    QTest::newRow("Bytes 999999") << "Bytes" << 999999.0 << "1.00 MB";
    QTest::newRow("Bytes 2.5e9") << "Bytes" << 2.5e9 << "2.50 GB";

    // Milliseconds of jitter: sub-millisecond values stay readable.
    QTest::newRow("Fixed3 0.123") << "Fixed3" << 0.123 << "0.12";
    // Values below 1 keep two decimals, so 0.123 gives "0.12" and 0.004 gives "0.00", not three
    // significant digits.
    QTest::newRow("Fixed3 0.004") << "Fixed3" << 0.004 << "0.00";
    QTest::newRow("Fixed3 1.5") << "Fixed3" << 1.5 << "1.50";
    QTest::newRow("Fixed3 12.345") << "Fixed3" << 12.345 << "12.3";
    QTest::newRow("Fixed3 9.999") << "Fixed3" << 9.999 << "10.0";
    QTest::newRow("Fixed3 123.4") << "Fixed3" << 123.4 << "123";
    // No prefix at all: from 1000 on, the value is rounded to a whole number, 4567.8 giving
    // "4568".
    QTest::newRow("Fixed3 4567.8 has no prefix") << "Fixed3" << 4567.8 << "4568";
    QTest::newRow("Fixed3 0") << "Fixed3" << 0.0 << "0";
    QTest::newRow("Fixed3 NaN") << "Fixed3" << nan << "nan";

    // A zero with its sign bit set (0.0 * -1, -1e-200 * 1e-200) is still the number 0.
    QTest::newRow("KMG negative zero") << "KMG" << -0.0 << "0";
    QTest::newRow("KMG1024 negative zero") << "KMG1024" << -0.0 << "0";
    QTest::newRow("Bps negative zero") << "Bps" << -0.0 << "0 bps";
    QTest::newRow("Si negative zero") << "Si" << -0.0 << "0";
    QTest::newRow("G6 negative zero") << "G6" << -0.0 << "0";
    // The product underflows to a zero with its sign bit set.
    QTest::newRow("G6 negative zero from an underflow") << "G6" << -1e-200 * 1e-200 << "0";
    QTest::newRow("G6 zero") << "G6" << 0.0 << "0";
    // A small negative value that is not zero keeps its minus sign in G6.
    QTest::newRow("G6 small negative keeps its sign") << "G6" << -1e-7 << "-1e-07";
    QTest::newRow("G6 negative rounds to six digits") << "G6" << -2.0 / 3.0 << "-0.666667";
}

// Dispatches each row to the formatter named in its first column. A name missing from the chain
// fails that row.
void Tst_common::formatters()
{
    QFETCH(QString, formatter);
    QFETCH(double, value);
    QFETCH(QString, text);

    if (formatter == QLatin1String("KMG"))
        QCOMPARE(FormatKMG(value), text);
    else if (formatter == QLatin1String("KMG1024"))
        QCOMPARE(FormatKMG1024(value), text);
    else if (formatter == QLatin1String("Bps"))
        QCOMPARE(FormatBps(value), text);
    else if (formatter == QLatin1String("G6"))
        QCOMPARE(FormatG6(value), text);
    else if (formatter == QLatin1String("Si"))
        QCOMPARE(FormatSi(value), text);
    else if (formatter == QLatin1String("Bytes"))
        QCOMPARE(FormatBytes(value), text);
    else if (formatter == QLatin1String("Fixed3"))
        QCOMPARE(FormatFixed3(value), text);
    else
        QFAIL("unknown formatter in the table");
}

void Tst_common::formatOrdinary()
{
    // Format takes printf conversions and returns a std::string.
    QCOMPARE(Format("%d %s %.2f %i", 42, "abc", 3.14159, -7), std::string("42 abc 3.14 -7"));
    QCOMPARE(Format("<a V=\"%f\" N=\"%i\"/>", 1.5, 3), std::string("<a V=\"1.500000\" N=\"3\"/>"));
    QCOMPARE(Format("no arguments"), std::string("no arguments"));
    QCOMPARE(Format("%s", ""), std::string());
    QCOMPARE(Format("%u%%", 100u), std::string("100%"));
    // The result is the text up to the first zero byte.
    QCOMPARE(Format("ab%ccd", 0), std::string("ab"));
}

void Tst_common::parseWholeNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<qint64>("value");

    // All rows are parsed against the range 1 to 65535.
    QTest::newRow("plain") << "14014" << true << qint64(14014);
    QTest::newRow("white space around") << " 80\t" << true << qint64(80);
    QTest::newRow("lowest") << "1" << true << qint64(1);
    QTest::newRow("highest") << "65535" << true << qint64(65535);
    QTest::newRow("above") << "65536" << false << qint64(0);
    QTest::newRow("below") << "0" << false << qint64(0);
    QTest::newRow("negative") << "-1" << false << qint64(0);
    QTest::newRow("letters") << "abc" << false << qint64(0);
    QTest::newRow("empty") << "" << false << qint64(0);
    QTest::newRow("decimal") << "80.0" << false << qint64(0);
    QTest::newRow("exponent") << "1e3" << false << qint64(0);
    QTest::newRow("hexadecimal") << "0x50" << false << qint64(0);
    QTest::newRow("digits then letters") << "80abc" << false << qint64(0);
    QTest::newRow("group separator") << "1,000" << false << qint64(0);
    // 18446744073709551696 is 2^64 + 80. Wrapped to 64 bits it would read as 80, which lies within
    // the range, so this row shows the overflow is rejected.
    QTest::newRow("wraps 64 bits") << "18446744073709551696" << false << qint64(0);
}

void Tst_common::parseWholeNumber()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QFETCH(qint64, value);
    // The sentinel -7 shows that a rejected text leaves the output untouched.
    qint64 parsed = -7;
    QCOMPARE(ParseWholeNumber(text, 1, 65535, &parsed), accepted);
    QCOMPARE(parsed, accepted ? value : qint64(-7));
}

void Tst_common::parseDecimalNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<double>("value");

    QTest::newRow("whole") << "64" << true << 64.0;
    QTest::newRow("decimal point") << "1.5" << true << 1.5;
    QTest::newRow("leading point") << ".25" << true << 0.25;
    QTest::newRow("white space around") << " 2.5 " << true << 2.5;
    QTest::newRow("comma is no decimal point") << "1,5" << false << 0.0;
    QTest::newRow("letters") << "fast" << false << 0.0;
    QTest::newRow("unit typed along") << "64k" << false << 0.0;
    QTest::newRow("empty") << "" << false << 0.0;
    // The texts "inf" and "nan" are rejected, even though strtod-style parsing would accept them.
    QTest::newRow("infinity") << "inf" << false << 0.0;
    QTest::newRow("not a number") << "nan" << false << 0.0;
    // 1e400 is beyond the range of a double.
    QTest::newRow("overflow") << "1e400" << false << 0.0;
}

void Tst_common::parseDecimalNumber()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QFETCH(double, value);
    // Same sentinel as for whole numbers: a rejected text must not write the output.
    double parsed = -7;
    QCOMPARE(ParseDecimalNumber(text, &parsed), accepted);
    QCOMPARE(parsed, accepted ? value : -7.0);
}

void Tst_common::inputErrorText()
{
    // The parts are joined as "<prefix>: <quoted value> in <unit> is not <rule>".
    QCOMPARE(InputErrorText(QStringLiteral("invalid targetPacketsPerSecond"), QStringLiteral("abc"),
                            QStringLiteral("packets/second"), QStringLiteral("a whole number from 1 to 10")),
             QStringLiteral("invalid targetPacketsPerSecond: \"abc\" in packets/second is not a whole number from 1 to 10"));
    // A long or multi-line value is cut and kept on one line.
    QCOMPARE(QuotedInput(QStringLiteral("ab\ncd") + QString(50, QLatin1Char('x'))),
             QStringLiteral("\"ab cd") + QString(35, QLatin1Char('x')) + QStringLiteral("...\""));
}

// Lengths on both sides of the 4095-character cap, plus lengths well beyond it.
void Tst_common::formatTruncation_data()
{
    QTest::addColumn<int>("length");

    QTest::newRow("empty") << 0;
    QTest::newRow("one character") << 1;
    QTest::newRow("one below the cap") << 4094;
    QTest::newRow("exactly the cap of 4095") << 4095;
    QTest::newRow("one above the cap") << 4096;
    QTest::newRow("5000 characters") << 5000;
    QTest::newRow("100000 characters") << 100000;
}

void Tst_common::formatTruncation()
{
    QFETCH(int, length);

    // The pattern text makes a cut at the wrong position show up as a mismatch with the input's
    // start.
    const std::string input = PatternText(length);
    const std::string output = Format("%s", input.c_str());
    // The output is the input cut to at most 4095 characters, and it must equal the input's first
    // characters.
    QCOMPARE(output.size(), static_cast<std::size_t>(qMin(length, 4095)));
    QVERIFY(input.compare(0, output.size(), output) == 0);

    // The cut also falls inside a converted number, not just inside a copied string.
    const std::string prefix = PatternText(4090);
    // 4090 characters of prefix leave room for only five digits of the number, "12345".
    QCOMPARE(Format("%s%d", prefix.c_str(), 1234567890), prefix + "12345");
}

// The helpers keep no shared state: threads that format at the same time each get their own
// text. Run under TSan this also proves no hidden buffer is shared.
void Tst_common::helpersFromManyThreads()
{
    // Four threads, 2000 rounds each, all calling the helpers at the same time.
    constexpr int threadCount = 4;
    constexpr int rounds = 2000;
    std::atomic<int> ready{0};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // Each thread counts itself ready and spins until all four are, so the formatting loops
        // overlap.
        threads.emplace_back([t, &ready, &mismatches] {
            ready.fetch_add(1);
            while (ready.load() < threadCount)
                std::this_thread::yield();
            double lastMs = TimeSinceStartMs();
            for (int i = 0; i < rounds; ++i) {
                const std::string text = Format("thread %d round %d %s", t, i, "x");
                if (text != "thread " + std::to_string(t) + " round " + std::to_string(i) + " x")
                    mismatches.fetch_add(1);
                // 1024 * (t + 1) formats as "1k" to "4k", a different text per thread.
                const double value = 1024.0 * (t + 1);
                if (FormatKMG1024(value) != QStringLiteral("%1k").arg(t + 1))
                    mismatches.fetch_add(1);
                const double nowMs = TimeSinceStartMs();
                // Each thread's own readings of the clock must never go backwards.
                if (nowMs < lastMs)
                    mismatches.fetch_add(1);
                lastMs = nowMs;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Failures are counted instead of compared inside the threads, because QtTest's checks belong
    // to the test's own thread.
    QCOMPARE(mismatches.load(), 0);
}

void Tst_common::compiledAt()
{
    const QString text = CompiledAt();
    // The day is a blank and a digit, or two digits, as __DATE__ writes it.
    const QRegularExpression shape(QStringLiteral(
        "^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ( [1-9]|[12][0-9]|3[01]) [0-9]{4}$"));
    QVERIFY2(shape.match(text).hasMatch(), qPrintable(text));
    QVERIFY2(ParseBuildDate(text).isValid(), qPrintable(text));

    // In a fresh build the library and this test are compiled the same day; an incremental
    // build may have compiled the library on an earlier day, never on a later one.
    const QString testBuildDate = QStringLiteral(__DATE__);
    // Equal texts pass at once. Otherwise the library's date must be the earlier one.
    if (text != testBuildDate) {
        QVERIFY2(ParseBuildDate(text) < ParseBuildDate(testBuildDate),
                 qPrintable(text + QLatin1String(" vs ") + testBuildDate));
    }
}

// Ordering, not timing: the helper's clock starts between the two reference timers, so its
// reading lies between theirs once all are read in order. A wrong unit (seconds, nanoseconds)
// falls outside as soon as a few milliseconds have passed.
void Tst_common::timeSinceStartCountsMilliseconds()
{
    const double first = TimeSinceStartMs();
    QVERIFY(first >= 0.0);
    // Waits until 20 ms have passed. After that, a reading in seconds (about 0.02) falls below
    // lowerMs (about 20), and one in nanoseconds (about 2e7) exceeds upperMs.
    QTRY_VERIFY(startedAfterInitialization.nsecsElapsed() > 20 * 1000 * 1000);

    // The three values are read in this order so that each bound is taken on its own side of the
    // reading.
    const double lowerMs = startedAfterInitialization.nsecsElapsed() * 1e-6;
    const double readingMs = TimeSinceStartMs();
    const double upperMs = startedBeforeInitialization.nsecsElapsed() * 1e-6;
    QVERIFY2(lowerMs <= readingMs && readingMs <= upperMs,
             qPrintable(QStringLiteral("%1 <= %2 <= %3").arg(lowerMs).arg(readingMs).arg(upperMs)));
    // The clock has advanced since the first reading.
    QVERIFY(readingMs > first);
}

// Ids count from 0, or from an explicit id given after "=" or as a second word. Each later name
// gets the previous id plus 1, so "A=5, B=2, C" gives C the id 3.
void Tst_common::idNameRule_data()
{
    QTest::addColumn<QByteArray>("listText");
    QTest::addColumn<QString>("namesById");
    QTest::addColumn<QString>("idsByName");

    QTest::newRow("plain list") << QByteArray("A, B, C") << "0:A 1:B 2:C" << "A:0 B:1 C:2";
    QTest::newRow("no blanks") << QByteArray("A,B,C") << "0:A 1:B 2:C" << "A:0 B:1 C:2";
    QTest::newRow("explicit first id") << QByteArray("A=5, B") << "5:A 6:B" << "A:5 B:6";
    QTest::newRow("explicit id in the middle")
        << QByteArray("A, B=10, C") << "0:A 10:B 11:C" << "A:0 B:10 C:11";
    QTest::newRow("explicit id going back")
        << QByteArray("A=5, B=2, C") << "2:B 3:C 5:A" << "A:5 B:2 C:3";
    QTest::newRow("blanks around =") << QByteArray("A = 3, B") << "3:A 4:B" << "A:3 B:4";
    QTest::newRow("id as second word") << QByteArray("A 7, B") << "7:A 8:B" << "A:7 B:8";
    QTest::newRow("third word ignored") << QByteArray("A=3 extra, B") << "3:A 4:B" << "A:3 B:4";
    QTest::newRow("trailing comma adds nothing") << QByteArray("A, B,") << "0:A 1:B" << "A:0 B:1";
    QTest::newRow("single name") << QByteArray("Only") << "0:Only" << "Only:0";
    QTest::newRow("empty text") << QByteArray("") << "" << "";
    // A and B both get id 1. The id-to-name table keeps only the last name, B, while the
    // name-to-id table keeps both.
    QTest::newRow("repeated id keeps the last name")
        << QByteArray("A=1, B=1") << "1:B" << "A:1 B:1";
    // A gets 0 and then 2. The name-to-id table keeps the last id, 2, while the id-to-name table
    // keeps both entries.
    QTest::newRow("repeated name keeps the last id")
        << QByteArray("A, B, A") << "0:A 1:B 2:A" << "A:2 B:1";
    QTest::newRow("leading blanks skipped")
        << QByteArray("   A,    B,\tC") << "0:A 1:B 2:C" << "A:0 B:1 C:2";
    // The largest int is accepted as an id.
    QTest::newRow("largest id") << QByteArray("A=2147483647") << "2147483647:A" << "A:2147483647";
}

void Tst_common::idNameRule()
{
    QFETCH(QByteArray, listText);
    QFETCH(QString, namesById);
    QFETCH(QString, idsByName);

    QMap<int, QByteArray> builtNames;
    QMap<QByteArray, int> builtIds;
    // The combined builder fills both tables through pointers. The two single builders below must
    // give the same tables.
    BuildIdNameTable(listText.constData(), &builtNames, &builtIds);
    QCOMPARE(Render(builtNames), namesById);
    QCOMPARE(Render(builtIds), idsByName);

    QCOMPARE(Render(BuildNamesById(listText.constData())), namesById);
    QCOMPARE(Render(BuildIdsByName(listText.constData())), idsByName);
}

// The three tables the program builds before main, against the ids the code uses for them.
void Tst_common::programTables_data()
{
    QTest::addColumn<QString>("namesById");
    QTest::addColumn<QString>("idsByName");
    QTest::addColumn<QString>("expectedNamesById");
    QTest::addColumn<QString>("expectedIdsByName");

    // The expected table pairs each id constant with its name spelled out. Inverse derives the
    // name-to-id expectation from it.
    const QMap<int, QByteArray> modules = {
        {ModuleUDPTX, "UDPTX"}, {ModuleUDPRX, "UDPRX"},       {ModuleGUI, "GUI"},
        {ModuleVOIPC, "VOIPC"}, {ModuleVOIPS, "VOIPS"},       {ModuleCP, "CP"},
        {ModuleUX, "UX"},       {ModuleManagerC, "ManagerC"}, {ModuleSettings, "Settings"},
    };
    QTest::newRow("Modules") << Render(Modules::namesById) << Render(Modules::idsByName)
                             << Render(modules) << Render(Inverse(modules));

    const QMap<int, QByteArray> settingsNames = {
        {UDPTX_UI_DestinationHost, "UDPTX_UI_DestinationHost"},
        {UDPTX_UI_DestinationPort, "UDPTX_UI_DestinationPort"},
        {UDPRX_MeasurementsIntervalSecs, "UDPRX_MeasurementsIntervalSecs"},
        {UDPRX_JitterHistogramBinSizeMcs, "UDPRX_JitterHistogramBinSizeMcs"},
        {UDPRX_SaveToCsvFiles, "UDPRX_SaveToCsvFiles"},
        {UX_DontAskFeedback, "UX_DontAskFeedback"},
        {TestManager_DisableConnection, "TestManager_DisableConnection"},
        {TestManager_UserId, "TestManager_UserId"},
        {TestManager_Password, "TestManager_Password"},
        {TestManager_UserDefinedAgentId, "TestManager_UserDefinedAgentId"},
    };
    QTest::newRow("SettingsNames") << Render(SettingsNames::namesById)
                                   << Render(SettingsNames::idsByName) << Render(settingsNames)
                                   << Render(Inverse(settingsNames));

    const QMap<int, QByteArray> actions = {
        {DelayMonitorActions::UDPTX_generatingAndSending, "UDPTX_generatingAndSending"},
        {DelayMonitorActions::UDPRX_processing, "UDPRX_processing"},
        {DelayMonitorActions::ManagerC_ping, "ManagerC_ping"},
    };
    QTest::newRow("DelayMonitorActions")
        << Render(DelayMonitorActions::namesById) << Render(DelayMonitorActions::idsByName)
        << Render(actions) << Render(Inverse(actions));
}

void Tst_common::programTables()
{
    QFETCH(QString, namesById);
    QFETCH(QString, idsByName);
    QFETCH(QString, expectedNamesById);
    QFETCH(QString, expectedIdsByName);

    // Both directions are compared as rendered text.
    QCOMPARE(namesById, expectedNamesById);
    QCOMPARE(idsByName, expectedIdsByName);
}

void Tst_common::exceptionFromQString_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("what");

    // The QString is converted to Latin-1 bytes. Each character beyond Latin-1 becomes one "?": a
    // surrogate pair counts as one character, and so does a lone surrogate.
    QTest::newRow("ASCII unchanged") << QStringLiteral("Cannot bind UDP port 5060")
                                     << QByteArray("Cannot bind UDP port 5060");
    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("Latin-1 letters kept as Latin-1 bytes")
        << QString::fromUtf8("Gr\u00fc\u00dfe caf\u00e9 \u00ff") << QByteArray("Gr\xfc\xdf" "e caf\xe9 \xff");
    QTest::newRow("first character past Latin-1") << QString(QChar(0x0100)) << QByteArray("?");
    QTest::newRow("Greek letter") << QString::fromUtf8("\u03a9 = 1") << QByteArray("? = 1");
    QTest::newRow("euro sign") << QString::fromUtf8("5 \u20ac") << QByteArray("5 ?");
    QTest::newRow("CJK, one ? each")
        << QString::fromUtf8("\u7aef\u53e3 5060") << QByteArray("?? 5060");
    QTest::newRow("outside the BMP, one ? per character")
        << QString::fromUtf8("x\U0001F600y\U00010348z") << QByteArray("x?y?z");
    QTest::newRow("lone surrogate") << (QString(QChar(0xD800)) + QLatin1Char('z'))
                                    << QByteArray("?z");
}

void Tst_common::exceptionFromQString()
{
    QFETCH(QString, message);
    QFETCH(QByteArray, what);

    // Catching Exception as std::runtime_error shows that it derives from it. The catch returns,
    // so QFAIL is reached only on the path where it did not.
    try {
        throw Exception(message);
    } catch (const std::runtime_error& e) {
        QCOMPARE(QByteArray(e.what()), what);
        return;
    }
    QFAIL("Exception was not caught as std::runtime_error");
}

void Tst_common::exceptionFromCharText()
{
    // Built from a char text, the bytes, including bytes above 127, reach what() unchanged, with
    // no conversion as on the QString path.
    const char* const text = "Malformed response: \xe9t\xe9";
    const Exception e(text);
    QCOMPARE(QByteArray(e.what()), QByteArray(text));
    // what() through a base reference gives the same text.
    const std::runtime_error& base = e;
    QCOMPARE(QByteArray(base.what()), QByteArray(text));
}

void Tst_common::assertMessage()
{
    const QString name = QStringLiteral("udpRxStreamsConfig");
    try {
        // The false expression throws an Exception whose text holds the expression as written in
        // the source.
        NRI_ASSERT(name == "udpTxStreamsConfig");
    } catch (const Exception& e) {
        QCOMPARE(QByteArray(e.what()),
                 QByteArray("Assertion failed. Following expression is false: "
                            "name == \"udpTxStreamsConfig\""));
        return;
    }
    QFAIL("NRI_ASSERT did not throw on a false expression");
}

void Tst_common::assertPassesAndEvaluatesOnce()
{
    int evaluations = 0;
    // Counts the evaluations, to show that NRI_ASSERT evaluates its expression exactly once,
    // whether the assertion passes or fails.
    auto check = [&evaluations](bool result) {
        ++evaluations;
        return result;
    };

    NRI_ASSERT(check(true));
    QCOMPARE(evaluations, 1);

    bool thrown = false;
    try {
        NRI_ASSERT(check(false));
    } catch (const Exception& e) {
        thrown = true;
        QCOMPARE(QByteArray(e.what()),
                 QByteArray("Assertion failed. Following expression is false: check(false)"));
    }
    QVERIFY(thrown);
    // One evaluation for the passing assertion and one for the failing one.
    QCOMPARE(evaluations, 2);
}

// The checks need no GUI, so a core application runs the test object.
QTEST_GUILESS_MAIN(Tst_common)
#include "tst_common.moc"
