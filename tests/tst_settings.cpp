/*
 * Tests the settings module: importing an XML document into a name-to-value map, loading the file
 * into the store at start, saving the store back as an exact document, and finding that file
 * beside the executable. Before each test, init removes the file and calls InitializeSettings, and
 * cleanup removes the file again, so a test sees only what it writes itself. Checks go through the
 * public getters, savers and snapshot, and through the trace listing, where a count taken before a
 * step and after it shows exactly one new Settings record. Failures are forced with real
 * file-system conditions: a write size limit, a FIFO, a symbolic link, a read-only folder and a
 * copied executable run as a child. One test races reader threads against two saving threads to
 * show that neither the values read nor the files written ever go backwards.
 */
#include "core/common.h"
#include "core/exception.h"
#include "core/logging.h"
#include "settings/settings.h"

#include "testenvironment.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <QProcess>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

Q_DECLARE_METATYPE(QVariantMap)

namespace {

// Returns an empty array when the file cannot be opened, so a missing file and an empty one read
// the same; tests that must tell them apart use QFile::exists or QFileInfo.
QByteArray ReadWholeFile(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Truncates any earlier content and reports success only when the open succeeds and write accepts
// every byte of content.
bool WriteWholeFile(const QString& fileName, const QByteArray& content)
{
    QFile file(fileName);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

// The body must end its own lines. SettingsDocument("") gives a valid settings document with no
// settings, which importRejectsBadDocuments uses as its well-formed input.
QByteArray SettingsDocument(const QByteArray& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n" + body + "</settings>\n";
}

// Streams the variant with QDataStream's default version and hex-encodes it in lower case, the
// form the import reads for lists, byte arrays and unknown type names.
QString DataStreamHex(const QVariant& value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << value;
    return QString::fromLatin1(bytes.toHex());
}

// Number of records of module Settings with this exact text (or message) among the newest
// records of the given level and above.
int CountSettingsRecords(TraceLevel level, const QString& text)
{
    // The listing holds up to TraceListingMaxCount records, so the counts are only compared as
    // before and after a single step.
    const QString listing = GetRecentTrace(TraceListingMaxCount, level);
    // The module tag before the text and the " @" after it bound the whole text. Counting "could
    // not open settings file" therefore does not also match the longer "could not open settings
    // file to write".
    return listing.count(QStringLiteral("Settings] ") + text + QStringLiteral(" @"));
}

// Equal maps with values of the same type: QVariant equality alone converts (int 5 == "5").
QString DescribeMapDifference(const QVariantMap& actual, const QVariantMap& expected)
{
    // keys() returns sorted lists, so two maps holding the same names in any order compare equal
    // here. An empty result means the maps match, and callers test for it with isEmpty.
    if (actual.keys() != expected.keys())
        return QStringLiteral("names differ: got [%1], expected [%2]")
            .arg(actual.keys().join(QLatin1Char(',')), expected.keys().join(QLatin1Char(',')));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QVariant& got = actual.value(it.key());
        // The type check catches int 5 against QString "5", which QVariant's operator== takes as
        // equal. The validity check separates an entry without a value from one holding a real
        // value. Only the first difference is reported, with each value cut to 40 characters.
        if (got.userType() != it.value().userType() || got != it.value() ||
            got.isValid() != it.value().isValid())
            return QStringLiteral("%1: got %2 '%3', expected %4 '%5'")
                .arg(it.key(), QString::fromLatin1(got.typeName()), got.toString().left(40),
                     QString::fromLatin1(it.value().typeName()), it.value().toString().left(40));
    }
    return QString();
}

// Turns the store's id-keyed snapshot into the name-keyed form that ImportSettingsFromXml returns,
// so the two can be compared. An id missing from namesById maps to an empty name.
QVariantMap ByName(const QMap<int, QVariant>& byId)
{
    QVariantMap result;
    for (auto it = byId.cbegin(); it != byId.cend(); ++it)
        result.insert(QString::fromLatin1(SettingsNames::namesById.value(it.key())), it.value());
    return result;
}

// A long text whose every character depends on k, so a torn or mixed value is detectable.
QString StressText(int k)
{
    // For example, k = 27 gives "host-27-" followed by 200 'b' characters, because 27 % 26 = 1.
    return QStringLiteral("host-%1-").arg(k) + QString(200, QChar(QLatin1Char('a' + k % 26)));
}

// Runs its action when the scope ends, also when a failed check returns early.
class ScopeExit
{
public:
    // Copying is deleted, so the action runs exactly once, from the one destructor. An empty
    // std::function would throw when called, so the action must be set.
    explicit ScopeExit(std::function<void()> action) : action(std::move(action)) {}
    ~ScopeExit() { action(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    std::function<void()> action;
};

// The inverse of StressText. It returns k only when the text is exactly StressText(k). A torn,
// mixed or empty text gives -1. For example, "host-3-" followed by 200 'd' characters splits into
// three parts and gives 3. A negative k adds a fourth part and gives -1.
int StressTextIndex(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('-'));
    if (parts.size() != 3 || parts.at(0) != QLatin1String("host"))
        return -1;
    bool ok = false;
    const int k = parts.at(1).toInt(&ok);
    return ok && text == StressText(k) ? k : -1;
}

} // namespace

// Each slot below runs between init and cleanup. A data function supplies the rows, and the test
// of the same name runs once for each row.
class Tst_settings : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fileNameFollowsExecutable();
    void importRejectsBadDocuments_data();
    void importRejectsBadDocuments();
    void importConvertsValues_data();
    void importConvertsValues();
    void loadReadsValuesThroughConversions_data();
    void loadReadsValuesThroughConversions();
    void loadDropsUnknownNames();
    void missingFileLoadsNothing();
    void malformedFileLoadsNothing_data();
    void malformedFileLoadsNothing();
    void writesExactDocument();
    void firstSaveWritesEntriesReadSoFar();
    void valuesRoundTripThroughFile_data();
    void valuesRoundTripThroughFile();
    void unchangedValueIsNotWritten_data();
    void unchangedValueIsNotWritten();
    void saveThatCannotOpenLeavesRecord_data();
    void saveThatCannotOpenLeavesRecord();
    void failedWriteKeepsOldFile_data();
    void failedWriteKeepsOldFile();
    void readersRaceSaves();
    void textThatXmlCannotHoldKeepsOldFile_data();
    void textThatXmlCannotHoldKeepsOldFile();
    void fifoInPlaceOfFileIsRefused();
    void saveKeepsLinkAndMode();
    void savesBesideExecutable_data();
    void savesBesideExecutable();
    void executableReplacedWhileRunningKeepsItsSettingsFile();

private:
    // Taken once in initTestCase, after the environment has started. init and cleanup both remove
    // this path.
    QString settingsFile;
    // Holds the targets of saveThatCannotOpenLeavesRecord, one entry per data row, and is removed
    // with the test object.
    QTemporaryDir scratch;
};

void Tst_settings::initTestCase()
{
    // Started before the file name is read, so settingsFile is the test environment's file and not
    // the one beside the test executable. fileNameFollowsExecutable checks that these two differ.
    environment.Start();
    settingsFile = GetSettingsFileName();
    QVERIFY2(scratch.isValid(), qPrintable(scratch.errorString()));
}

void Tst_settings::init()
{
    // With no file, InitializeSettings leaves the store empty and writes an error record. The
    // tests count records relative to their own baseline, so that record does not disturb them.
    QFile::remove(settingsFile);
    InitializeSettings();
    QVERIFY(GetSettingsSnapshot().isEmpty());
}

void Tst_settings::cleanup()
{
    QFile::remove(settingsFile);
}

// Beside the executable unless a test names its own file (this suite's is in a temporary folder).
void Tst_settings::fileNameFollowsExecutable()
{
    QCOMPARE(GetSettingsFileName(), environment.SettingsFileName());
    // An empty name brings back the default path beside the executable.
    SetSettingsFileNameForTests(QString());
    const QString besideExecutable = GetSettingsFileName();
    // The test's own name is restored before the compare that could fail, so a failing check
    // cannot leave later tests writing beside the executable.
    SetSettingsFileNameForTests(environment.SettingsFileName());
    QCOMPARE(besideExecutable, QCoreApplication::applicationFilePath() + QStringLiteral(".settings.xml"));
    QVERIFY(QFileInfo(besideExecutable).isAbsolute());
    QCOMPARE(GetSettingsFileName(), environment.SettingsFileName());
}

void Tst_settings::importRejectsBadDocuments_data()
{
    QTest::addColumn<QByteArray>("document");
    // "closed" leaves the buffer unopened. "writeOnly" opens it with Append, so the bytes are kept
    // but cannot be read. "null" passes no device at all.
    QTest::addColumn<QString>("device"); // "null", "closed", "writeOnly" or "readable"
    QTest::addColumn<QString>("message");

    const QByteArray valid = SettingsDocument("");
    QTest::newRow("null device") << valid << "null" << "XML file is not readable";
    QTest::newRow("device not open") << valid << "closed" << "XML file is not readable";
    QTest::newRow("device open for writing only") << valid << "writeOnly"
                                                  << "XML file is not readable";
    // An empty input and a declaration alone give different messages. Only the empty input is
    // reported as an invalid format.
    QTest::newRow("empty input") << QByteArray() << "readable" << "Invalid xml document format";
    QTest::newRow("declaration only") << QByteArray("<?xml version=\"1.0\"?>\n") << "readable"
                                      << "Empty settings xml document";
    QTest::newRow("comment only") << QByteArray("<?xml version=\"1.0\"?>\n<!-- none -->\n")
                                  << "readable" << "Empty settings xml document";
    // Text with no root element counts as an empty document, not as a parse error.
    QTest::newRow("text instead of a root") << QByteArray("hello") << "readable"
                                            << "Empty settings xml document";
    QTest::newRow("other root element")
        << QByteArray("<?xml version=\"1.0\"?>\n<config><setting name=\"UX_DontAskFeedback\" "
                      "type=\"int\">1</setting></config>\n")
        << "readable" << "Unknown settings XML root element";
    // The root element's name is matched case-sensitively, so <Settings/> is refused.
    QTest::newRow("root name differs in case") << QByteArray("<Settings/>") << "readable"
                                               << "Unknown settings XML root element";
    QTest::newRow("document cut short")
        << QByteArray("<settings>\n    <setting name=\"UX_DontAskFeedback\" type=\"int\">1")
        << "readable" << "Error in settings XML file: Premature end of document.";
    QTest::newRow("mismatched end tag")
        << QByteArray("<settings><setting name=\"a\" type=\"int\">1</settin></settings>")
        << "readable" << "Error in settings XML file: Opening and ending tag mismatch.";
    // Content after the closing root element is reported by the parser, not as a second root.
    QTest::newRow("content after the root")
        << SettingsDocument("") + "<settings/>" << "readable"
        << "Error in settings XML file: Extra content at end of document.";
}

void Tst_settings::importRejectsBadDocuments()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, device);
    QFETCH(QString, message);

    // The QBuffer works on the fetched document directly. A device that is not "readable" is
    // either left unopened or opened so that it cannot be read.
    QBuffer buffer(&document);
    if (device == QLatin1String("readable"))
        QVERIFY(buffer.open(QIODevice::ReadOnly));
    else if (device == QLatin1String("writeOnly"))
        QVERIFY(buffer.open(QIODevice::WriteOnly | QIODevice::Append));
    QIODevice* input = device == QLatin1String("null") ? nullptr : &buffer;

    try {
        const QVariantMap pairs = SettingsXmlProcedures::ImportSettingsFromXml(input);
        // Reached only when the import returned instead of throwing. The message reports how many
        // pairs came back.
        QFAIL(qPrintable(QStringLiteral("no exception; %1 pairs read").arg(pairs.size())));
    } catch (const Exception& e) {
        // Only the settings Exception type is caught here, so any other exception ends the test
        // through QtTest itself.
        QCOMPARE(QString::fromLatin1(e.what()), message);
    }
}

