/*
 * Tests the sealing and opening routines E1, E2, E3, their D and base64 forms, and
 * base64_encode/base64_decode, after TestEnvironment is started once. The checks cover fixed
 * ciphertexts, sealed lengths in 16-byte steps, round trips whose opened text ends in an added
 * zero byte, rejection of malformed input by a CryptoPP::Exception, and the trace records sealing
 * leaves. Hex turns sealed bytes into lowercase hex for comparison with literals.
 */
#include "core/common.h"
#include "core/logging.h"
#include "manager/cryptoprocedures.h"

#include "testenvironment.h"

#include <QtTest>
#include <crypto++/cryptlib.h>

namespace {
// toHex writes lowercase digits, matching the expected literals.
QByteArray Hex(const std::string& bytes)
{
    return QByteArray::fromStdString(bytes).toHex();
}
std::string Bytes(const char* hex)
{
    return QByteArray::fromHex(hex).toStdString();
}
} // namespace

class Tst_CryptoProcedures : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    // initTestCase runs once before the first test slot, so every test sees a started environment.
    void initTestCase()
    {
        environment.Start();
    }

    // Ciphertexts computed with an independent AES implementation.
    void knownAnswers()
    {
        // Each expected value is a fixed ciphertext, so any change to key, IV, padding or the
        // added zero byte shows up here.
        QCOMPARE(Hex(E1("<uxTracking>starting</uxTracking>")),
                 QByteArray("982e7cbc14029268ea68aefea50bf8bf42cf7eb2c8a1733e3c3777c21eab31be"
                            "9e8eb71054b31c705735662dfa2f0acc"));
        // Even the empty text seals to one full 16-byte block, 32 hex digits.
        QCOMPARE(Hex(E2("")), QByteArray("f2308f3126e7847bd4b74c3a1f9a43ab"));
        QCOMPARE(Hex(E2("<request><pingRequest CurrentRunId='x' DelaysReportHtml='' /></request>")),
                 QByteArray("b0669e92fac49ec6747cba526cb44ea3c2c47d4c95a9bbe1fb9268f04e9328f8"
                            "3af14723e78d0f4081427853d2356bbf1a9508d65e43ba52f8f0ea4510436091"
                            "7bd663f96453f431e1084db3e979bb14"));
        // The 16 sealed bytes appear as 24 base64 characters ending in "==".
        QCOMPARE(E3_base64("secret"), std::string("KQxvBxCxWGA7EGeQZFFluj=="));
    }

    // The lengths fit a zero byte being added before padding that always adds at least one byte:
    // 15 bytes plus the zero fill 16, so padding adds a block and gives 32, while 14 plus the zero
    // leaves room and gives 16.
    void sealedLength_data()
    {
        QTest::addColumn<int>("textLength");
        QTest::addColumn<int>("sealedLength");
        QTest::newRow("empty") << 0 << 16;
        QTest::newRow("14 bytes") << 14 << 16;
        QTest::newRow("15 bytes") << 15 << 32;
        QTest::newRow("30 bytes") << 30 << 32;
        QTest::newRow("31 bytes") << 31 << 48;
    }
    void sealedLength()
    {
        QFETCH(int, textLength);
        QFETCH(int, sealedLength);
        // One text of the given length goes through all three sealing routines, which must agree
        // on length.
        const std::string text(static_cast<size_t>(textLength), 'a');
        QCOMPARE(int(E1(text).size()), sealedLength);
        QCOMPARE(int(E2(text).size()), sealedLength);
        QCOMPARE(int(E3(text).size()), sealedLength);
    }

    void openingGivesTextWithZeroByte()
    {
        const std::string text = "<response><pingResponse CurrentRunId='r' /></response>";
        // Opening gives back the text with the zero byte sealing added, not the text alone.
        QCOMPARE(D2(E2(text)), text + '\0');
        QCOMPARE(D3(E3(text)), text + '\0');
        QCOMPARE(D3_base64(E3_base64("pa'ss")), std::string("pa'ss") + '\0');
        QCOMPARE(E2(text), E2(text)); // fixed IV: same text, same bytes
    }

    void emptyBase64Forms()
    {
        // Empty text maps to empty text both ways in the base64 forms, unlike E2, which gives a
        // full block.
        QCOMPARE(E3_base64(""), std::string());
        QCOMPARE(D3_base64(""), std::string());
        const std::string sealed = E3_base64("short");
        // Five bytes plus the zero fit one 16-byte block; 16 bytes are 5 groups of three and one
        // left over, so 24 characters with two '=' signs.
        QCOMPARE(int(sealed.size()), 24);
        QVERIFY(QByteArray::fromStdString(sealed).endsWith("=="));
    }

    void openingRejectsBadInput_data()
    {
        QTest::addColumn<QByteArray>("sealed");
        // Lengths 0, 15 and 17 are no whole number of 16-byte blocks.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("15 bytes") << QByteArray(15, 'x');
        QTest::newRow("17 bytes") << QByteArray(17, 'x');
        QByteArray badPadding = QByteArray::fromStdString(E2("a text of some length"));
        // XOR with 0x5a changes the last sealed byte, so the last block is expected to fail the
        // padding check.
        badPadding[badPadding.size() - 1] = static_cast<char>(badPadding.back() ^ 0x5a);
        QTest::newRow("last byte changed") << badPadding;
    }
    void openingRejectsBadInput()
    {
        QFETCH(QByteArray, sealed);
        // CryptoPP::Exception is the library's base exception class, so any of its error types
        // passes.
        QVERIFY_EXCEPTION_THROWN(D2(sealed.toStdString()), CryptoPP::Exception);
        QVERIFY_EXCEPTION_THROWN(D3(sealed.toStdString()), CryptoPP::Exception);
    }

    void base64_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("bytes");
        // False for texts that decode but are not what encoding those bytes gives.
        QTest::addColumn<bool>("encodesBack"); // the bytes encode to exactly this text
        QTest::newRow("three bytes") << QByteArray("YWJj") << QByteArray("abc") << true;
        QTest::newRow("padding") << QByteArray("YWI=") << QByteArray("ab") << true;
        // Decoding stops at the first blank, so only "abc" comes back; one left-over character
        // adds no byte and two add one byte.
        QTest::newRow("stops at a blank") << QByteArray("YWJj YWJj") << QByteArray("abc") << false;
        QTest::newRow("one left over") << QByteArray("YWJjY") << QByteArray("abc") << false;
        QTest::newRow("two left over") << QByteArray("YWJjYQ") << QByteArray("abca") << false;
        // Bytes 0x00 and 0xff check that zero bytes are kept and high bytes are not treated as
        // signed.
        QTest::newRow("all byte values") << QByteArray("AP8Afw==") << QByteArray::fromHex("00ff007f") << true;
    }
    void base64()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, encodesBack);
        QCOMPARE(QByteArray::fromStdString(base64_decode(text.toStdString())), bytes);
        if (encodesBack) {
            // base64_encode takes a raw byte pointer and an unsigned length rather than a string.
            const std::string encoded = base64_encode(
                reinterpret_cast<const unsigned char*>(bytes.constData()), unsigned(bytes.size()));
            QCOMPARE(QByteArray::fromStdString(encoded), text);
        }
    }

    // A single E2 call must leave both an entry ("<<") and an exit (">>") record, which
    // GetRecentTrace then lists.
    void sealingLeavesScopeRecords()
    {
        E2("x");
        const QString listing = GetRecentTrace(2, TraceLevelRoutine);
        QVERIFY2(listing.contains(QStringLiteral("CP] << @E2")) &&
                     listing.contains(QStringLiteral("CP] >> @E2")),
                 qPrintable(listing));
    }
};

// Supplies main without a GUI; the moc include is needed because the Q_OBJECT class is declared in
// this .cpp.
QTEST_GUILESS_MAIN(Tst_CryptoProcedures)
#include "tst_cryptoprocedures.moc"
