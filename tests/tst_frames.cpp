/*
 * Tests, run through QtTest, for how manager messages are framed, sealed and escaped. A request
 * frame starts with a 4-byte little-endian length and then a flag byte, followed by the signal
 * wrapped in request tags. A response chunk puts the flag byte first and then the length. Sealed
 * bodies are checked by opening them with D2 or sealing them with E2. Further cases cover XML
 * escaping, password masking, reading parameters out of file names and building feedback XML. The
 * test environment is started once, before any test slot runs.
 */
#include "core/common.h"
#include "core/exception.h"
#include "core/logging.h"
#include "manager/cryptoprocedures.h"
#include "manager/frames.h"
#include "manager/managerconnection.h"
#include "manager/uploads.h"

#include "testenvironment.h"

#include <QtEndian>
#include <QXmlStreamReader>
#include <QtTest>
#include <crypto++/cryptlib.h>

namespace {

// Builds a response chunk: the flag byte, the length as 4 little-endian bytes, then the payload.
// The length is written as given and is never checked against the payload, so tests can build
// chunks with lengths that are wrong. For example, Chunk(0, 3, "abc") gives 8 bytes.
QByteArray Chunk(char flag, qint32 length, const QByteArray& payload)
{
    QByteArray chunk(1, flag);
    char le[4];
    qToLittleEndian<qint32>(length, le);
    chunk.append(le, 4);
    return chunk + payload;
}

} // namespace