void Tst_settings::importConvertsValues_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QVariantMap>("expected");

    // Builds the expected map for the usual case: one setting, named "a".
    auto one = [](const QVariant& value) { return QVariantMap{{QStringLiteral("a"), value}}; };

    QTest::newRow("int") << QByteArray("<setting name=\"a\" type=\"int\">-42</setting>")
                         << one(QVariant(-42));
    // A failed conversion keeps the element's text as a QString instead of dropping the setting.
    QTest::newRow("int that is not a number stays text")
        << QByteArray("<setting name=\"a\" type=\"int\">abc</setting>")
        << one(QVariant(QStringLiteral("abc")));
    QTest::newRow("empty int element is empty text")
        << QByteArray("<setting name=\"a\" type=\"int\"></setting>") << one(QVariant(QString()));
    QTest::newRow("empty QString element is empty text")
        << QByteArray("<setting name=\"a\" type=\"QString\"/>") << one(QVariant(QString()));
    QTest::newRow("QString with entities")
        << QByteArray("<setting name=\"a\" type=\"QString\">x &amp; &lt;y&gt; &#65;</setting>")
        << one(QVariant(QStringLiteral("x & <y> A")));
    QTest::newRow("bool") << QByteArray("<setting name=\"a\" type=\"bool\">true</setting>")
                          << one(QVariant(true));
    QTest::newRow("double") << QByteArray("<setting name=\"a\" type=\"double\">0.25</setting>")
                            << one(QVariant(0.25));
    QTest::newRow("double that is not a number stays text")
        << QByteArray("<setting name=\"a\" type=\"double\">fast</setting>")
        << one(QVariant(QStringLiteral("fast")));
    // 4294967295 is the largest uint, so the conversion must accept the full unsigned range.
    QTest::newRow("uint") << QByteArray("<setting name=\"a\" type=\"uint\">4294967295</setting>")
                          << one(QVariant(4294967295u));
    QTest::newRow("negative uint stays text")
        << QByteArray("<setting name=\"a\" type=\"uint\">-1</setting>")
        << one(QVariant(QStringLiteral("-1")));
    // The qlonglong and qulonglong rows use the two extreme values that their parsers must take
    // without overflow.
    QTest::newRow("qlonglong")
        << QByteArray("<setting name=\"a\" type=\"qlonglong\">-9223372036854775808</setting>")
        << one(QVariant(std::numeric_limits<qlonglong>::min()));
    QTest::newRow("qulonglong")
        << QByteArray("<setting name=\"a\" type=\"qulonglong\">18446744073709551615</setting>")
        << one(QVariant(std::numeric_limits<qulonglong>::max()));

    const QVariant list(QStringList{QStringLiteral("x"), QStringLiteral("y z")});
    QTest::newRow("QStringList from hex")
        << ("<setting name=\"a\" type=\"QStringList\">" + DataStreamHex(list).toLatin1() +
            "</setting>")
        << one(list);
    const QVariant bytes(QByteArray("\x00\x01\xff", 3));
    QTest::newRow("QByteArray from hex")
        << ("<setting name=\"a\" type=\"QByteArray\">" + DataStreamHex(bytes).toLatin1() +
            "</setting>")
        << one(bytes);
    QTest::newRow("unknown type name is decoded from hex")
        << ("<setting name=\"a\" type=\"Frobnicator\">" + DataStreamHex(QVariant(7)).toLatin1() +
            "</setting>")
        << one(QVariant(7));
    // An empty type attribute gives an entry present in the map with an invalid QVariant, whatever
    // the text holds.
    QTest::newRow("empty type is an entry without value")
        << QByteArray("<setting name=\"a\" type=\"\">0000000001</setting>") << one(QVariant());
    // Hex that stops before the stream is complete gives no value instead of an exception. The
    // setting itself stays in the map.
    QTest::newRow("cut hex gives no value")
        << QByteArray("<setting name=\"a\" type=\"QStringList\">0000000b00</setting>")
        << one(QVariant());
    // With no attributes, the name is the empty string, and that key is what the map holds.
    QTest::newRow("missing attributes give empty name and type")
        << QByteArray("<setting>0000000001</setting>")
        << QVariantMap{{QString(), QVariant()}};

    // When a child element comes before the text, that setting is dropped and reading goes on with
    // the next one.
    QTest::newRow("child element first drops the setting")
        << QByteArray("<setting name=\"a\" type=\"int\"><v>1</v></setting>"
                      "<setting name=\"b\" type=\"int\">2</setting>")
        << QVariantMap{{QStringLiteral("b"), QVariant(2)}};
    QTest::newRow("comment first drops the setting")
        << QByteArray("<setting name=\"a\" type=\"int\"><!-- c -->1</setting>") << QVariantMap();
    // The dropped outer setting's children are still read, so the nested "b" survives alone.
    QTest::newRow("setting nested in a dropped setting is read")
        << QByteArray("<setting name=\"a\" type=\"int\"><setting name=\"b\" type=\"int\">2"
                      "</setting></setting>")
        << QVariantMap{{QStringLiteral("b"), QVariant(2)}};
    QTest::newRow("setting at any depth")
        << QByteArray("<group><inner><setting name=\"a\" type=\"int\">3</setting></inner></group>")
        << one(QVariant(3));
    // A later setting with the same name replaces the earlier one, together with its type.
    QTest::newRow("repeated name keeps the last")
        << QByteArray("<setting name=\"a\" type=\"int\">1</setting>"
                      "<setting name=\"a\" type=\"QString\">second</setting>")
        << one(QVariant(QStringLiteral("second")));
    // A hand-edited file may name GUI types in the hex form (a cursor here), bare or inside a
    // list of variants: they are not read back and leave an entry without a value.
    QTest::newRow("hex of a GUI type gives no value")
        << QByteArray("<setting name=\"a\" type=\"\">0000004a000000</setting>")
        << one(QVariant());
    QTest::newRow("hex of a variant list gives no value")
        << QByteArray("<setting name=\"a\" type=\"\">00000009000000000100000" "04a000000</setting>")
        << one(QVariant());
    // Elements other than setting, and processing instructions, are passed over without affecting
    // the settings next to them.
    QTest::newRow("other elements are skipped")
        << QByteArray("<note>x</note><setting name=\"a\" type=\"int\">5</setting><?pi x?>")
        << one(QVariant(5));
}

