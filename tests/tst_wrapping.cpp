/*
 * Checks the wrapping arithmetic helpers at the edges of each width. Rows of edges_data give a
 * width, a signedness, two operands and the wanted sum and difference as 64-bit bit patterns.
 * edges turns each row's width and signedness into one CheckWidth instantiation, which casts the
 * operands to that type and compares every helper against the row. The last two slots check how a
 * second operand of another type is widened and how WrappedTo keeps only the low bits of a 64-bit
 * value.
 */
#include "core/wrapping.h"

#include <QtTest>

#include <cstdint>
#include <limits>

// The wrapping helpers at the edges of each width: across the top of the range, across the
// middle (where a signed counter turns negative) and at zero.
class Tst_Wrapping : public QObject
{
    Q_OBJECT

    // Every helper at one width, against the arithmetic done in 64-bit unsigned and cut to the
    // width by hand.
    template <typename T>
    static void CheckWidth(qint64 a, qint64 b, quint64 wantedSum, quint64 wantedDifference)
    {
        using Unsigned = std::make_unsigned_t<T>;
        // Every row's operands lie in the range of its type, so these casts keep their values.
        const T x = static_cast<T>(a);
        const T y = static_cast<T>(b);
        // Comparing as Unsigned lets one bit pattern stand for signed results too: in "i16 max + 1
        // is min" the sum is INT16_MIN, which is 0x8000 as uint16_t, the row's wanted sum.
        QCOMPARE(static_cast<Unsigned>(WrappingAdd(x, y)), static_cast<Unsigned>(wantedSum));
        QCOMPARE(static_cast<Unsigned>(WrappingSub(x, y)), static_cast<Unsigned>(wantedDifference));
        // WrappingDistance already returns Unsigned, the forward distance from y to x: in "u16
        // distance across the wrap", 2 - 0xFFFE is 4 modulo 2^16.
        QCOMPARE(WrappingDistance(x, y), static_cast<Unsigned>(wantedDifference));
        // Sum and difference undo each other.
        QCOMPARE(WrappingSub(WrappingAdd(x, y), y), x);
        // Holds for every pair, even when the first step wraps, since both steps work modulo
        // 2^bits.
        QCOMPARE(WrappingAdd(WrappingSub(x, y), y), x);
    }

private slots:
    void edges_data()
    {
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("isSigned");
        QTest::addColumn<qint64>("a");
        QTest::addColumn<qint64>("b");
        QTest::addColumn<quint64>("sum");        // modulo 2^bits
        QTest::addColumn<quint64>("difference"); // a - b modulo 2^bits

        QTest::newRow("u16 top + 1 wraps to 0") << 16 << false << qint64(0xFFFF) << qint64(1) << quint64(0) << quint64(0xFFFE);
        QTest::newRow("u16 0 - 1 wraps to top") << 16 << false << qint64(0) << qint64(1) << quint64(1) << quint64(0xFFFF);
        QTest::newRow("u16 distance across the wrap") << 16 << false << qint64(2) << qint64(0xFFFE) << quint64(0) << quint64(4);
        QTest::newRow("u16 half range apart") << 16 << false << qint64(0x8000) << qint64(0) << quint64(0x8000) << quint64(0x8000);
        QTest::newRow("i16 max + 1 is min") << 16 << true << qint64(INT16_MAX) << qint64(1) << quint64(0x8000) << quint64(0x7FFE);
        QTest::newRow("i16 min - 1 is max") << 16 << true << qint64(INT16_MIN) << qint64(1) << quint64(0x8001) << quint64(0x7FFF);
        // 32767 - (-32768) is 65535, which fits 16 bits unsigned; the sum is -1, also 0xFFFF.
        QTest::newRow("i16 max - min") << 16 << true << qint64(INT16_MAX) << qint64(INT16_MIN) << quint64(0xFFFF) << quint64(0xFFFF);
        QTest::newRow("i32 max + 1 is min") << 32 << true << qint64(INT32_MAX) << qint64(1) << quint64(0x80000000u) << quint64(0x7FFFFFFEu);
        QTest::newRow("i32 min - max") << 32 << true << qint64(INT32_MIN) << qint64(INT32_MAX) << quint64(0xFFFFFFFFu) << quint64(1);
        // 0xFFFFFFFF + 0xFFFFFFFF is 0x1FFFFFFFE, and cutting it to 32 bits drops the carry.
        QTest::newRow("u32 top + top") << 32 << false << qint64(0xFFFFFFFFu) << qint64(0xFFFFFFFFu) << quint64(0xFFFFFFFEu) << quint64(0);
        QTest::newRow("u32 half range apart") << 32 << false << qint64(0x80000000u) << qint64(0) << quint64(0x80000000u) << quint64(0x80000000u);
        QTest::newRow("i64 max + 1 is min") << 64 << true << std::numeric_limits<qint64>::max() << qint64(1)
                                            << quint64(0x8000000000000000ull) << quint64(0x7FFFFFFFFFFFFFFEull);
        QTest::newRow("i64 min - 1 is max") << 64 << true << std::numeric_limits<qint64>::min() << qint64(1)
                                            << quint64(0x8000000000000001ull) << quint64(0x7FFFFFFFFFFFFFFFull);
        QTest::newRow("i64 max - min spans the whole circle but one") << 64 << true << std::numeric_limits<qint64>::max()
                                                                      << std::numeric_limits<qint64>::min()
                                                                      << quint64(0xFFFFFFFFFFFFFFFFull)
                                                                      << quint64(0xFFFFFFFFFFFFFFFFull);
        QTest::newRow("i64 -1 + -1") << 64 << true << qint64(-1) << qint64(-1) << quint64(0xFFFFFFFFFFFFFFFEull) << quint64(0);
        QTest::newRow("i64 plain") << 64 << true << qint64(1000) << qint64(-24) << quint64(976) << quint64(1024);
    }