// The byte layouts of the test manager protocol and the texts built for it.
class Tst_Frames : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase()
    {
        // QtTest calls initTestCase once before every other slot, so every test runs with the
        // environment already started.
        environment.Start();
    }

    void plainRequestFrame()
    {
        const QByteArray frame = BuildRequestFrame("<udpRxObservation A='1' />", false);
        const QByteArray text("<request><udpRxObservation A='1' /></request>");
        // The length field counts only the wrapped text, not the 5 header bytes. Flag 0 marks a
        // plain frame.
        QCOMPARE(qFromLittleEndian<qint32>(frame.constData()), qint32(text.size()));
        QCOMPARE(frame.at(4), '\0');
        QCOMPARE(frame.mid(5), text);
    }

    void sealedRequestFrame()
    {
        const std::string ping = "<pingRequest CurrentRunId='x' DelaysReportHtml='' />";
        const QByteArray frame = BuildRequestFrame(ping, true);
        const qint32 length = qFromLittleEndian<qint32>(frame.constData());
        // A sealed body is padded to whole 16-byte blocks, so its length is a multiple of 16.
        QCOMPARE(length % 16, 0);
        QCOMPARE(frame.at(4), '\1');
        QCOMPARE(frame.size(), 5 + length);
        // Opening the sealed bytes with D2 gives the wrapped text with one trailing NUL.
        // DecodeRequestFrame's text is compared with WrapSignal(ping) instead.
        QCOMPARE(QByteArray::fromStdString(D2(frame.mid(5).toStdString())),
                 QByteArray("<request>" + QByteArray::fromStdString(ping) + "</request>") + '\0');
        const RequestFrame decoded = DecodeRequestFrame(frame);
        QVERIFY(decoded.sealed);
        QCOMPARE(decoded.text, WrapSignal(ping));
    }

    // A long signal (a delay report of many streams) is framed whole, not cut at 4095 characters.
    void longSignalIsNotCut()
    {
        const std::string report(10000, 'r');
        const std::string ping = "<pingRequest CurrentRunId='x' DelaysReportHtml='" + report + "' />";
        // The signal is over 10000 characters, far past 4095, and must survive both the sealed and
        // the plain path.
        QCOMPARE(DecodeRequestFrame(BuildRequestFrame(ping, true)).text, WrapSignal(ping));
        QCOMPARE(DecodeRequestFrame(BuildRequestFrame(ping, false)).text, WrapSignal(ping));
    }

    void responseChunks_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("error");
        const QByteArray doc("<response><pingResponse CurrentRunId='r' /></response>");
        QTest::newRow("plain") << Chunk(0, doc.size(), doc) << doc << QString();
        QTest::newRow("trailing bytes ignored") << Chunk(0, doc.size(), doc + "garbage") << doc << QString();
        // The payload column is empty because a sealed row is checked only for its opening. The
        // chunk holds just the first 64 sealed bytes, so a flag of 7 must also count as sealed.
        QTest::newRow("sealed, any non-zero flag")
            << Chunk(7, 64, QByteArray::fromStdString(E2(doc.toStdString())).left(64))
            << QByteArray() << QString(); // checked below by opening
        // The header plus one byte makes 6 bytes, which passes the size check. The declared length
        // of 0 then gives an empty payload.
        QTest::newRow("length 0 passes the chunk checks") << Chunk(0, 0, "x") << QByteArray() << QString();
        // Exactly 5 bytes, a header with nothing after it, fails because more than 5 bytes are
        // required.
        QTest::newRow("5 bytes") << Chunk(0, 0, QByteArray()) << QByteArray()
                                 << "Assertion failed. Following expression is false: remainingSize > 5";
        QTest::newRow("empty body") << QByteArray() << QByteArray()
                                    << "Assertion failed. Following expression is false: remainingSize > 5";
        QTest::newRow("length beyond body") << Chunk(0, doc.size() + 1, doc) << QByteArray()
                                            << "Assertion failed. Following expression is false: remainingSize >= chunkDataSize";
        // A length of -1 is refused with the same message as a length that runs past the body.
        QTest::newRow("negative length") << Chunk(0, -1, doc) << QByteArray()
                                         << "Assertion failed. Following expression is false: remainingSize >= chunkDataSize";
    }
    void responseChunks()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, payload);
        QFETCH(QString, error);
        try {
            const std::string decoded = DecodeResponseChunk(body);
            // Reaching this line means decoding succeeded, which is only right for rows whose
            // error text is empty.
            QVERIFY2(error.isEmpty(), "an error was expected");
            // A non-zero first byte marks a sealed chunk. Its cut content is only checked for its
            // opening, while a plain chunk must match the payload exactly.
            if (body.at(0) != 0)
                QVERIFY(QByteArray::fromStdString(decoded).startsWith("<response>"));
            else
                QCOMPARE(QByteArray::fromStdString(decoded), payload);
        } catch (const Exception& e) {
            // The exception text must match the expected assertion message character for
            // character.
            QCOMPARE(QString::fromLatin1(e.what()), error);
        }
    }

    void badSealIsRefused()
    {
        // 17 bytes fill no whole 16-byte block, so opening fails. The failure reaches the caller
        // as CryptoPP::Exception rather than the module's own Exception.
        QVERIFY_EXCEPTION_THROWN(DecodeResponseChunk(Chunk(1, 17, QByteArray(17, 'x'))),
                                 CryptoPP::Exception);
    }

    void responseChunkRoundTrip()
    {
        const std::string doc = "<response><badLogin MinimalGuiStatus='no' /></response>";
        QCOMPARE(DecodeResponseChunk(BuildResponseChunk(doc, false)), doc);
        // Unlike the plain path, the sealed round trip hands back the document with a trailing
        // NUL.
        QCOMPARE(DecodeResponseChunk(BuildResponseChunk(doc, true)), doc + '\0');
    }

    void escapeXml_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("escaped");
        QTest::newRow("markup") << QByteArray("a&b<c>d'e\"f") << QByteArray("a&amp;b&lt;c&gt;d&apos;e&quot;f");
        QTest::newRow("plain") << QByteArray("plain") << QByteArray("plain");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        // Raw, an attribute value turns them into spaces.
        QTest::newRow("tab, line feed, return") << QByteArray("a\tb\nc\rd") << QByteArray("a&#9;b&#10;c&#13;d");
        QTest::newRow("delete") << QByteArray("\x7f") << QByteArray("&#127;");
        // Valid UTF-8 becomes one decimal reference per code point: é is 233, € is 8364, and the
        // four-byte emoji is 128512.
        QTest::newRow("UTF-8 letters") << QByteArray("z\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")
                                       << QByteArray("z&#233;&#8364;&#128512;");
        // A C1 control is allowed in XML and is written as a reference, here U+0085 as 133.
        QTest::newRow("C1 control") << QByteArray("\xc2\x85") << QByteArray("&#133;");
        // Bytes that are no UTF-8 are Latin-1 letters of an 8-bit locale.
        QTest::newRow("Latin-1 bytes") << QByteArray("p\xe4ss") << QByteArray("p&#228;ss");
        // An invalid sequence falls back to one reference per byte, read as Latin-1: 0xC0 gives
        // 192 and 0xAF gives 175. The surrogate and cut rows below follow the same rule.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QByteArray("&#192;&#175;");
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("&#237;&#160;&#128;");
        QTest::newRow("cut sequence") << QByteArray("\xe2\x82") << QByteArray("&#226;&#130;");
        // U+10FFFF, the highest code point, is still accepted and becomes 1114111.
        QTest::newRow("last code point") << QByteArray("\xf4\x8f\xbf\xbf") << QByteArray("&#1114111;");
    }
    void escapeXml()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, escaped);
        QCOMPARE(QByteArray::fromStdString(EscapeXml(text.toStdString())), escaped);
    }

    // What XML 1.0 cannot carry even as a reference is refused, naming the character.
    void escapeXmlRefuses_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("character");
        // The explicit size of 3 keeps the NUL, which a plain C-string constructor would stop at.
        QTest::newRow("NUL") << QByteArray("a\0b", 3) << "U+0000";
        QTest::newRow("start of heading") << QByteArray("pw\x01") << "U+0001";
        QTest::newRow("escape") << QByteArray("\x1b[0m") << "U+001B";
        QTest::newRow("unit separator") << QByteArray("\x1f") << "U+001F";
        // The noncharacters U+FFFE and U+FFFF are refused like C0 controls.
        QTest::newRow("U+FFFE") << QByteArray("\xef\xbf\xbe") << "U+FFFE";
        QTest::newRow("U+FFFF") << QByteArray("\xef\xbf\xbf") << "U+FFFF";
    }
    void escapeXmlRefuses()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, character);
        try {
            EscapeXml(text.toStdString());
            // This line is reached only if EscapeXml returned without throwing.
            QFAIL("not refused");
        } catch (const Exception& e) {
            QCOMPARE(QString::fromLatin1(e.what()),
                     QStringLiteral("the text holds the character %1, which XML cannot carry").arg(character));
        }
    }

    // Whatever is escaped reads back the same through a conforming parser, in an attribute and
    // as element text; the escaped form is ASCII, so any declared encoding holds it.
    void escapeXmlReadsBack()
    {
        QString all;
        // Collects every character from U+0009 to U+2FFF that XML allows. C0 controls are skipped
        // except tab, line feed and return, while U+007F to U+009F stay in.
        for (uint c = 0x9; c < 0x3000; ++c) {
            if (c >= 0x20 || c == 0x9 || c == 0xA || c == 0xD)
                all += QChar(c);
        }
        // Adds a private-use character, the replacement character, and the first and last
        // supplementary code points.
        all += QStringLiteral("\uE000\uFFFD\U00010000\U0010FFFF");
        const std::string escaped = EscapeXml(all.toUtf8().toStdString());
        // Every escaped byte must be printable ASCII, 0x20 to 0x7E, so tab, line feed and return
        // must appear as references.
        for (const char c : escaped)
            QVERIFY(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f);
        // The empty declaration leaves the parser on its UTF-8 default. The ISO-8859-1 row shows
        // that ASCII output reads the same under an 8-bit declaration.
        for (const char* encoding : {"", "<?xml version='1.0' encoding='UTF-8'?>", "<?xml version='1.0' encoding='ISO-8859-1'?>"}) {
            QXmlStreamReader reader(QByteArray(encoding) + "<a v='" + QByteArray::fromStdString(escaped) + "'>" +
                                    QByteArray::fromStdString(escaped) + "</a>");
            QVERIFY(reader.readNextStartElement());
            // A raw tab or line break would be normalised to a space in an attribute, so equality
            // here proves that the references survive.
            QCOMPARE(reader.attributes().value(QLatin1String("v")).toString(), all);
            QCOMPARE(reader.readElementText(), all);
            QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
        }
    }

    void maskPassword_data()
    {
        QTest::addColumn<QString>("signal");
        QTest::addColumn<QString>("shown");
        // The whole password value, including its escaped apostrophe, becomes ***. Every other
        // attribute is left untouched.
        QTest::newRow("login ping") << "<pingRequest UserId='u' Password='s&apos;cret' AuthTokenForFileName='' />"
                                    << "<pingRequest UserId='u' Password='***' AuthTokenForFileName='' />";
        // An empty password stays empty rather than being masked.
        QTest::newRow("empty password") << "<pingRequest Password='' />" << "<pingRequest Password='' />";
        QTest::newRow("no password") << "<pingRequest CurrentRunId='r' />" << "<pingRequest CurrentRunId='r' />";
    }
    void maskPassword()
    {
        QFETCH(QString, signal);
        QFETCH(QString, shown);
        QCOMPARE(QString::fromStdString(MaskPassword(signal.toStdString())), shown);
    }

    void parameterFromFileName_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("parameter");
        QTest::addColumn<QString>("value");
        // The value runs from just after the parameter name to ".exe", " (", "(" or the next dash
        // piece.
        QTest::newRow("token before .exe") << "C:\\agents\\Agent-tokenAB12.exe" << "token" << "AB12";
        QTest::newRow("copy number") << "/opt/Agent-tokenAB12 (2).exe" << "token" << "AB12";
        QTest::newRow("parenthesis") << "/opt/Agent-tokenAB12(2)" << "token" << "AB12";
        QTest::newRow("bare") << "/opt/NorvastelleRavidadIrerod-host127.0.0.1:18080" << "host" << "127.0.0.1:18080";
        // A later dash piece is found even when another parameter comes before it.
        QTest::newRow("second of two") << "/opt/Agent-host10.0.0.1:80-tokenT" << "token" << "T";
        // Matching is case-sensitive, so "Token" does not count as "token".
        QTest::newRow("capital T") << "/opt/Agent-TokenAB12" << "token" << "";
        QTest::newRow("no dash piece") << "/opt/tokenAB12" << "token" << "AB12";
        QTest::newRow("none") << "/opt/NorvastelleRavidadIrerod" << "token" << "";
        // Only the last path element is searched, so a dash in a folder name gives nothing.
        QTest::newRow("dash in folder only") << "/opt/my-tokenX/Agent" << "token" << "";
        QTest::newRow("empty value") << "/opt/Agent-token" << "token" << "";
    }
    void parameterFromFileName()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, parameter);
        QFETCH(QString, value);
        QCOMPARE(GetParameterFromFileName(fileName, parameter), value);
    }

    void feedbackWithAControlCharacterIsRefused()
    {
        // A bell character cannot be carried by XML, so building feedback that contains one throws
        // Exception.
        QVERIFY_EXCEPTION_THROWN(BuildFeedbackXml("good", QStringLiteral("bell\a"), QString(), QString()), Exception);
        // Letters beyond ASCII are references, whatever the local 8-bit encoding.
        QCOMPARE(BuildFeedbackXml("good", QStringLiteral("\u00e9t\u00e9"), QStringLiteral("a\tb"), QString()),
                 std::string("<feedback rating='good' email=''><whatYouLike>&#233;t&#233;</whatYouLike>"
                             "<whatNeedsToBeImproved>a&#9;b</whatNeedsToBeImproved></feedback>"));
    }

    void feedbackTextsAreEscaped()
    {
        // An empty email still produces email=''. Apostrophes and markup in the texts are escaped
        // like any attribute value.
        QCOMPARE(BuildFeedbackXml("good", QStringLiteral("fast & <small>"), QStringLiteral("it's"),
                                  QStringLiteral("a@b.c")),
                 std::string("<feedback rating='good' email='a@b.c'><whatYouLike>fast &amp; &lt;small&gt;"
                             "</whatYouLike><whatNeedsToBeImproved>it&apos;s</whatNeedsToBeImproved></feedback>"));
    }
};

// Supplies a main that runs the tests under QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(Tst_Frames)
#include "tst_frames.moc"