void Tst_settings::importConvertsValues()
{
    QFETCH(QByteArray, body);
    QFETCH(QVariantMap, expected);

    QByteArray document = SettingsDocument(body);
    QBuffer buffer(&document);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QVariantMap actual;
    // An exception becomes a test failure carrying its message, so a row that should parse never
    // passes by throwing.
    try {
        actual = SettingsXmlProcedures::ImportSettingsFromXml(&buffer);
    } catch (const Exception& e) {
        QFAIL(e.what());
    }
    // DescribeMapDifference is used because a plain map compare would accept values that only
    // convert equal, such as int 5 against "5".
    const QString difference = DescribeMapDifference(actual, expected);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void Tst_settings::loadReadsValuesThroughConversions_data()
{
    // element is the tail of a setting element after its name attribute. text and number are what
    // the string and int32 getters must return for it.
    QTest::addColumn<QByteArray>("element");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("number");

    QTest::newRow("int text abc") << QByteArray("type=\"int\">abc</setting>") << "abc" << 0;
    QTest::newRow("empty int element") << QByteArray("type=\"int\"></setting>") << "" << 0;
    QTest::newRow("empty QString element") << QByteArray("type=\"QString\"></setting>") << ""
                                           << 0;
    // A number stored as text still reads as that number through the int32 getter, while "abc"
    // reads as 0.
    QTest::newRow("number stored as text") << QByteArray("type=\"QString\">30</setting>") << "30"
                                           << 30;
    QTest::newRow("int") << QByteArray("type=\"int\">45</setting>") << "45" << 45;
    // An entry without a value reads as an empty string and 0 through the two getters.
    QTest::newRow("entry without value") << QByteArray("type=\"\">0000000001</setting>") << ""
                                         << 0;
}

void Tst_settings::loadReadsValuesThroughConversions()
{
    QFETCH(QByteArray, element);
    QFETCH(QString, text);
    QFETCH(int, number);

    // The trailing newline and the name attribute complete the element, so each row's tail forms a
    // whole setting element.
    QVERIFY(WriteWholeFile(settingsFile,
                           SettingsDocument("<setting name=\"UDPRX_MeasurementsIntervalSecs\" " +
                                            element + "\n")));
    InitializeSettings();
    // Checks that the entry exists even when its value is invalid, before checking what the
    // getters make of it.
    QVERIFY(GetSettingsSnapshot().contains(UDPRX_MeasurementsIntervalSecs));
    QCOMPARE(GetSettingsStringValue(UDPRX_MeasurementsIntervalSecs), text);
    QCOMPARE(GetSettingsInt32Value(UDPRX_MeasurementsIntervalSecs), number);
}

void Tst_settings::loadDropsUnknownNames()
{
    // Names are matched case-sensitively against the known settings, so the lower-case variant is
    // dropped along with the unknown name.
    QVERIFY(WriteWholeFile(settingsFile,
                           SettingsDocument("<setting name=\"UX_DontAskFeedback\" type=\"int\">1"
                                            "</setting>\n"
                                            "<setting name=\"ux_dontaskfeedback\" type=\"int\">2"
                                            "</setting>\n"
                                            "<setting name=\"NoSuchSetting\" type=\"QString\">x"
                                            "</setting>\n")));
    InitializeSettings();
    const QMap<int, QVariant> expected{{UX_DontAskFeedback, QVariant(1)}};
    QCOMPARE(GetSettingsSnapshot(), expected);

    // The next save forgets them.
    SaveSettingsValue(TestManager_UserId, QStringLiteral("user"));
    const QByteArray written = ReadWholeFile(settingsFile);
    QVERIFY2(!written.contains("ux_dontaskfeedback") && !written.contains("NoSuchSetting"),
             written.constData());
    QVERIFY2(written.contains("<setting name=\"UX_DontAskFeedback\" type=\"int\">1</setting>"),
             written.constData());
}

void Tst_settings::missingFileLoadsNothing()
{
    // A value is stored first, so the reload below shows that a load replaces the store instead of
    // merging the file into it.
    SaveSettingsValue(UX_DontAskFeedback, 1);
    QFile::remove(settingsFile);

    const QString record = QStringLiteral("could not open settings file");
    const int before = CountSettingsRecords(TraceLevelError, record);
    InitializeSettings();
    QVERIFY(GetSettingsSnapshot().isEmpty());
    QCOMPARE(GetSettingsInt32Value(UX_DontAskFeedback), 0);
    // Each load of a missing file adds exactly one error record.
    QCOMPARE(CountSettingsRecords(TraceLevelError, record), before + 1);

    // A second load, used only to check its routine record, which names the file and the function
    // that loaded it.
    InitializeSettings();
    const QString recent = GetRecentTrace(10, TraceLevelRoutine);
    QVERIFY2(recent.contains(QStringLiteral("Settings] loading settings from ") + settingsFile +
                             QStringLiteral(" @InitializeSettings")),
             qPrintable(recent));
}

void Tst_settings::malformedFileLoadsNothing_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");

    QTest::newRow("empty file") << QByteArray() << "Invalid xml document format";
    QTest::newRow("declaration only") << QByteArray("<?xml version=\"1.0\"?>\n")
                                      << "Empty settings xml document";
    QTest::newRow("other root element")
        << QByteArray("<config><setting name=\"UX_DontAskFeedback\" type=\"int\">1</setting>"
                      "</config>")
        << "Unknown settings XML root element";
    // Settings read before a parse error are not kept either: the load takes the whole file or
    // nothing.
    QTest::newRow("valid settings before a parse error")
        << QByteArray("<settings><setting name=\"UX_DontAskFeedback\" type=\"int\">1</setting>"
                      "<setting name=\"TestManager_UserId\" type=\"QString\">u</setting>")
        << "Error in settings XML file: Premature end of document.";

    // A list's stream form: type id, null flag, element count, elements. The count is refused
    // when the bytes that follow cannot hold that many elements (4 bytes each at the least),
    // before anything is reserved for them.
    QTest::newRow("string list with a huge element count")
        << SettingsDocument("<setting name=\"UDPTX_UI_DestinationHost\" type=\"QStringList\">"
                            "0000000b00ffffffff</setting>\n")
        << "Error in settings XML file: setting UDPTX_UI_DestinationHost declares a list of "
           "4294967295 elements in 0 bytes";
    // The element count is refused even under an unknown name, and the valid setting that follows
    // is lost with it, because the whole load fails.
    QTest::newRow("huge byte array list under an unknown name")
        << SettingsDocument("<setting name=\"Unknown\" type=\"QByteArrayList\">"
                            "000000310040000000ffffffff</setting>\n"
                            "<setting name=\"UX_DontAskFeedback\" type=\"int\">1</setting>\n")
        << "Error in settings XML file: setting Unknown declares a list of 1073741824 elements "
           "in 4 bytes";
    QTest::newRow("string list declaring more elements than its bytes hold")
        << SettingsDocument("<setting name=\"TestManager_UserId\" type=\"QStringList\">"
                            "0000000b0010000000ffffffffffffffff</setting>\n")
        << "Error in settings XML file: setting TestManager_UserId declares a list of 268435456 "
           "elements in 8 bytes";
}