    void edges()
    {
        QFETCH(int, bits);
        QFETCH(bool, isSigned);
        QFETCH(qint64, a);
        QFETCH(qint64, b);
        QFETCH(quint64, sum);
        QFETCH(quint64, difference);
        // Negating the width for signed types gives one key per type, so 16 bits signed becomes
        // -16 and picks int16_t.
        switch (bits * (isSigned ? -1 : 1)) {
        case 16: CheckWidth<uint16_t>(a, b, sum, difference); break;
        case -16: CheckWidth<int16_t>(a, b, sum, difference); break;
        case 32: CheckWidth<uint32_t>(a, b, sum, difference); break;
        case -32: CheckWidth<int32_t>(a, b, sum, difference); break;
        case 64: CheckWidth<uint64_t>(a, b, sum, difference); break;
        case -64: CheckWidth<int64_t>(a, b, sum, difference); break;
        // A row whose width is not 16, 32 or 64 fails here instead of passing unchecked.
        default: QFAIL("no such width");
        }
    }

    // The second operand takes the first's type: a literal or a narrower counter is widened as a
    // signed value (sign-extended), which is what the counters of an interval need.
    void secondOperandTakesTheFirstsType()
    {
        QCOMPARE(WrappingSub(int64_t{5}, -1), int64_t{6});
        QCOMPARE(WrappingAdd(int64_t{10}, int32_t{-3}), int64_t{7});
        // The literal 1 takes int32_t, so the sum wraps at 32 bits rather than growing in a wider
        // type.
        QCOMPARE(WrappingAdd(std::numeric_limits<int32_t>::max(), 1), std::numeric_limits<int32_t>::min());
    }

    void wrappedToKeepsTheLowBits_data()
    {
        QTest::addColumn<qint64>("value");
        QTest::addColumn<int>("low32");
        QTest::newRow("small") << qint64(7) << 7;
        QTest::newRow("minus one") << qint64(-1) << -1;
        QTest::newRow("2^32 is 0") << qint64(0x100000000ll) << 0;
        // 0x80000000 has only bit 31 set, which is the sign bit of a 32-bit value.
        QTest::newRow("2^31 is the 32-bit minimum") << qint64(0x80000000ll) << std::numeric_limits<int>::min();
        QTest::newRow("2^32 + 5") << qint64(0x100000005ll) << 5;
        // The 64-bit minimum has only its top bit set, so its low 32 bits are all zero.
        QTest::newRow("64-bit minimum") << std::numeric_limits<qint64>::min() << 0;
    }

    void wrappedToKeepsTheLowBits()
    {
        QFETCH(qint64, value);
        QFETCH(int, low32);
        QCOMPARE(WrappedTo<int32_t>(value), int32_t(low32));
        // The 16-bit expectation is drawn from the same row by masking the low 32 bits: minus one
        // gives 0xFFFF, 2^32 + 5 gives 5.
        QCOMPARE(WrappedTo<uint16_t>(value), static_cast<uint16_t>(static_cast<uint32_t>(low32) & 0xFFFF));
    }
};

QTEST_GUILESS_MAIN(Tst_Wrapping)

#include "tst_wrapping.moc"