void Tst_settings::malformedFileLoadsNothing()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, message);

    // A valid file is loaded first, so the test shows that a malformed file empties a store that
    // held a value.
    QVERIFY(WriteWholeFile(settingsFile, SettingsDocument(
        "<setting name=\"TestManager_UserId\" type=\"QString\">before</setting>\n")));
    InitializeSettings();
    QCOMPARE(GetSettingsStringValue(TestManager_UserId), QStringLiteral("before"));

    QVERIFY(WriteWholeFile(settingsFile, content));
    const QString record = QStringLiteral("can not read settings xml file: ") + message;
    const int before = CountSettingsRecords(TraceLevelError, record);
    // The malformed file must produce the load's error record with the exact message from the data
    // row.
    InitializeSettings();
    QVERIFY(GetSettingsSnapshot().isEmpty());
    QCOMPARE(CountSettingsRecords(TraceLevelError, record), before + 1);
    // The broken file is left for the user until the next save replaces it.
    QCOMPARE(ReadWholeFile(settingsFile), content);
}

void Tst_settings::writesExactDocument()
{
    SaveSettingsValue(UX_DontAskFeedback, 1);
    SaveSettingsValue(UDPTX_UI_DestinationHost, QStringLiteral("10.0.0.2"));

    // Settings appear in name order, indented by four spaces, each on its own line.
    // UX_DontAskFeedback was saved first but comes after UDPTX_UI_DestinationHost.
    const QByteArray expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<settings>\n"
        "    <setting name=\"UDPTX_UI_DestinationHost\" type=\"QString\">10.0.0.2</setting>\n"
        "    <setting name=\"UX_DontAskFeedback\" type=\"int\">1</setting>\n"
        "</settings>\n";
    QCOMPARE(ReadWholeFile(settingsFile), expected);

    const QString recent = GetRecentTrace(10, TraceLevelRoutine);
    QVERIFY2(recent.contains(QStringLiteral("Settings] saving settings to ") + settingsFile +
                             QStringLiteral(" @SaveSettingsToFile")),
             qPrintable(recent));
}

void Tst_settings::firstSaveWritesEntriesReadSoFar()
{
    // Reading the two getters below adds entries to the store but must not create the file.
    QVERIFY(!QFile::exists(settingsFile));
    QCOMPARE(GetSettingsInt32Value(UDPRX_MeasurementsIntervalSecs), 0);
    QCOMPARE(GetSettingsStringValue(TestManager_UserId), QString());
    QVERIFY(!QFile::exists(settingsFile));

    SaveSettingsValue(UX_DontAskFeedback, 1);

    // The entries that were only read are written with an empty type. The file lists all three in
    // name order, while the reloaded snapshot below lists them in id order.
    const QByteArray expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<settings>\n"
        "    <setting name=\"TestManager_UserId\" type=\"\">0000000001</setting>\n"
        "    <setting name=\"UDPRX_MeasurementsIntervalSecs\" type=\"\">0000000001</setting>\n"
        "    <setting name=\"UX_DontAskFeedback\" type=\"int\">1</setting>\n"
        "</settings>\n";
    QCOMPARE(ReadWholeFile(settingsFile), expected);

    // The empty entries come back as entries without value.
    InitializeSettings();
    const QMap<int, QVariant> loaded = GetSettingsSnapshot();
    // The store's keys come back in id order, which differs here from the file's name order.
    QCOMPARE(loaded.keys(), (QList<int>{UDPRX_MeasurementsIntervalSecs, UX_DontAskFeedback,
                                        TestManager_UserId}));
    QVERIFY(!loaded.value(UDPRX_MeasurementsIntervalSecs).isValid());
    QVERIFY(!loaded.value(TestManager_UserId).isValid());
    QCOMPARE(loaded.value(UX_DontAskFeedback), QVariant(1));
}

void Tst_settings::valuesRoundTripThroughFile_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("element"); // the written element, after the name attribute

    QTest::newRow("int") << QVariant(-7) << "type=\"int\">-7</setting>";
    QTest::newRow("bool") << QVariant(true) << "type=\"bool\">true</setting>";
    // The double is written with enough digits to read back as the same value, so 0.1 + 0.2 keeps
    // its last digit.
    QTest::newRow("double") << QVariant(0.1 + 0.2)
                            << "type=\"double\">0.30000000000000004</setting>";
    QTest::newRow("uint") << QVariant(4000000000u) << "type=\"uint\">4000000000</setting>";
    QTest::newRow("qlonglong") << QVariant(qlonglong(-5000000000))
                               << "type=\"qlonglong\">-5000000000</setting>";
    QTest::newRow("qulonglong") << QVariant(qulonglong(18446744073709551615ull))
                                << "type=\"qulonglong\">18446744073709551615</setting>";
    // In text, double quotes are escaped as entities and single quotes are left as they are.
    QTest::newRow("QString with markup characters")
        << QVariant(QStringLiteral("a<b & \"c\" 'd'>"))
        << "type=\"QString\">a&lt;b &amp; &quot;c&quot; 'd'&gt;</setting>";
    QTest::newRow("QString with non-Latin text") << QVariant(QStringLiteral("Grüße, Ωmega"))
                                                 << "type=\"QString\">Grüße, Ωmega</setting>";

    const QVariant list(QStringList{QStringLiteral("one"), QString(), QStringLiteral("three")});
    // Lists and byte arrays are written in the DataStreamHex form under their own type name.
    QTest::newRow("QStringList") << list
                                 << "type=\"QStringList\">" + DataStreamHex(list) + "</setting>";
    const QVariant bytes(QByteArray("\x00\x7f\x80\xff", 4));
    QTest::newRow("QByteArray") << bytes
                                << "type=\"QByteArray\">" + DataStreamHex(bytes) + "</setting>";
}

void Tst_settings::valuesRoundTripThroughFile()
{
    QFETCH(QVariant, value);
    QFETCH(QString, element);

    // The save writes the file at once, so the file can be read straight after it.
    SaveSettingsValue(TestManager_UserDefinedAgentId, value);
    const QString written = QString::fromUtf8(ReadWholeFile(settingsFile));
    QVERIFY2(written.contains(QStringLiteral("<setting name=\"TestManager_UserDefinedAgentId\" ") +
                              element),
             qPrintable(written));

    InitializeSettings();
    const QVariantMap expected{{QStringLiteral("TestManager_UserDefinedAgentId"), value}};
    // After the reload, both type and value must match, not just compare equal through conversion.
    const QString difference = DescribeMapDifference(ByName(GetSettingsSnapshot()), expected);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void Tst_settings::unchangedValueIsNotWritten_data()
{
    QTest::addColumn<QVariant>("stored");
    // Selects which SaveSettingsValue overload saves the new value. rewritten says whether that
    // save must touch the file.
    QTest::addColumn<QString>("overload"); // "int", "QString" or "QVariant"
    QTest::addColumn<QVariant>("saved");
    QTest::addColumn<bool>("rewritten");

    QTest::newRow("same int through int") << QVariant(1) << "int" << QVariant(1) << false;
    QTest::newRow("same text through QString")
        << QVariant(QStringLiteral("10.0.0.2")) << "QString" << QVariant(QStringLiteral("10.0.0.2"))
        << false;
    // The int overload treats an int equal to a stored number text as unchanged. For example,
    // stored "30" against 30 skips the write and keeps the stored type QString.
    QTest::newRow("int equal to stored number text")
        << QVariant(QStringLiteral("30")) << "int" << QVariant(30) << false;
    QTest::newRow("other int through int") << QVariant(1) << "int" << QVariant(2) << true;
    QTest::newRow("other text through QString")
        << QVariant(QStringLiteral("a")) << "QString" << QVariant(QStringLiteral("b")) << true;
    // The QVariant overload writes even when the value is unchanged.
    QTest::newRow("same int through QVariant") << QVariant(1) << "QVariant" << QVariant(1) << true;
    QTest::newRow("same text through QVariant")
        << QVariant(QStringLiteral("a")) << "QVariant" << QVariant(QStringLiteral("a")) << true;
}

void Tst_settings::unchangedValueIsNotWritten()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, overload);
    QFETCH(QVariant, saved);
    QFETCH(bool, rewritten);

    SaveSettingsValue(UDPTX_UI_DestinationPort, stored);
    // A marker in place of the document shows whether the next save touched the file.
    const QByteArray marker = "not rewritten";
    // If the next save writes the file, the marker is replaced. If the save is skipped, the marker
    // stays.
    QVERIFY(WriteWholeFile(settingsFile, marker));

    if (overload == QLatin1String("int"))
        SaveSettingsValue(UDPTX_UI_DestinationPort, saved.toInt());
    else if (overload == QLatin1String("QString"))
        SaveSettingsValue(UDPTX_UI_DestinationPort, saved.toString());
    else
        SaveSettingsValue(UDPTX_UI_DestinationPort, saved);

    const QByteArray content = ReadWholeFile(settingsFile);
    if (rewritten) {
        // A rewrite must show the saved value under its own type name. For the int overload that
        // type is int.
        QVERIFY2(content.contains("<setting name=\"UDPTX_UI_DestinationPort\" type=\"" +
                                  QByteArray(saved.typeName()) + "\">" +
                                  saved.toString().toUtf8() + "</setting>"),
                 content.constData());
    } else {
        QCOMPARE(content, marker);
        // A skipped save also leaves the stored value's type alone.
        QCOMPARE(GetSettingsSnapshot().value(UDPTX_UI_DestinationPort).userType(),
                 stored.userType());
    }
}

void Tst_settings::saveThatCannotOpenLeavesRecord_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("parent is a regular file") << "parentIsFile";
    QTest::newRow("directory does not exist") << "missingDirectory";
    QTest::newRow("target is a directory") << "targetIsDirectory";
}

void Tst_settings::saveThatCannotOpenLeavesRecord()
{
    QFETCH(QString, kind);

    // Each row gets its own path in scratch, named after its data tag with spaces turned into
    // underscores. For example, "parent is a regular file" becomes "parent_is_a_regular_file".
    const QString base = scratch.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(
        QLatin1Char(' '), QLatin1Char('_')));
    QString target;
    if (kind == QLatin1String("parentIsFile")) {
        // A regular file where a folder is needed makes opening the target below it fail.
        QVERIFY(WriteWholeFile(base, "a regular file"));
        target = base + QStringLiteral("/agent.settings.xml");
    } else if (kind == QLatin1String("missingDirectory")) {
        target = base + QStringLiteral("/no/such/dir/agent.settings.xml");
    } else {
        // mkpath creates a folder at the target's own name, so the save finds a directory where it
        // wants a file.
        QVERIFY(QDir().mkpath(base + QStringLiteral("/agent.settings.xml")));
        target = base + QStringLiteral("/agent.settings.xml");
    }

    SaveSettingsValue(TestManager_UserId, QStringLiteral("kept"));
    const QString record = QStringLiteral("could not open settings file to write");
    const int before = CountSettingsRecords(TraceLevelError, record);
    // The failure must come back as an error record, not as an exception that reaches the caller.
    try {
        SaveSettingsToFile(target);
    } catch (const std::exception& e) {
        QFAIL(qPrintable(QStringLiteral("exception reached the caller: ") + e.what()));
    }
    QCOMPARE(CountSettingsRecords(TraceLevelError, record), before + 1);
    // The store keeps the value even though the file could not be written.
    QCOMPARE(GetSettingsStringValue(TestManager_UserId), QStringLiteral("kept"));
    if (kind == QLatin1String("targetIsDirectory"))
        QVERIFY(QFileInfo(target).isDir());
    else
        QVERIFY(!QFileInfo::exists(target));
}

void Tst_settings::failedWriteKeepsOldFile_data()
{
    QTest::addColumn<int>("valueLength");
    QTest::addColumn<int>("sizeLimit"); // bytes

    // Qt buffers writes up to 16 KiB and writes larger blocks directly; both paths must fail.
    QTest::newRow("document smaller than the write buffer") << 400 << 300;
    QTest::newRow("document larger than the write buffer") << 20000 << 30000;
}

void Tst_settings::failedWriteKeepsOldFile()
{
    QFETCH(int, valueLength);
    QFETCH(int, sizeLimit);

    // The file size limit makes the write of the new document fail part-way, as a full disk
    // would (root ignores permission bits, so they cannot make it fail).
    QTemporaryDir directory;
    QVERIFY2(directory.isValid(), qPrintable(directory.errorString()));
    const QString target = directory.filePath(QStringLiteral("agent.settings.xml"));
    const QByteArray oldDocument = SettingsDocument(
        "    <setting name=\"UX_DontAskFeedback\" type=\"int\">1</setting>\n");
    QVERIFY(WriteWholeFile(target, oldDocument));

    SaveSettingsValue(UDPTX_UI_DestinationHost, QString(valueLength, QLatin1Char('h')));
    SaveSettingsValue(TestManager_UserId, QString(valueLength, QLatin1Char('u')));
    // The test's own settings file holds the same store, so its size proves that the new document
    // exceeds the limit.
    QVERIFY(QFileInfo(settingsFile).size() > sizeLimit);

    const QString record = QStringLiteral("could not open settings file to write");
    const int before = CountSettingsRecords(TraceLevelError, record);

    struct rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = rlim_t(sizeLimit);
    // A write past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With the
    // signal ignored, the write fails with an error instead.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // Between setting and restoring the limit, nothing can return early, so later tests are never
    // left running under the limit.
    SaveSettingsToFile(target);
    const int restored = setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    QCOMPARE(restored, 0);

    // The target still holds its earlier document byte for byte after the failed save.
    QCOMPARE(ReadWholeFile(target), oldDocument);
    // No temporary file is left behind.
    const QDir::Filters everything = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden;
    QCOMPARE(QDir(directory.path()).entryList(everything),
             QStringList{QStringLiteral("agent.settings.xml")});
    QCOMPARE(CountSettingsRecords(TraceLevelError, record), before + 1);

    // Without the limit the same save goes through.
    SaveSettingsToFile(target);
    // Without the limit, the same store writes the same document as the test's own settings file.
    QCOMPARE(ReadWholeFile(target), ReadWholeFile(settingsFile));
}

void Tst_settings::readersRaceSaves()
{
    // Receiving threads read while the GUI thread saves; a second thread saves as well, as a
    // sender stream may. Values read must always be whole values that were written, never older
    // than one already seen, and a file written later must never be replaced by an older one.
    constexpr int saves = 150;
    // readerCount threads read. The main thread and one more thread save, in rounds 1 to saves.
    constexpr int readerCount = 3;
    constexpr int portBase = 1000;
    constexpr int binBase = 2000;
    // The starting values sit at each base, with text index 0, so every reader's monotonic check
    // starts from known values.
    SaveSettingsValue(UDPTX_UI_DestinationPort, portBase);
    SaveSettingsValue(UDPTX_UI_DestinationHost, StressText(0));
    SaveSettingsValue(UDPRX_JitterHistogramBinSizeMcs, binBase);

    // Read once before the race, so that its empty entry is in every snapshot the writers take.
    GetSettingsStringValue(TestManager_UserDefinedAgentId);

    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::atomic<int> sawFinal{0};
    std::mutex failureMutex;
    QStringList failures;
    // The threads gather their failures here for the test thread to report, keeping the first ten
    // only.
    auto fail = [&](const QString& what) {
        std::lock_guard<std::mutex> lock(failureMutex);
        if (failures.size() < 10)
            failures << what;
    };

    // The second writer's go signal: it saves round k only once round has reached k.
    std::atomic<int> round{0};
    std::vector<std::thread> threads;
    // Declared after threads, so it runs first on every way out. It stops the readers and lets the
    // writer finish before the vector destroys its threads, since destroying a std::thread that is
    // still joinable ends the process. Setting round to saves releases the writer from any wait.
    const ScopeExit joinThreads([&] {
        stop.store(true);
        round.store(saves);
        for (std::thread& thread : threads)
            thread.join();
    });
    for (int r = 0; r < readerCount; ++r) {
        threads.emplace_back([&] {
            // Each reader keeps the last values it saw. A read must never fall below them or rise
            // past the final values. A torn text gives -1, which fails as lower than the last
            // index.
            int lastPort = portBase;
            int lastText = 0;
            int lastBin = binBase;
            bool reportedFinal = false;
            started.fetch_add(1);
            while (!stop.load()) {
                const int port = GetSettingsInt32Value(UDPTX_UI_DestinationPort);
                const int text = StressTextIndex(GetSettingsStringValue(UDPTX_UI_DestinationHost));
                const int bin = GetSettingsInt32Value(UDPRX_JitterHistogramBinSizeMcs);
                // A read of an id nobody writes still takes the inserting lookup, which copies
                // the store while a writer's snapshot shares it.
                if (!GetSettingsStringValue(TestManager_UserDefinedAgentId).isEmpty())
                    fail(QStringLiteral("unwritten id has a value"));
                if (port < lastPort || port > portBase + saves)
                    fail(QStringLiteral("port %1 after %2").arg(port).arg(lastPort));
                if (text < lastText || text > saves)
                    fail(QStringLiteral("host text %1 after %2").arg(text).arg(lastText));
                if (bin < lastBin || bin > binBase + saves)
                    fail(QStringLiteral("bin size %1 after %2").arg(bin).arg(lastBin));
                lastPort = port;
                lastText = text;
                lastBin = bin;
                // A reader counts itself once, the first time it sees all three final values
                // together.
                if (!reportedFinal && port == portBase + saves && text == saves &&
                    bin == binBase + saves) {
                    reportedFinal = true;
                    sawFinal.fetch_add(1);
                }
            }
        });
    }
    // The saves start only once every reader is running, so the reads overlap the whole race.
    while (started.load() < readerCount)
        std::this_thread::yield();

    // The two writers save in lock-step rounds, so their file writes overlap in every round;
    // after each round the file must hold what the store holds.
    std::atomic<int> roundSaved{0};
    // The second writer saves the bin size in step with the main thread's rounds, so its file
    // writes overlap the main thread's.
    threads.emplace_back([&] {
        for (int k = 1; k <= saves; ++k) {
            while (round.load() < k)
                std::this_thread::yield();
            SaveSettingsValue(UDPRX_JitterHistogramBinSizeMcs, binBase + k);
            roundSaved.store(k);
        }
    });
    QStringList staleFiles;
    for (int k = 1; k <= saves; ++k) {
        // Releases the second writer for this round before the main thread's own two saves.
        round.store(k);
        SaveSettingsValue(UDPTX_UI_DestinationPort, portBase + k);
        SaveSettingsValue(UDPTX_UI_DestinationHost, StressText(k));
        // Waits for the second writer's save of this round, so both writers' files for round k
        // have been written before the file is checked.
        while (roundSaved.load() < k)
            std::this_thread::yield();
        QFile file(settingsFile);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
        // In round k the file must hold port 1000 + k, StressText(k) and bin size 2000 + k, the
        // same as the store. A difference means an older document replaced a newer one.
        const QString difference =
            DescribeMapDifference(SettingsXmlProcedures::ImportSettingsFromXml(&file),
                                  ByName(GetSettingsSnapshot()));
        if (!difference.isEmpty() && staleFiles.size() < 5)
            staleFiles << QStringLiteral("round %1: %2").arg(k).arg(difference);
    }
    QVERIFY2(staleFiles.isEmpty(), qPrintable(staleFiles.join(QLatin1Char('\n'))));

    // Each reader must finally see the last round's values, within 30 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(sawFinal.load(), readerCount, 30000);
    stop.store(true);
    // The readers keep running until the ScopeExit joins them, so failures is read under the
    // mutex.
    std::lock_guard<std::mutex> lock(failureMutex);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
}

void Tst_settings::textThatXmlCannotHoldKeepsOldFile_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("readsBack");

    // Code units from the high and low surrogate ranges. Alone, they form no character, and the
    // XML document cannot hold them.
    const QChar highSurrogate(0xd83d);
    const QChar lowSurrogate(0xde00);
    QTest::newRow("unpaired high surrogate in the middle")
        << QStringLiteral("user") + highSurrogate + QStringLiteral("name") << false;
    QTest::newRow("unpaired high surrogate at the end")
        << QStringLiteral("user") + highSurrogate << false;
    QTest::newRow("unpaired low surrogate") << QString(lowSurrogate) + QStringLiteral("x") << false;
    // Control characters other than tab, line feed and carriage return cannot appear in XML text.
    QTest::newRow("control character SOH") << QStringLiteral("a\x01" "b") << false;
    QTest::newRow("escape character") << QStringLiteral("\x1b[1m") << false;
    QTest::newRow("NUL character") << QString(QChar(0)) + QStringLiteral("x") << false;
    QTest::newRow("surrogate and control character together")
        << QString(highSurrogate) + QStringLiteral("\x02") << false;
    // Texts that XML does hold are saved as before.
    QTest::newRow("paired surrogates (an emoji)")
        << QStringLiteral("a") + highSurrogate + lowSurrogate << true;
    QTest::newRow("tab and line feed") << QStringLiteral("a\tb\nc") << true;
    QTest::newRow("markup characters") << QStringLiteral("<&>\"'") << true;
    QTest::newRow("blanks only") << QStringLiteral("   ") << true;
}

// A save whose document would not read back as written leaves the old file, which the next
// start reads, and the save's level-3 record; the value stays in the store for this run.
void Tst_settings::textThatXmlCannotHoldKeepsOldFile()
{
    QFETCH(QString, text);
    QFETCH(bool, readsBack);

    const QByteArray oldDocument = SettingsDocument(
        "    <setting name=\"TestManager_UserId\" type=\"QString\">old user</setting>\n"
        "    <setting name=\"UX_DontAskFeedback\" type=\"int\">1</setting>\n");
    QVERIFY(WriteWholeFile(settingsFile, oldDocument));
    InitializeSettings();
    QCOMPARE(GetSettingsStringValue(TestManager_UserId), QStringLiteral("old user"));

    const QString record = QStringLiteral("could not open settings file to write");
    const int before = CountSettingsRecords(TraceLevelError, record);
    // The save updates the store even when the file refuses the new text, so the getter returns
    // the new text for this run.
    SaveSettingsValue(TestManager_UserId, text);
    QCOMPARE(GetSettingsStringValue(TestManager_UserId), text);

    if (readsBack) {
        QCOMPARE(CountSettingsRecords(TraceLevelError, record), before);
        // A text that XML can hold is written and survives a reload.
        InitializeSettings();
        QCOMPARE(GetSettingsStringValue(TestManager_UserId), text);
    } else {
        QCOMPARE(CountSettingsRecords(TraceLevelError, record), before + 1);
        // A refused text leaves the earlier document on disk byte for byte.
        QCOMPARE(ReadWholeFile(settingsFile), oldDocument);
        const QString unreadable = QStringLiteral("can not read settings xml file: ");
        const int unreadableBefore =
            GetRecentTrace(TraceListingMaxCount, TraceLevelError).count(unreadable);
        // The kept file must load without any record that it is unreadable, and it gives back the
        // old user.
        InitializeSettings();
        QCOMPARE(GetRecentTrace(TraceListingMaxCount, TraceLevelError).count(unreadable),
                 unreadableBefore);
        QCOMPARE(GetSettingsStringValue(TestManager_UserId), QStringLiteral("old user"));
        QCOMPARE(GetSettingsInt32Value(UX_DontAskFeedback), 1);
    }
    // Either way the other settings survive the next start.
    QCOMPARE(GetSettingsInt32Value(UX_DontAskFeedback), 1);
}

// A FIFO in place of the settings file would block the start until some process wrote to it.
void Tst_settings::fifoInPlaceOfFileIsRefused()
{
    QFile::remove(settingsFile);
    // A FIFO at the settings path: opening it for reading would block until some writer opened it.
    QCOMPARE(::mkfifo(QFile::encodeName(settingsFile).constData(), 0600), 0);
    // Removes the FIFO however the test ends, so no later step meets it at the settings path.
    const ScopeExit removeFifo([this] { QFile::remove(settingsFile); });

    const QString record =
        QStringLiteral("can not read settings xml file: Settings file is not a regular file");
    const int before = CountSettingsRecords(TraceLevelError, record);
    std::atomic<bool> done{false};
    // The load runs on its own thread, so the test can give up on it after 30 seconds instead of
    // hanging.
    std::thread loader([&done] {
        InitializeSettings();
        done = true;
    });
    QElapsedTimer waited;
    waited.start();
    while (!done && waited.elapsed() < 30000)
        QThread::msleep(10);
    const bool finished = done;
    if (!finished) {
        // Releases the blocked open, so the test can end.
        const int writer =
            ::open(QFile::encodeName(settingsFile).constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    }
    loader.join();
    QVERIFY2(finished, "loading blocked on the FIFO");
    // A refused FIFO gives one error record and an empty store.
    QCOMPARE(CountSettingsRecords(TraceLevelError, record), before + 1);
    QVERIFY(GetSettingsSnapshot().isEmpty());
}

// A settings file that is a link to a file elsewhere stays a link, and a saved file keeps the
// permissions its user gave it.
void Tst_settings::saveKeepsLinkAndMode()
{
    QTemporaryDir directory;
    QVERIFY2(directory.isValid(), qPrintable(directory.errorString()));
    const QString real = directory.filePath(QStringLiteral("real.xml"));
    const QString link = directory.filePath(QStringLiteral("agent.settings.xml"));
    QVERIFY(WriteWholeFile(real, SettingsDocument("")));
    // Mode 0600 on the real file. The save must keep it.
    QVERIFY(QFile::setPermissions(real, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    // The settings path is a symbolic link to real.xml in the same folder.
    QVERIFY(QFile::link(real, link));

    SaveSettingsValue(TestManager_UserId, QStringLiteral("linked"));
    SaveSettingsToFile(link);

    // The link is still a link after the save, and the new content is in the file it points to.
    QVERIFY(QFileInfo(link).isSymLink());
    QVERIFY(ReadWholeFile(real).contains("type=\"QString\">linked</setting>"));
    struct stat status = {};
    QCOMPARE(::stat(QFile::encodeName(real).constData(), &status), 0);
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    const QDir::Filters everything = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden;
    // The folder holds only the link and the real file, so the save left no other file behind.
    QCOMPARE(QDir(directory.path()).entryList(everything),
             (QStringList{QStringLiteral("agent.settings.xml"), QStringLiteral("real.xml")}));
}

namespace {

// Runs the settings child; its stdout holds the values it loaded, its stderr its level-3 records.
struct ChildRun
{
    // false when the child did not end within the wait.
    bool finished = false;
    // -1 when the child did not exit normally, such as after a crash.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QString Describe() const
    {
        return QStringLiteral("exit code %1\nstdout:\n%2\nstderr:\n%3")
            .arg(exitCode)
            .arg(QString::fromLocal8Bit(out), QString::fromLocal8Bit(err));
    }
};

ChildRun RunSettingsChild(const QString& program, const QStringList& arguments,
                          const QString& locale)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // LANG and LANGUAGE are removed and LC_ALL is set, which overrides every other LC_ variable,
    // so the child runs under exactly the locale the data row names.
    environment.remove(QStringLiteral("LANG"));
    environment.remove(QStringLiteral("LANGUAGE"));
    environment.insert(QStringLiteral("LC_ALL"), locale);
    child.setProcessEnvironment(environment);
    child.start(program, arguments);
    ChildRun run;
    // Waits up to 120 seconds. The output is read after the child ends, whether or not it
    // finished.
    run.finished = child.waitForFinished(120000);
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    run.out = child.readAllStandardOutput();
    run.err = child.readAllStandardError();
    return run;
}

// Opens the path as raw bytes, so a folder name that is not valid in the locale's encoding is used
// exactly as created. Gives an empty array when the open fails.
QByteArray ReadRawPath(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDONLY);
    if (fd < 0)
        return QByteArray();
    QByteArray content;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof(chunk))) > 0)
        content.append(chunk, static_cast<int>(n));
    ::close(fd);
    return content;
}

bool CopyExecutableTo(const QString& source, const QByteArray& target)
{
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = input.readAll();
    const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (fd < 0)
        return false;
    bool ok = true;
    qint64 done = 0;
    // write may accept fewer bytes than asked, so the loop goes on from done until every byte is
    // written or a write fails.
    while (ok && done < bytes.size()) {
        const ssize_t n =
            ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        ok = n > 0;
        done += n;
    }
    // The mode given to open is reduced by the umask and does not apply to a file that already
    // exists, so chmod sets 0755 explicitly.
    return ::close(fd) == 0 && ok && ::chmod(target.constData(), 0755) == 0;
}

} // namespace

void Tst_settings::savesBesideExecutable_data()
{
    QTest::addColumn<QByteArray>("folderName");
    QTest::addColumn<int>("executableNameLength");
    QTest::addColumn<bool>("readOnlyFolder");
    QTest::addColumn<QString>("locale");

    // The settings file's name is the executable's and 13 more characters; 255 is the most a
    // name may have, so a temporary name made by appending to it no longer fits.
    QTest::newRow("executable name of 236 characters") << QByteArray("long") << 236 << false
                                                       << "C.UTF-8";
    QTest::newRow("executable name of 242 characters, the longest with room for the suffix")
        << QByteArray("longest") << 242 << false << "C.UTF-8";
    QTest::newRow("read-only folder with a writable settings file")
        << QByteArray("install") << 5 << true << "C.UTF-8";
    // The same bytes as folder name under two locales: the settings path must survive whether or
    // not the locale decodes it as UTF-8.
    QTest::newRow("folder name not valid UTF-8 under a UTF-8 locale")
        << QByteArray("agent-\xff\xfe-\xe9t\xe9") << 5 << false << "C.UTF-8";
    QTest::newRow("folder name not valid UTF-8 under the C locale")
        << QByteArray("agent-\xff\xfe-\xe9t\xe9") << 5 << false << "C";
    QTest::newRow("read-only folder whose name is not valid UTF-8, long executable name")
        << QByteArray("\xc3(-ro") << 240 << true << "C.UTF-8";
}

// A copy of a small program that uses the settings module runs from the folder under test: a
// first run saves two values (two saves), a second run must load both from the file beside it.
void Tst_settings::savesBesideExecutable()
{
    QFETCH(QByteArray, folderName);
    QFETCH(int, executableNameLength);
    QFETCH(bool, readOnlyFolder);
    QFETCH(QString, locale);

    // Root ignores a folder's permissions; the child then gives up root for the user nobody.
    const bool asNobody = readOnlyFolder && ::geteuid() == 0;
    if (asNobody && ::getpwnam("nobody") == nullptr)
        QSKIP("running as root and there is no user nobody to run the read-only folder case as");

    QTemporaryDir root;
    QVERIFY2(root.isValid(), qPrintable(root.errorString()));
    // The user nobody must reach the folder (QTemporaryDir makes it private).
    QCOMPARE(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    const QByteArray folder = QFile::encodeName(root.path()) + '/' + folderName;
    QCOMPARE(::mkdir(folder.constData(), 0755), 0);
    // The executable's name is executableNameLength repetitions of 'a', inside the folder under
    // test.
    const QByteArray executable = folder + '/' + QByteArray(executableNameLength, 'a');
    QVERIFY(CopyExecutableTo(QStringLiteral(SETTINGSCHILD_PATH), executable));
    const QByteArray settingsPath = executable + ".settings.xml";
    // Started through a link with a plain name: the child finds its settings from the path of
    // its executable itself, which is the link's target.
    const QString link = root.filePath(QStringLiteral("run"));
    // The link lives outside the folder, so the settings file beside the link's name cannot be the
    // one found.
    QCOMPARE(::symlink(executable.constData(), QFile::encodeName(link).constData()), 0);

    // Gives the folder its write permission back when the test ends, so QTemporaryDir can delete
    // it.
    const ScopeExit restoreFolder([folder] { ::chmod(folder.constData(), 0755); });
    if (readOnlyFolder) {
        const QByteArray existing = SettingsDocument(
            "    <setting name=\"UX_DontAskFeedback\" type=\"int\">1</setting>\n");
        // The settings file exists and is writable by anyone while the folder becomes read-only. A
        // save therefore cannot create a new file there and must write into the existing one.
        const int fd = ::open(settingsPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, existing.constData(), static_cast<size_t>(existing.size())),
                 static_cast<ssize_t>(existing.size()));
        ::close(fd);
        QCOMPARE(::chmod(settingsPath.constData(), 0666), 0);
        QCOMPARE(::chmod(folder.constData(), 0555), 0);
    }

    QStringList options;
    if (asNobody)
        options << QStringLiteral("--as-nobody");
    const ChildRun save = RunSettingsChild(
        link, options + QStringList{QStringLiteral("user-1"), QStringLiteral("agent-2")}, locale);
    QVERIFY2(save.finished, qPrintable(save.Describe()));
    // Exit code 5 is the child's report that it could not run as nobody, so the case is skipped
    // instead of failed.
    if (save.exitCode == 5)
        QSKIP(qPrintable(QStringLiteral("could not run as nobody: ") + save.Describe()));
    QVERIFY2(save.exitCode == 0, qPrintable(save.Describe()));
    // The save must not have failed to open the settings file for writing.
    QVERIFY2(!save.err.contains("could not open settings file to write"),
             qPrintable(save.Describe()));

    const QByteArray written = ReadRawPath(settingsPath);
    QVERIFY2(written.contains("type=\"QString\">user-1</setting>") &&
                 written.contains("type=\"QString\">agent-2</setting>"),
             written.constData());
    if (readOnlyFolder) {
        // In the read-only case, the setting that was already in the file must still be there
        // after the two saves.
        QVERIFY2(written.contains("<setting name=\"UX_DontAskFeedback\" type=\"int\">1</setting>"),
                 written.constData());
        QCOMPARE(::access(settingsPath.constData(), F_OK), 0);
    }

    const ChildRun load = RunSettingsChild(link, options, locale);
    QVERIFY2(load.finished && load.exitCode == 0, qPrintable(load.Describe()));
    // The child prints the two values it loaded, one per line, in this order.
    QCOMPARE(load.out,
             QByteArray("TestManager_UserId=user-1\nTestManager_UserDefinedAgentId=agent-2\n"));
    QVERIFY2(!load.err.contains("could not open settings file") &&
                 !load.err.contains("can not read settings xml file"),
             qPrintable(load.Describe()));

    // Nothing but the executable and its settings file is left in the folder.
    int entries = 0;
    if (DIR* listing = ::opendir(folder.constData())) {
        while (dirent* entry = ::readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                ++entries;
        }
        ::closedir(listing);
    }
    QCOMPARE(entries, 2);
}

// A package upgrade renames a new executable over the running one. Saves after that go on to the
// file beside the executable's name, which the next start reads, not to one named after the
// replaced file ("<name> (deleted).settings.xml").
void Tst_settings::executableReplacedWhileRunningKeepsItsSettingsFile()
{
    QTemporaryDir root;
    QVERIFY2(root.isValid(), qPrintable(root.errorString()));
    const QByteArray executable = QFile::encodeName(root.filePath(QStringLiteral("agent")));
    QVERIFY(CopyExecutableTo(QStringLiteral(SETTINGSCHILD_PATH), executable));
    // --upgrade-self has the child replace its own executable while it runs, and then save the two
    // values.
    const ChildRun save = RunSettingsChild(
        QFile::decodeName(executable), {QStringLiteral("--upgrade-self"), QStringLiteral("user-1"), QStringLiteral("agent-2")},
        QStringLiteral("C.UTF-8"));
    QVERIFY2(save.finished && save.exitCode == 0, qPrintable(save.Describe()));
    // No settings file may exist under the replaced file's name.
    QVERIFY2(::access((executable + " (deleted).settings.xml").constData(), F_OK) != 0,
             "saved beside the replaced file's name");
    // The values must be in the settings file named after the executable's path.
    const QByteArray written = ReadRawPath(executable + ".settings.xml");
    QVERIFY2(written.contains("type=\"QString\">user-1</setting>") && written.contains("type=\"QString\">agent-2</setting>"),
             written.constData());
    // The upgraded executable starts with them.
    const ChildRun load = RunSettingsChild(QFile::decodeName(executable), {}, QStringLiteral("C.UTF-8"));
    QVERIFY2(load.finished && load.exitCode == 0, qPrintable(load.Describe()));
    QCOMPARE(load.out, QByteArray("TestManager_UserId=user-1\nTestManager_UserDefinedAgentId=agent-2\n"));
}

QTEST_GUILESS_MAIN(Tst_settings)
#include "tst_settings.moc"
