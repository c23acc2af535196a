// The sender tab: its form, its buttons and totals, and the remote stream configuration, driven
// through the manager connection's real dispatch against streams that send to loopback sockets
// read by the test.

#include "core/common.h"
#include "core/exception.h"
#include "core/logging.h"
#include "manager/managerconnection.h"
#include "sender/udpsender.h"
#include "sender/udpsenderstreamsmodel.h"
#include "sender/udpsenderthread.h"
#include "sender/udptxstreamsconfig.h"
#include "settings/settings.h"
#include "freeport.h"
#include "grab.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableView>
#include <QUdpSocket>
#include <QXmlStreamReader>
#include <QtTest>

#include "messageboxcatcher.h"
#include "signalname.h"
#include "testenvironment.h"
#include "widgets.h"

#include <cmath>
#include <cstring>

Q_DECLARE_METATYPE(QXmlStreamReader::TokenType)

namespace {

template <typename T>
T ReadLittleEndian(const QByteArray& bytes, int offset)
{
    T value{};
    if (offset + static_cast<int>(sizeof(T)) <= bytes.size())
        std::memcpy(&value, bytes.constData() + offset, sizeof(T));
    return value;
}

struct Packet
{
    QByteArray bytes;
    uint16_t FormatId() const { return ReadLittleEndian<uint16_t>(bytes, 0); }
    int64_t SequenceNumber() const { return ReadLittleEndian<int64_t>(bytes, 8); }
    uint16_t MeasurementIntervalS() const { return ReadLittleEndian<uint16_t>(bytes, 24); }
};

// A loopback socket on a port of its own that collects what the streams send it.
class TestReceiver
{
public:
    TestReceiver()
    {
        if (!socket.bind(QHostAddress::LocalHost, 0))
            qFatal("cannot bind a loopback test socket");
    }
    int Port() const { return socket.localPort(); }

    // Reads every datagram waiting; returns how many arrived.
    int Drain()
    {
        int count = 0;
        while (socket.hasPendingDatagrams()) {
            QByteArray datagram(static_cast<int>(qMax<qint64>(socket.pendingDatagramSize(), 0)), '\0');
            const qint64 read = socket.readDatagram(datagram.data(), datagram.size());
            if (read < 0)
                break;
            datagram.resize(static_cast<int>(read));
            packets.append(Packet{datagram});
            ++count;
        }
        return count;
    }
    // Polled by QTRY_*: true once at least n packets arrived in total.
    bool HasAtLeast(int n)
    {
        Drain();
        return packets.size() >= n;
    }
    // True when nothing arrives for a few of the streams' 10 ms ticks.
    bool StaysQuiet()
    {
        Drain();
        QTest::qWait(150);
        return Drain() == 0;
    }

    QUdpSocket socket;
    QList<Packet> packets;
};

// A stream record of a udpTxStreamsConfig signal.
QString Record(const QString& host, int port, int bitsPerSecond, int sizeBytes, int intervalS = 0,
               int localPort = 0)
{
    return QStringLiteral("<udpTxStreamConfig DestinationHost='%1' DestinationPort='%2' "
                          "TargetBandwidthBitsPerSecond='%3' PacketSizeInBytes='%4' "
                          "MeasurementsIntervalS='%5' LocalPort='%6' />")
        .arg(host)
        .arg(port)
        .arg(bitsPerSecond)
        .arg(sizeBytes)
        .arg(intervalS)
        .arg(localPort);
}

QString Loopback()
{
    return QStringLiteral("127.0.0.1");
}

// The bandwidth that gives one packet of sizeBytes every 10 ms tick: 100 packets per second.
int HundredPacketsPerSecond(int sizeBytes)
{
    return sizeBytes * 8 * 100;
}

// Delivers a udpTxStreamsConfig with these records through the manager connection's dispatch.
void SendConfig(const QStringList& records)
{
    managerConnection->HandleResponseFromServer(
        ("<response><udpTxStreamsConfig>" + records.join(QString()) + "</udpTxStreamsConfig></response>")
            .toStdString());
}

QString NewestError()
{
    return GetRecentTrace(200, TraceLevelError).section(QStringLiteral("\r\n"), 0, 0);
}

UdpSenderThread* StreamTo(const UdpSender& tab, int destinationPort)
{
    for (UdpSenderThread* stream : tab.Streams()) {
        if (stream->DestinationPort() == destinationPort)
            return stream;
    }
    return nullptr;
}

QString RecordText(const UdpTxStreamConfigElement& r)
{
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9|%10")
        .arg(r.DestinationHost)
        .arg(r.DestinationPort)
        .arg(r.TargetBandwidthBitsPerSecond)
        .arg(r.PacketSizeInBytes)
        .arg(r.MeasurementsIntervalS)
        .arg(r.LocalPort)
        .arg(r.EnableReceiver)
        .arg(r.ReceiverObservationParams.codecPt)
        .arg(r.ReceiverObservationParams.jbMaxSizeMs)
        .arg(r.SendBackToSender);
}

} // namespace

class Tst_UdpSender : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase()
    {
        environment.Start(TestEnvironment::WithManagerConnection);
    }
    void cleanupTestCase() { DeinitializeManagerConnection(); }
    void init()
    {
        SaveSettingsValue(UDPTX_UI_DestinationHost, QString());
        SaveSettingsValue(UDPTX_UI_DestinationPort, 0);
    }

    // ---- The form ----

    void formTextsAndDefaults()
    {
        UdpSender tab;
        GrabIfAsked(&tab, QStringLiteral("udpsender"));
        QCOMPARE(Child<QLineEdit>(&tab, "sourceAddress")->text(), QString());
        QCOMPARE(Child<QLineEdit>(&tab, "sourcePort")->text(), QStringLiteral("13013"));
        QCOMPARE(Child<QLineEdit>(&tab, "destinationAddress")->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(Child<QLineEdit>(&tab, "destinationPort")->text(), QStringLiteral("14014"));
        QCOMPARE(Child<QRadioButton>(&tab, "customUdpPayload")->text(), QStringLiteral("Custom (user-defined)"));
        QVERIFY(!Child<QRadioButton>(&tab, "customUdpPayload")->isChecked());
        QCOMPARE(Child<QLabel>(&tab, "udpPayloadLabel")->text(), QStringLiteral("UDP payload (hex. string):"));
        QCOMPARE(Child<QPlainTextEdit>(&tab, "udpPayload")->toPlainText(),
                 QStringLiteral("0102030405060708090A0B0C0D0E0F"));
        QCOMPARE(Child<QRadioButton>(&tab, "norvastelleUdpPayload")->text(),
                 QStringLiteral("Norvastelle format (for jitter/loss measurements)"));
        QVERIFY(Child<QRadioButton>(&tab, "norvastelleUdpPayload")->isChecked());
        QCOMPARE(Child<QLabel>(&tab, "udpPayloadSizeLabel")->text(), QStringLiteral("UDP payload size:"));
        QCOMPARE(Child<QLineEdit>(&tab, "udpPayloadSize")->text(), QStringLiteral("192"));
        QCOMPARE(Child<QPushButton>(&tab, "sendSinglePacket")->text(), QStringLiteral("Send single packet"));
        QCOMPARE(Child<QRadioButton>(&tab, "targetModeIsBandwidth")->text(),
                 QStringLiteral("bandwidth (of UDP payload without headers):"));
        QVERIFY(Child<QRadioButton>(&tab, "targetModeIsBandwidth")->isChecked());
        QCOMPARE(Child<QLineEdit>(&tab, "targetBandwidthPerThread")->text(), QStringLiteral("64"));
        auto* units = Child<QComboBox>(&tab, "targetBandwidthPerThreadMultiplier");
        QStringList unitTexts;
        for (int i = 0; i < units->count(); ++i)
            unitTexts << units->itemText(i);
        QCOMPARE(unitTexts, (QStringList{"bps", "kbps", "Mbps", "Gbps"}));
        QCOMPARE(units->currentText(), QStringLiteral("kbps"));
        QCOMPARE(Child<QRadioButton>(&tab, "targetModeIsPacketsPerSecond")->text(), QStringLiteral("packets/second:"));
        QVERIFY(!Child<QRadioButton>(&tab, "targetModeIsPacketsPerSecond")->isChecked());
        QCOMPARE(Child<QLineEdit>(&tab, "targetPacketsPerSecond")->text(), QStringLiteral("100"));
        QCOMPARE(Child<QPushButton>(&tab, "startNewThread")->text(), QStringLiteral("Start new thread"));
        QCOMPARE(Child<QPushButton>(&tab, "stopAllThreads")->text(), QStringLiteral("Stop all threads"));

        QStringList labels;
        for (const QLabel* label : tab.findChildren<QLabel*>())
            labels << label->text();
        for (const char* caption : {"Source IP address (optional):", "Source UDP port:",
                                    "Destination host name/address:", "Destination UDP port:",
                                    "Bandwidth (UDP payload):", "Total (UDP payload):"})
            QVERIFY2(labels.contains(QLatin1String(caption)), caption);
        QStringList groupTitles;
        for (const QGroupBox* group : tab.findChildren<QGroupBox*>()) {
            groupTitles << group->title();
            const QSize least = group->title() == QLatin1String("UDP payload") ? QSize(350, 100)
                                                                                : QSize(300, 100);
            QVERIFY(group->minimumSize().width() >= least.width() &&
                    group->minimumSize().height() >= least.height());
            QCOMPARE(group->minimumSize(), group->minimumSizeHint().expandedTo(least));
        }
        groupTitles.sort();
        QCOMPARE(groupTitles, (QStringList{"Target rate for new thread", "UDP payload"}));

        // The constructor's toggles: the size field and the bandwidth fields show, their
        // alternatives do not.
        QVERIFY(Child<QLabel>(&tab, "udpPayloadLabel")->isHidden());
        QVERIFY(Child<QPlainTextEdit>(&tab, "udpPayload")->isHidden());
        QVERIFY(!Child<QLineEdit>(&tab, "udpPayloadSize")->isHidden());
        QVERIFY(!Child<QLabel>(&tab, "udpPayloadSizeLabel")->isHidden());
        QVERIFY(!Child<QLineEdit>(&tab, "targetBandwidthPerThread")->isHidden());
        QVERIFY(!Child<QComboBox>(&tab, "targetBandwidthPerThreadMultiplier")->isHidden());
        QVERIFY(Child<QLineEdit>(&tab, "targetPacketsPerSecond")->isHidden());
    }

    void radioButtonsToggleTheirFields()
    {
        UdpSender tab;
        Child<QRadioButton>(&tab, "customUdpPayload")->click();
        QVERIFY(!Child<QLabel>(&tab, "udpPayloadLabel")->isHidden());
        QVERIFY(!Child<QPlainTextEdit>(&tab, "udpPayload")->isHidden());
        QVERIFY(Child<QLineEdit>(&tab, "udpPayloadSize")->isHidden());
        QVERIFY(Child<QLabel>(&tab, "udpPayloadSizeLabel")->isHidden());
        Child<QRadioButton>(&tab, "norvastelleUdpPayload")->click();
        QVERIFY(Child<QPlainTextEdit>(&tab, "udpPayload")->isHidden());
        QVERIFY(!Child<QLineEdit>(&tab, "udpPayloadSize")->isHidden());

        Child<QRadioButton>(&tab, "targetModeIsPacketsPerSecond")->click();
        QVERIFY(Child<QLineEdit>(&tab, "targetBandwidthPerThread")->isHidden());
        QVERIFY(Child<QComboBox>(&tab, "targetBandwidthPerThreadMultiplier")->isHidden());
        QVERIFY(!Child<QLineEdit>(&tab, "targetPacketsPerSecond")->isHidden());
        Child<QRadioButton>(&tab, "targetModeIsBandwidth")->click();
        QVERIFY(!Child<QLineEdit>(&tab, "targetBandwidthPerThread")->isHidden());
        QVERIFY(Child<QLineEdit>(&tab, "targetPacketsPerSecond")->isHidden());
    }

    void savedDestination_data()
    {
        QTest::addColumn<QString>("savedHost");
        QTest::addColumn<int>("savedPort");
        QTest::addColumn<QString>("shownHost");
        QTest::addColumn<QString>("shownPort");
        QTest::newRow("nothing saved: form defaults") << QString() << 0 << "127.0.0.1" << "14014";
        QTest::newRow("host and port saved") << "192.0.2.7" << 5004 << "192.0.2.7" << "5004";
        QTest::newRow("host only") << "receiver.example" << 0 << "receiver.example" << "14014";
        QTest::newRow("port only") << QString() << 9 << "127.0.0.1" << "9";
    }
    void savedDestination()
    {
        QFETCH(QString, savedHost);
        QFETCH(int, savedPort);
        SaveSettingsValue(UDPTX_UI_DestinationHost, savedHost);
        SaveSettingsValue(UDPTX_UI_DestinationPort, savedPort);
        UdpSender tab;
        QTEST(Child<QLineEdit>(&tab, "destinationAddress")->text(), "shownHost");
        QTEST(Child<QLineEdit>(&tab, "destinationPort")->text(), "shownPort");
    }

    // The tab's actions leave entry and exit records of module UDPTX.
    void scopeRecords()
    {
        {
            UdpSender tab;
            TestReceiver receiver;
            Child<QLineEdit>(&tab, "destinationPort")->setText(QString::number(receiver.Port()));
            Child<QLineEdit>(&tab, "sourcePort")->setText(QStringLiteral("0"));
            tab.on_sendSinglePacket_clicked();
            tab.on_stopAllThreads_clicked();
            tab.RefreshUI();
            SendConfig({});
        }
        const QString listing = GetRecentTrace(2000, TraceLevelRoutine);
        for (const char* function : {"UdpSender", "~UdpSender", "on_sendSinglePacket_clicked",
                                     "on_stopAllThreads_clicked", "RefreshUI", "HandleSignal"}) {
            for (const char* mark : {">>", "<<"}) {
                const QString record = QStringLiteral("UDPTX] %1 @%2 @").arg(QLatin1String(mark), QLatin1String(function));
                QVERIFY2(listing.contains(record), qPrintable(record));
            }
        }
    }

    // ---- The udpTxStreamsConfig reader ----

    void reader_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<QXmlStreamReader::TokenType>("endToken");
        QTest::addColumn<QString>("endName");

        const QString full = QStringLiteral(
            "<udpTxStreamConfig DestinationHost='192.0.2.9' DestinationPort='5004' "
            "TargetBandwidthBitsPerSecond='65536' PacketSizeInBytes='192' MeasurementsIntervalS='10' "
            "LocalPort='13013' EnableReceiver='true' ReceiverObservationParams_codecPt='8' "
            "ReceiverObservationParams_jbMaxSizeMs='60' SendBackToSender='true'/>");
        const auto E = QXmlStreamReader::EndElement;
        const auto S = QXmlStreamReader::StartElement;

        QTest::newRow("every attribute")
            << full << QStringList{"192.0.2.9|5004|65536|192|10|13013|1|8|60|1"} << E << "udpTxStreamsConfig";
        QTest::newRow("missing attributes read as empty, 0 and false")
            << "<udpTxStreamConfig/>" << QStringList{"|0|0|0|0|0|0|0|0|0"} << E << "udpTxStreamsConfig";
        QTest::newRow("flags are true only for \"true\" exactly")
            << "<udpTxStreamConfig EnableReceiver='True' SendBackToSender='1'/>"
               "<udpTxStreamConfig EnableReceiver='true ' SendBackToSender='yes'/>"
            << QStringList{"|0|0|0|0|0|0|0|0|0", "|0|0|0|0|0|0|0|0|0"} << E << "udpTxStreamsConfig";
        QTest::newRow("integers that are not decimal numbers read as 0")
            << "<udpTxStreamConfig DestinationPort='0x10' PacketSizeInBytes='12ab' LocalPort='1e3' "
               "TargetBandwidthBitsPerSecond='99999999999' MeasurementsIntervalS='-5'/>"
            << QStringList{"|0|0|0|-5|0|0|0|0|0"} << E << "udpTxStreamsConfig";
        QTest::newRow("escaped host text") << "<udpTxStreamConfig DestinationHost='a&amp;b'/>"
                                           << QStringList{"a&b|0|0|0|0|0|0|0|0|0"} << E << "udpTxStreamsConfig";
        QTest::newRow("empty element") << QString() << QStringList{} << E << "udpTxStreamsConfig";
        QTest::newRow("white space and records with end tags")
            << "\n  <udpTxStreamConfig DestinationPort='1'></udpTxStreamConfig>\n\t"
               "<udpTxStreamConfig DestinationPort='2'>  </udpTxStreamConfig>  "
            << QStringList{"|1|0|0|0|0|0|0|0|0", "|2|0|0|0|0|0|0|0|0"} << E << "udpTxStreamsConfig";
        QTest::newRow("an element of another name ends the list")
            << "<udpTxStreamConfig DestinationPort='1'/><udpRxStreamConfig/><udpTxStreamConfig DestinationPort='2'/>"
            << QStringList{"|1|0|0|0|0|0|0|0|0"} << S << "udpRxStreamConfig";
        QTest::newRow("a comment ends the list")
            << "<udpTxStreamConfig DestinationPort='1'/><!-- x --><udpTxStreamConfig DestinationPort='2'/>"
            << QStringList{"|1|0|0|0|0|0|0|0|0"} << QXmlStreamReader::Comment << QString();
        QTest::newRow("text that is not white space ends the list")
            << "<udpTxStreamConfig DestinationPort='1'/>text<udpTxStreamConfig DestinationPort='2'/>"
            << QStringList{"|1|0|0|0|0|0|0|0|0"} << QXmlStreamReader::Characters << QString();
        QTest::newRow("a child inside a record ends the list")
            << "<udpTxStreamConfig DestinationPort='1'><x/></udpTxStreamConfig>"
            << QStringList{"|1|0|0|0|0|0|0|0|0"} << S << "x";
        QTest::newRow("first child of another name")
            << "<other/><udpTxStreamConfig DestinationPort='2'/>" << QStringList{} << S << "other";
        QTest::newRow("records are read from the first start element on")
            << "leading text<udpTxStreamConfig DestinationPort='3'/>" << QStringList{"|3|0|0|0|0|0|0|0|0"} << E
            << "udpTxStreamsConfig";
    }
    void reader()
    {
        QFETCH(QString, xml);
        QFETCH(QStringList, records);
        QFETCH(QXmlStreamReader::TokenType, endToken);
        QFETCH(QString, endName);
        QXmlStreamReader reader("<response><udpTxStreamsConfig>" + xml +
                                "</udpTxStreamsConfig><next/></response>");
        QVERIFY(reader.readNextStartElement());
        QVERIFY(reader.readNextStartElement());
        QCOMPARE(reader.name(), QLatin1String("udpTxStreamsConfig"));
        QStringList read;
        for (const UdpTxStreamConfigElement& record : ReadUdpTxStreamsConfig(&reader))
            read << RecordText(record);
        QCOMPARE(read, records);
        QCOMPARE(reader.tokenType(), endToken);
        QCOMPARE(reader.name().toString(), endName);
        QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    }

    void readerOfSelfClosedList()
    {
        QXmlStreamReader reader(QStringLiteral("<r><udpTxStreamsConfig/><next/></r>"));
        reader.readNextStartElement();
        reader.readNextStartElement();
        QVERIFY(ReadUdpTxStreamsConfig(&reader).isEmpty());
        QVERIFY(reader.isEndElement());
        QCOMPARE(reader.name(), QLatin1String("udpTxStreamsConfig"));
    }

    void readerAtTheEndOfBrokenInput()
    {
        QXmlStreamReader reader(QStringLiteral("<r><udpTxStreamsConfig><udpTxStreamConfig DestinationPort='1'/>"));
        reader.readNextStartElement();
        reader.readNextStartElement();
        const QList<UdpTxStreamConfigElement> records = ReadUdpTxStreamsConfig(&reader);
        QCOMPARE(records.size(), 1);
        QVERIFY(reader.hasError());
    }

    // ---- The checks of an in-place update ----

    void updateChecks_data()
    {
        QTest::addColumn<int>("sizeBytes");
        QTest::addColumn<int>("bitsPerSecond");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("tickMs");
        QTest::addColumn<int>("packetsPerTick");
        const QString tooSmall = QStringLiteral("UDP packet size is too small for Norvastelle format");
        const QString tooLarge = QStringLiteral(
            "Assertion failed. Following expression is false: cfg->PacketSizeInBytes <= minAllocatedDataLength");
        const QString noBandwidth = QStringLiteral(
            "Assertion failed. Following expression is false: cfg->TargetBandwidthBitsPerSecond > 0");
        QTest::newRow("64 kbit/s of 192 bytes: 23.4375 ms apart") << 192 << 65536 << QString() << 23 << 1;
        QTest::newRow("smallest size") << 24 << 19200 << QString() << 10 << 1;
        QTest::newRow("largest size") << 10000 << 8000000 << QString() << 10 << 1;
        QTest::newRow("1 bit/s of 10000 bytes: one packet in 80000 s") << 10000 << 1 << QString() << 80000000 << 1;
        QTest::newRow("size 23") << 23 << 65536 << tooSmall << 0 << 0;
        QTest::newRow("negative size") << -1 << 65536 << tooSmall << 0 << 0;
        QTest::newRow("size 10001") << 10001 << 65536 << tooLarge << 0 << 0;
        QTest::newRow("bandwidth 0") << 192 << 0 << noBandwidth << 0 << 0;
        QTest::newRow("negative bandwidth") << 192 << -8 << noBandwidth << 0 << 0;
        QTest::newRow("size checked before bandwidth") << 10 << 0 << tooSmall << 0 << 0;
        QTest::newRow("too many packets per tick")
            << 24 << 2147483647 << QStringLiteral("invalid numberOfPacketsPerTick") << 0 << 0;
    }
    void updateChecks()
    {
        QFETCH(int, sizeBytes);
        QFETCH(int, bitsPerSecond);
        QFETCH(QString, error);
        UdpTxStreamConfigElement record;
        record.PacketSizeInBytes = sizeBytes;
        record.TargetBandwidthBitsPerSecond = bitsPerSecond;
        try {
            const UdpSenderPacing pacing = PacingForRemoteUpdate(&record);
            QVERIFY2(error.isEmpty(), qPrintable("accepted, expected: " + error));
            QTEST(pacing.tickMs, "tickMs");
            QTEST(pacing.numberOfPacketsPerTick, "packetsPerTick");
        } catch (const Exception& e) {
            QCOMPARE(QString::fromLatin1(e.what()), error);
        }
    }

    // ---- The checks of a record's attribute texts ----

    // A valid record with some attributes changed ("name=value;...", "name" alone: left out) is
    // refused with the sender form's kind of message: the start, the value quoted, the attribute
    // and what it allows; start empty: accepted.
    void recordRefusals_data()
    {
        QTest::addColumn<QString>("changes");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("allowed");
        const QString bind = QStringLiteral("Failed to open local port to send UDP stream");
        const QString anyLocalPort = QStringLiteral("a whole number from 0 to 65535 (0: any free port)");
        const QString tooSmall = QStringLiteral("UDP packet size is too small for Norvastelle format. Minimum size is 24");
        const QString sizes = QStringLiteral("a whole number from 24 to 65527");
        const QString port = QStringLiteral("invalid destinationPort");
        const QString destinationPorts = QStringLiteral("a whole number from 1 to 65535 (0 only with SendBackToSender='true')");
        const QString bits = QStringLiteral("invalid targetBitsPerSecond");
        const QString bitRates = QStringLiteral("a whole number of bits per second from 1 to 2147483647");
        const QString interval = QStringLiteral("invalid measurement interval");
        const QString intervals = QStringLiteral("a whole number of seconds from 0 to 65535 (0: the receiver's setting)");
        const QString codec = QStringLiteral("invalid codec payload type");
        const QString codecs = QStringLiteral("an RTP payload type from 0 to 127");
        const QString buffer = QStringLiteral("invalid jitter buffer size");
        const QString buffers = QStringLiteral("a whole number of milliseconds from 0 to 10000 (0: no simulation)");
        const QString noHost = QStringLiteral("DNS lookup failed: No host name given");
        const QString hosts = QStringLiteral("a host name or an IP address (or SendBackToSender='true')");
        QTest::newRow("valid") << "" << "" << "" << "" << "";
        QTest::newRow("valid, only the needed attributes")
            << "LocalPort;MeasurementsIntervalS;ReceiverObservationParams_codecPt;ReceiverObservationParams_jbMaxSizeMs"
            << "" << "" << "" << "";
        QTest::newRow("valid, largest values")
            << "LocalPort=65535;MeasurementsIntervalS=65535;ReceiverObservationParams_codecPt=127;"
               "ReceiverObservationParams_jbMaxSizeMs=10000;PacketSizeInBytes=65527;DestinationPort=65535"
            << "" << "" << "" << "";
        QTest::newRow("valid send-back without destination")
            << "DestinationHost=;DestinationPort=0;SendBackToSender=true" << "" << "" << "" << "";
        QTest::newRow("LocalPort 65536") << "LocalPort=65536" << bind << "LocalPort" << "65536" << anyLocalPort;
        QTest::newRow("LocalPort -1") << "LocalPort=-1" << bind << "LocalPort" << "-1" << anyLocalPort;
        QTest::newRow("LocalPort not a number") << "LocalPort=1e3" << bind << "LocalPort" << "1e3" << anyLocalPort;
        QTest::newRow("PacketSizeInBytes 23") << "PacketSizeInBytes=23" << tooSmall << "PacketSizeInBytes" << "23" << sizes;
        QTest::newRow("PacketSizeInBytes beyond any datagram")
            << "PacketSizeInBytes=65528"
            << "UDP packet size is too large for one datagram. Maximum size is 65527" << "PacketSizeInBytes"
            << "65528" << sizes;
        QTest::newRow("PacketSizeInBytes not a number")
            << "PacketSizeInBytes=12ab" << tooSmall << "PacketSizeInBytes" << "12ab" << sizes;
        QTest::newRow("PacketSizeInBytes missing") << "PacketSizeInBytes" << tooSmall << "PacketSizeInBytes" << "0" << sizes;
        QTest::newRow("DestinationHost empty") << "DestinationHost=" << noHost << "DestinationHost" << "" << hosts;
        QTest::newRow("DestinationHost blank") << "DestinationHost=  " << noHost << "DestinationHost" << "  " << hosts;
        QTest::newRow("DestinationPort 0") << "DestinationPort=0" << port << "DestinationPort" << "0" << destinationPorts;
        QTest::newRow("DestinationPort 65536")
            << "DestinationPort=65536" << port << "DestinationPort" << "65536" << destinationPorts;
        QTest::newRow("DestinationPort hexadecimal")
            << "DestinationPort=0x10" << port << "DestinationPort" << "0x10" << destinationPorts;
        QTest::newRow("send-back DestinationPort 70000")
            << "SendBackToSender=true;DestinationPort=70000" << port << "DestinationPort" << "70000"
            << "a whole number from 0 to 65535";
        QTest::newRow("bandwidth 0") << "TargetBandwidthBitsPerSecond=0" << bits << "TargetBandwidthBitsPerSecond" << "0"
                                     << bitRates;
        QTest::newRow("bandwidth negative")
            << "TargetBandwidthBitsPerSecond=-64000" << bits << "TargetBandwidthBitsPerSecond" << "-64000" << bitRates;
        QTest::newRow("bandwidth beyond 32 bits")
            << "TargetBandwidthBitsPerSecond=2147483648" << bits << "TargetBandwidthBitsPerSecond" << "2147483648"
            << bitRates;
        QTest::newRow("bandwidth with a unit")
            << "TargetBandwidthBitsPerSecond=64k" << bits << "TargetBandwidthBitsPerSecond" << "64k" << bitRates;
        QTest::newRow("bandwidth too fast for 24-byte packets")
            << "TargetBandwidthBitsPerSecond=2147483647;PacketSizeInBytes=24" << "invalid numberOfPacketsPerTick"
            << "TargetBandwidthBitsPerSecond" << "2147483647"
            << "a rate that 24-byte packets carry: it needs 11.2M packets/second, at most 10000000 are sent";
        QTest::newRow("interval negative")
            << "MeasurementsIntervalS=-1" << interval << "MeasurementsIntervalS" << "-1" << intervals;
        QTest::newRow("interval beyond 16 bits")
            << "MeasurementsIntervalS=65536" << interval << "MeasurementsIntervalS" << "65536" << intervals;
        QTest::newRow("codec 128") << "ReceiverObservationParams_codecPt=128" << codec
                                   << "ReceiverObservationParams_codecPt" << "128" << codecs;
        QTest::newRow("codec negative") << "ReceiverObservationParams_codecPt=-1" << codec
                                        << "ReceiverObservationParams_codecPt" << "-1" << codecs;
        QTest::newRow("jitter buffer negative") << "ReceiverObservationParams_jbMaxSizeMs=-60" << buffer
                                                << "ReceiverObservationParams_jbMaxSizeMs" << "-60" << buffers;
        QTest::newRow("jitter buffer absurd") << "ReceiverObservationParams_jbMaxSizeMs=10001" << buffer
                                              << "ReceiverObservationParams_jbMaxSizeMs" << "10001" << buffers;
        const QString dscp = QStringLiteral("invalid DSCP");
        const QString dscps = QStringLiteral("a whole number from 0 to 63 or a class name such as EF, AF41 or CS0");
        QTest::newRow("Dscp 46") << "Dscp=46" << "" << "" << "" << "";
        QTest::newRow("Dscp as a class name") << "Dscp=af41" << "" << "" << "" << "";
        QTest::newRow("Dscp as the list shows it") << "Dscp=EF 46" << "" << "" << "" << "";
        QTest::newRow("Dscp 64") << "Dscp=64" << dscp << "Dscp" << "64" << dscps;
        QTest::newRow("Dscp empty") << "Dscp=" << dscp << "Dscp" << "" << dscps;
        QTest::newRow("Dscp name and number disagree") << "Dscp=EF 34" << dscp << "Dscp" << "EF 34" << dscps;
        QTest::newRow("first problem in the form's order")
            << "TargetBandwidthBitsPerSecond=0;LocalPort=99999" << bind << "LocalPort" << "99999" << anyLocalPort;
    }
    void recordRefusals()
    {
        QFETCH(QString, changes);
        QFETCH(QString, start);
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, allowed);
        QMap<QString, QString> attributes{{"DestinationHost", "127.0.0.1"},
                                          {"DestinationPort", "5004"},
                                          {"TargetBandwidthBitsPerSecond", "64000"},
                                          {"PacketSizeInBytes", "160"},
                                          {"MeasurementsIntervalS", "10"},
                                          {"LocalPort", "0"},
                                          {"EnableReceiver", "true"},
                                          {"ReceiverObservationParams_codecPt", "18"},
                                          {"ReceiverObservationParams_jbMaxSizeMs", "60"}};
        for (const QString& change : changes.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            if (change.contains(QLatin1Char('=')))
                attributes[change.section(QLatin1Char('='), 0, 0)] = change.section(QLatin1Char('='), 1);
            else
                attributes.remove(change);
        }
        QString element = QStringLiteral("<udpTxStreamConfig");
        for (auto it = attributes.cbegin(); it != attributes.cend(); ++it)
            element += QStringLiteral(" %1='%2'").arg(it.key(), it.value());
        QXmlStreamReader reader("<udpTxStreamsConfig>" + element + "/></udpTxStreamsConfig>");
        reader.readNextStartElement();
        const QList<UdpTxStreamConfigElement> records = ReadUdpTxStreamsConfig(&reader);
        QCOMPARE(records.size(), 1);
        const QString expected =
            start.isEmpty() ? QString() : QStringLiteral("%1: \"%2\" in %3 is not %4").arg(start, value, field, allowed);
        QCOMPARE(records.first().Refusal, expected);
    }

    // ---- HandleSignal ----

    void signalNameIsChecked()
    {
        UdpSender tab;
        QCOMPARE(CheckRefusesSignalOfAnotherName(&tab, QStringLiteral("<udpRxStreamsConfig/>"),
                                                 QStringLiteral("udpTxStreamsConfig")),
                 QString());
    }

    void handlerReadsThroughItsElement()
    {
        UdpSender tab;
        QXmlStreamReader reader(QStringLiteral("<r><udpTxStreamsConfig>\n</udpTxStreamsConfig><next/></r>"));
        reader.readNextStartElement();
        reader.readNextStartElement();
        bool handled = false;
        tab.HandleSignal(&reader, &handled);
        QVERIFY(handled);
        QVERIFY(reader.isEndElement());
        QCOMPARE(reader.name(), QLatin1String("udpTxStreamsConfig"));
    }

    // ---- The remote configuration against real streams ----

    void remoteConfigStartsStreams()
    {
        UdpSender tab;
        TestReceiver receiver;
        SendConfig({Record(Loopback(), receiver.Port(), HundredPacketsPerSecond(100), 100, 7)});
        QCOMPARE(tab.Streams().size(), 1);
        QTRY_VERIFY(receiver.HasAtLeast(3));
        // The first packet is the stream's first: sequence number 0, long header carrying the
        // interval.
        const Packet& first = receiver.packets.first();
        QCOMPARE(first.SequenceNumber(), int64_t(0));
        QCOMPARE(first.bytes.size(), 100);
        QCOMPARE(first.FormatId(), uint16_t(0xABC1));
        QCOMPARE(first.MeasurementIntervalS(), uint16_t(7));
        QCOMPARE(tab.getUxReport(), QByteArray("1 streams"));
    }

    void emptyConfigStopsEveryStream_data()
    {
        QTest::addColumn<QString>("document");
        QTest::newRow("no children") << "<response><udpTxStreamsConfig></udpTxStreamsConfig></response>";
        QTest::newRow("self-closed") << "<response><udpTxStreamsConfig/></response>";
        QTest::newRow("white space only") << "<response>\n<udpTxStreamsConfig>\n  \n</udpTxStreamsConfig>\n</response>";
    }
    void emptyConfigStopsEveryStream()
    {
        QFETCH(QString, document);
        UdpSender tab;
        TestReceiver fromTab;
        TestReceiver fromManager;
        Child<QLineEdit>(&tab, "sourcePort")->setText(QStringLiteral("0"));
        Child<QLineEdit>(&tab, "destinationPort")->setText(QString::number(fromTab.Port()));
        Child<QLineEdit>(&tab, "targetBandwidthPerThread")->setText(QStringLiteral("150"));
        // The remote stream first: a configuration stops every stream it does not list.
        SendConfig({Record(Loopback(), fromManager.Port(), HundredPacketsPerSecond(64), 64)});
        tab.on_startNewThread_clicked();
        QCOMPARE(tab.Streams().size(), 2);
        QTRY_VERIFY(fromTab.HasAtLeast(1) && fromManager.HasAtLeast(1));

        managerConnection->HandleResponseFromServer(document.toStdString());
        QCOMPARE(tab.Streams().size(), 0);
        QCOMPARE(tab.getUxReport(), QByteArray());
        QVERIFY(fromTab.StaysQuiet());
        QVERIFY(fromManager.StaysQuiet());
    }

    void sameConfigKeepsStreamsRunning()
    {
        UdpSender tab;
        TestReceiver a;
        TestReceiver b;
        const QStringList config{Record(Loopback(), a.Port(), HundredPacketsPerSecond(60), 60),
                                 Record(Loopback(), b.Port(), HundredPacketsPerSecond(80), 80, 5)};
        SendConfig(config);
        const QList<UdpSenderThread*> started = tab.Streams();
        QCOMPARE(started.size(), 2);
        QTRY_VERIFY(a.HasAtLeast(3) && b.HasAtLeast(3));
        for (int round = 0; round < 3; ++round) {
            SendConfig(config);
            QCOMPARE(tab.Streams(), started);
        }
        const int beforeA = a.packets.size();
        const int beforeB = b.packets.size();
        QTRY_VERIFY(a.HasAtLeast(beforeA + 3) && b.HasAtLeast(beforeB + 3));
        // No restart: the sequence numbers only grow, and only the very first packet is 0.
        for (const TestReceiver* receiver : {&a, &b}) {
            for (int i = 1; i < receiver->packets.size(); ++i)
                QVERIFY2(receiver->packets.at(i).SequenceNumber() > receiver->packets.at(i - 1).SequenceNumber(),
                         qPrintable(QStringLiteral("packet %1").arg(i)));
        }
    }

    void changedRecordUpdatesTheRunningStream()
    {
        UdpSender tab;
        TestReceiver receiver;
        SendConfig({Record(Loopback(), receiver.Port(), HundredPacketsPerSecond(100), 100, 7)});
        UdpSenderThread* stream = tab.Streams().value(0);
        QVERIFY(stream);
        QTRY_VERIFY(receiver.HasAtLeast(2));

        // 300-byte packets at 12 kbit/s: 200 ms apart.
        SendConfig({Record(Loopback(), receiver.Port(), 12000, 300, 30)});
        QCOMPARE(tab.Streams(), QList<UdpSenderThread*>{stream});
        QCOMPARE(stream->PacketSize(), 300);
        QCOMPARE(stream->TickMs(), 200);
        QCOMPARE(stream->NumberOfPacketsPerTick(), 1);
        receiver.Drain();
        const int before = receiver.packets.size();
        QTRY_VERIFY(receiver.HasAtLeast(before + 2));
        const Packet& updated = receiver.packets.last();
        QCOMPARE(updated.bytes.size(), 300);
        QCOMPARE(updated.FormatId(), uint16_t(0xABC1));
        QCOMPARE(updated.MeasurementIntervalS(), uint16_t(30));
        QVERIFY(updated.SequenceNumber() > receiver.packets.at(before - 1).SequenceNumber());
    }

    // A host name is looked up into an address whose text never equals the name: the stream is
    // built and stopped within the same call, every time.
    void hostNameNeverMatches()
    {
        UdpSender tab;
        TestReceiver receiver;
        const QString record = Record(QStringLiteral("localhost"), receiver.Port(), HundredPacketsPerSecond(50), 50);
        const QString creating = QStringLiteral("creating TX stream to localhost:%1 ").arg(receiver.Port());
        for (int call = 1; call <= 2; ++call) {
            SendConfig({record});
            QCOMPARE(tab.Streams().size(), 0);
            const QString notable = GetRecentTrace(400, TraceLevelNotable);
            QVERIFY2(notable.count(creating) == call, qPrintable(notable));
        }
    }

    void twoRecordsForOneStreamSecondWins()
    {
        UdpSender tab;
        TestReceiver receiver;
        SendConfig({Record(Loopback(), receiver.Port(), HundredPacketsPerSecond(100), 100),
                    Record(Loopback(), receiver.Port(), HundredPacketsPerSecond(200), 200, 3)});
        QCOMPARE(tab.Streams().size(), 1);
        UdpSenderThread* stream = tab.Streams().first();
        QCOMPARE(stream->PacketSize(), 200);

        SendConfig({Record(Loopback(), receiver.Port(), HundredPacketsPerSecond(120), 120, 1),
                    Record(Loopback(), receiver.Port(), HundredPacketsPerSecond(240), 240, 9)});
        QCOMPARE(tab.Streams(), QList<UdpSenderThread*>{stream});
        QCOMPARE(stream->PacketSize(), 240);
        receiver.Drain();
        const int before = receiver.packets.size();
        QTRY_VERIFY(receiver.HasAtLeast(before + 2));
        QCOMPARE(receiver.packets.last().bytes.size(), 240);
        QCOMPARE(receiver.packets.last().MeasurementIntervalS(), uint16_t(9));
    }

    // Streams a, b and c run; the new configuration updates a, has a record that cannot be
    // applied second (an update of b, or a new stream to e), starts d and leaves c out. The bad
    // record is refused alone, with an error record that names the attribute, the value and what
    // is allowed: b keeps its settings and runs on, e is not started, and the valid records take
    // effect all the same (a updated, d started, c stopped).
    void failingRecordIsRefusedAlone_data()
    {
        QTest::addColumn<bool>("failsAsUpdateOfB");
        QTest::addColumn<int>("sizeBytes");
        QTest::addColumn<int>("bitsPerSecond");
        QTest::addColumn<QString>("error");
        const QString tooSmall = QStringLiteral("no stream started for it: UDP packet size is too small for "
                                                "Norvastelle format. Minimum size is 24: \"20\" in PacketSizeInBytes "
                                                "is not a whole number from 24 to 65527");
        const QString noBandwidth = QStringLiteral(
            "invalid targetBitsPerSecond: \"0\" in TargetBandwidthBitsPerSecond is not a whole number of bits per "
            "second from 1 to 2147483647");
        QTest::newRow("update: size below 24")
            << true << 20 << 16000 << QString(tooSmall).replace("no stream started for it", "its running stream keeps its settings");
        QTest::newRow("update: size above the running stream's buffer")
            << true << 10001 << 16000
            << "UDP packet size is too large for a running stream: \"10001\" in PacketSizeInBytes is not a whole "
               "number from 24 to 10000 for a stream updated in place";
        QTest::newRow("update: no bandwidth") << true << 100 << 0 << noBandwidth;
        QTest::newRow("update: too many packets per tick")
            << true << 24 << 2147483647
            << "invalid numberOfPacketsPerTick: \"2147483647\" in TargetBandwidthBitsPerSecond is not a rate that "
               "24-byte packets carry: it needs 11.2M packets/second, at most 10000000 are sent";
        QTest::newRow("new stream: size below 24") << false << 20 << 16000 << tooSmall;
        QTest::newRow("new stream: no bandwidth") << false << 100 << 0 << noBandwidth;
        QTest::newRow("new stream: size beyond one IPv4 datagram")
            << false << 65508 << 16000
            << "no stream started for it: UDP packet size is too large for one datagram. Maximum size is 65507";
    }
    void failingRecordIsRefusedAlone()
    {
        QFETCH(bool, failsAsUpdateOfB);
        QFETCH(int, sizeBytes);
        QFETCH(int, bitsPerSecond);
        QFETCH(QString, error);
        UdpSender tab;
        TestReceiver a, b, c, d, e;
        SendConfig({Record(Loopback(), a.Port(), HundredPacketsPerSecond(100), 100),
                    Record(Loopback(), b.Port(), HundredPacketsPerSecond(100), 100, 4),
                    Record(Loopback(), c.Port(), HundredPacketsPerSecond(100), 100)});
        QCOMPARE(tab.Streams().size(), 3);
        UdpSenderThread* streamB = StreamTo(tab, b.Port());
        QVERIFY(streamB);
        const int tickMsB = streamB->TickMs();

        const int failingPort = failsAsUpdateOfB ? b.Port() : e.Port();
        SendConfig({Record(Loopback(), a.Port(), HundredPacketsPerSecond(150), 150),
                    Record(Loopback(), failingPort, bitsPerSecond, sizeBytes, 11),
                    Record(Loopback(), d.Port(), HundredPacketsPerSecond(100), 100)});
        QVERIFY2(NewestError().contains(QStringLiteral("UDPTX] udpTxStreamConfig 2 of 3 (DestinationHost '127.0.0.1') "
                                                       "refused, ")) &&
                     NewestError().contains(error + " @"),
                 qPrintable(NewestError()));
        // The newest error is the refusal: the dispatch met no error of its own after it.

        QCOMPARE(StreamTo(tab, a.Port())->PacketSize(), 150);
        QVERIFY(StreamTo(tab, d.Port()));
        QVERIFY(!StreamTo(tab, c.Port()));
        QVERIFY(!StreamTo(tab, e.Port()));
        QCOMPARE(tab.Streams().size(), failsAsUpdateOfB ? 3 : 2);
        QTRY_VERIFY(d.HasAtLeast(2));
        QVERIFY(e.StaysQuiet());
        if (!failsAsUpdateOfB)
            return;
        QCOMPARE(StreamTo(tab, b.Port()), streamB);
        QCOMPARE(streamB->PacketSize(), 100);
        QCOMPARE(streamB->TickMs(), tickMsB);
        b.Drain();
        const int before = b.packets.size();
        QTRY_VERIFY(b.HasAtLeast(before + 2));
        QCOMPARE(b.packets.last().bytes.size(), 100);
        QCOMPARE(b.packets.last().MeasurementIntervalS(), uint16_t(4));
    }

    // A document broken inside the list does not say which streams are wanted: nothing changes.
    void brokenDocumentChangesNothing()
    {
        UdpSender tab;
        TestReceiver a, b;
        SendConfig({Record(Loopback(), a.Port(), HundredPacketsPerSecond(100), 100)});
        UdpSenderThread* stream = tab.Streams().value(0);
        managerConnection->HandleResponseFromServer(
            ("<response><udpTxStreamsConfig>" + Record(Loopback(), b.Port(), HundredPacketsPerSecond(100), 100) +
             "<udpTxStreamConfig DestinationHost='")
                .toStdString());
        QVERIFY2(NewestError().contains(QLatin1String("Error parsing XML response from server: ")),
                 qPrintable(NewestError()));
        QCOMPARE(tab.Streams(), QList<UdpSenderThread*>{stream});
        QVERIFY(b.StaysQuiet());
    }

    // The dispatcher goes on from the token the handler stopped on.
    void dispatchContinuesAfterTheList()
    {
        UdpSender tab;
        TestReceiver a, b, c;
        const std::string document =
            ("<response><udpTxStreamsConfig>" + Record(Loopback(), a.Port(), HundredPacketsPerSecond(50), 50) +
             "</udpTxStreamsConfig><udpTxStreamsConfig>" +
             Record(Loopback(), a.Port(), HundredPacketsPerSecond(50), 50) +
             Record(Loopback(), b.Port(), HundredPacketsPerSecond(50), 50) + "</udpTxStreamsConfig></response>")
                .toStdString();
        managerConnection->HandleResponseFromServer(document);
        QCOMPARE(tab.Streams().size(), 2);
        UdpSenderThread* streamA = StreamTo(tab, a.Port());
        QVERIFY(streamA);

        // A comment ends the list: the record behind it is not part of the set, and the
        // dispatcher then meets it as an element of its own, which has no handler.
        managerConnection->HandleResponseFromServer(
            ("<response><udpTxStreamsConfig>" + Record(Loopback(), a.Port(), HundredPacketsPerSecond(50), 50) +
             "<!-- end -->" + Record(Loopback(), c.Port(), HundredPacketsPerSecond(50), 50) +
             "</udpTxStreamsConfig></response>")
                .toStdString());
        QCOMPARE(tab.Streams(), QList<UdpSenderThread*>{streamA});
        QVERIFY(GetRecentTrace(50, TraceLevelWarning)
                    .contains(QLatin1String("Client-side handler is not found for XML element 'udpTxStreamConfig'")));
    }

    // A record for a port no datagram can go to is refused before anything is built for it: no
    // socket is bound for it (its local port stays free) and the records around it are applied.
    void recordWithUnusablePortIsRefused_data()
    {
        QTest::addColumn<QString>("destinationPort");
        QTest::newRow("65536") << "65536";
        QTest::newRow("-1") << "-1";
        QTest::newRow("0 without send-back") << "0";
        QTest::newRow("not a number") << "50x";
    }
    void recordWithUnusablePortIsRefused()
    {
        QFETCH(QString, destinationPort);
        UdpSender tab;
        TestReceiver a, d;
        const int localPort = FreeUdpPort();
        const QString bad = Record(Loopback(), 1, HundredPacketsPerSecond(100), 100, 0, localPort)
                                .replace(QStringLiteral("DestinationPort='1'"),
                                         QStringLiteral("DestinationPort='%1'").arg(destinationPort));
        SendConfig({Record(Loopback(), a.Port(), HundredPacketsPerSecond(100), 100), bad,
                    Record(Loopback(), d.Port(), HundredPacketsPerSecond(100), 100)});
        QVERIFY2(NewestError().contains(QStringLiteral("] udpTxStreamConfig 2 of 3 (DestinationHost '127.0.0.1') "
                                                       "refused, no stream started for it: invalid destinationPort: "
                                                       "\"%1\" in DestinationPort is not a whole number from 1 to "
                                                       "65535 (0 only with SendBackToSender='true') @")
                                            .arg(destinationPort)),
                 qPrintable(NewestError()));
        QCOMPARE(tab.Streams().size(), 2);
        QVERIFY(StreamTo(tab, a.Port()));
        QVERIFY(StreamTo(tab, d.Port()));
        QVERIFY2(UdpPortIsFree(static_cast<quint16>(localPort)), "a socket was bound for the refused record");
        QTRY_VERIFY(a.HasAtLeast(2));
        QTRY_VERIFY(d.HasAtLeast(2));
    }

    // A configuration that changes a running stream's rate: from the next moment on the stream
    // sends at the new rate, without a pause or a burst for what it sent before.
    void changedRateHoldsAtOnce_data()
    {
        QTest::addColumn<int>("oldBitsPerSecond");
        QTest::addColumn<int>("newBitsPerSecond");
        QTest::newRow("128 kbit/s cut to 64 kbit/s") << 128000 << 64000;
        QTest::newRow("64 kbit/s raised to 128 kbit/s") << 64000 << 128000;
    }
    void changedRateHoldsAtOnce()
    {
        QFETCH(int, oldBitsPerSecond);
        QFETCH(int, newBitsPerSecond);
        const int sizeBytes = 100;
        UdpSender tab;
        TestReceiver receiver;
        SendConfig({Record(Loopback(), receiver.Port(), oldBitsPerSecond, sizeBytes, 1)});
        QCOMPARE(tab.Streams().size(), 1);
        QTest::qWait(2000);
        receiver.Drain();
        QVERIFY(!receiver.packets.isEmpty());

        // The new interval marks the packets sent after the update.
        SendConfig({Record(Loopback(), receiver.Port(), newBitsPerSecond, sizeBytes, 2)});
        QElapsedTimer sinceUpdate;
        sinceUpdate.start();
        QCOMPARE(tab.Streams().size(), 1);
        while (sinceUpdate.elapsed() < 2000) {
            QTest::qWait(20);
            receiver.Drain();
        }
        const double seconds = sinceUpdate.nsecsElapsed() / 1e9;
        int newPackets = 0;
        for (const Packet& packet : qAsConst(receiver.packets))
            newPackets += packet.MeasurementIntervalS() == 2 ? 1 : 0;
        const double bitsPerSecond = newPackets * sizeBytes * 8 / seconds;
        QVERIFY2(std::fabs(bitsPerSecond / newBitsPerSecond - 1) <= 0.05,
                 qPrintable(QStringLiteral("%1 bit/s in the %2 s after the update, %3 wanted")
                                .arg(bitsPerSecond).arg(seconds).arg(newBitsPerSecond)));
    }

    // Two tab streams with the same destination and local port 0 both answer one record: the
    // first in list order is updated, and both are wanted.
    void firstMatchingStreamIsUpdated()
    {
        UdpSender tab;
        TestReceiver receiver;
        auto* sourcePort = Child<QLineEdit>(&tab, "sourcePort");
        Child<QLineEdit>(&tab, "destinationPort")->setText(QString::number(receiver.Port()));
        for (int i = 0; i < 2; ++i) {
            sourcePort->setText(QStringLiteral("0"));
            tab.on_startNewThread_clicked();
        }
        const QList<UdpSenderThread*> streams = tab.Streams();
        QCOMPARE(streams.size(), 2);
        SendConfig({Record(Loopback(), receiver.Port(), HundredPacketsPerSecond(333), 333)});
        QCOMPARE(tab.Streams(), streams);
        QCOMPARE(streams.at(0)->PacketSize(), 333);
        QCOMPARE(streams.at(1)->PacketSize(), 192);
    }

    // A stream with a custom payload has a buffer of the payload's length only; a record that
    // matches it keeps it running as it is.
    void customPayloadStreamIsNotUpdated()
    {
        UdpSender tab;
        TestReceiver receiver;
        Child<QRadioButton>(&tab, "customUdpPayload")->setChecked(true);
        Child<QPlainTextEdit>(&tab, "udpPayload")->setPlainText(QStringLiteral("C0FFEE"));
        Child<QLineEdit>(&tab, "sourcePort")->setText(QStringLiteral("0"));
        Child<QLineEdit>(&tab, "destinationPort")->setText(QString::number(receiver.Port()));
        Child<QRadioButton>(&tab, "targetModeIsPacketsPerSecond")->setChecked(true);
        tab.on_startNewThread_clicked();
        QCOMPARE(tab.Streams().size(), 1);
        UdpSenderThread* stream = tab.Streams().first();
        QVERIFY(!stream->IsNorvastelleFormat());

        SendConfig({Record(Loopback(), receiver.Port(), 8000000, 10000, 60)});
        QCOMPARE(tab.Streams(), QList<UdpSenderThread*>{stream});
        QCOMPARE(stream->PacketSize(), 3);
        QCOMPARE(stream->TickMs(), 10);
        receiver.Drain();
        const int before = receiver.packets.size();
        QTRY_VERIFY(receiver.HasAtLeast(before + 3));
        for (int i = 0; i < receiver.packets.size(); ++i)
            QCOMPARE(receiver.packets.at(i).bytes, QByteArray::fromHex("C0FFEE"));

        // Handling goes on behind it, even with values that a Norvastelle stream would refuse.
        TestReceiver other;
        SendConfig({Record(Loopback(), receiver.Port(), 0, 5, 60),
                    Record(Loopback(), other.Port(), HundredPacketsPerSecond(100), 100)});
        QCOMPARE(tab.Streams().size(), 2);
        QCOMPARE(tab.Streams().first(), stream);
        QCOMPARE(stream->PacketSize(), 3);
        QTRY_VERIFY(other.HasAtLeast(1));
    }

    // ---- The tab's buttons and totals ----

    void startNewThreadAdvancesSourcePort()
    {
        UdpSender tab;
        TestReceiver receiver;
        const int port = FreeUdpPort();
        auto* sourcePort = Child<QLineEdit>(&tab, "sourcePort");
        sourcePort->setText(QString::number(port));
        Child<QLineEdit>(&tab, "destinationPort")->setText(QString::number(receiver.Port()));
        QTest::mouseClick(Child<QPushButton>(&tab, "startNewThread"), Qt::LeftButton);
        QCOMPARE(tab.Streams().size(), 1);
        QCOMPARE(sourcePort->text(), QString::number(port + 1));
        QCOMPARE(tab.Streams().first()->LocalPort(), port);
        QTRY_VERIFY(receiver.HasAtLeast(1));
        QCOMPARE(receiver.packets.first().SequenceNumber(), int64_t(0));
        QCOMPARE(receiver.packets.first().bytes.size(), 192);
        // The destination of the built stream is remembered for the next start.
        QCOMPARE(GetSettingsStringValue(UDPTX_UI_DestinationHost), QStringLiteral("127.0.0.1"));
        QCOMPARE(GetSettingsInt32Value(UDPTX_UI_DestinationPort), receiver.Port());
    }

    // Bad input is refused before anything starts: one box whose text starts with the fixed text
    // and goes on to name the field, what was typed and what the field takes; the same text as an
    // error record in the log; no stream; the source port field unchanged. Refusals of the form's
    // own fields come before the stream is built (the destination is not even saved); a lookup or
    // a bind can only fail once tried, and names the host or the port and why.
    void failedStartShowsTheError_data()
    {
        QTest::addColumn<QVariantMap>("fields");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QStringList>("mentions");
        QTest::addColumn<bool>("destinationSaved");

        const QString tooSmall = QStringLiteral("UDP packet size is too small for Norvastelle format. Minimum size is 24");
        const QString tooLarge = QStringLiteral("UDP packet size is too large for one datagram. Maximum size is 65507");
        const QString payloadSize = QStringLiteral("in UDP payload size is not a whole number from 24 to 65507");
        const QString badPort = QStringLiteral("invalid destinationPort");
        const QString port = QStringLiteral("in Destination UDP port is not a whole number from 1 to 65535");
        const QString bindFailed = QStringLiteral("Failed to open local port to send UDP stream");
        const QString badHex = QStringLiteral("invalid UDP payload");
        const QString badRate = QStringLiteral("invalid targetPacketsPerSecond");
        const QString rate = QStringLiteral("in packets/second is not a whole number from 1 to 10000000");
        const QString badBits = QStringLiteral("invalid targetBitsPerSecond");
        const auto hex = [](const char* text) {
            return QVariantMap{{"customUdpPayload", true}, {"udpPayload", text}};
        };
        const auto pps = [](const char* text) {
            return QVariantMap{{"targetModeIsPacketsPerSecond", true}, {"targetPacketsPerSecond", text}};
        };
        const auto bandwidth = [](const char* text, const char* unit) {
            return QVariantMap{{"targetBandwidthPerThread", text}, {"targetBandwidthPerThreadMultiplier", unit}};
        };

        QTest::newRow("destination port abc") << QVariantMap{{"destinationPort", "abc"}} << badPort
                                              << QStringList{"\"abc\" " + port} << false;
        QTest::newRow("destination port 70000") << QVariantMap{{"destinationPort", "70000"}} << badPort
                                                << QStringList{"\"70000\" " + port} << false;
        QTest::newRow("destination port 65536") << QVariantMap{{"destinationPort", "65536"}} << badPort
                                                << QStringList{"\"65536\" " + port} << false;
        QTest::newRow("destination port 0 sends nothing") << QVariantMap{{"destinationPort", "0"}} << badPort
                                                          << QStringList{"\"0\" " + port} << false;
        QTest::newRow("destination port -1") << QVariantMap{{"destinationPort", "-1"}} << badPort
                                             << QStringList{"\"-1\" " + port} << false;
        QTest::newRow("payload size 100000") << QVariantMap{{"udpPayloadSize", "100000"}} << tooLarge
                                             << QStringList{"\"100000\" " + payloadSize} << false;
        QTest::newRow("payload size beyond one datagram") << QVariantMap{{"udpPayloadSize", "65508"}} << tooLarge
                                                          << QStringList{"\"65508\" " + payloadSize} << false;
        QTest::newRow("payload size 23") << QVariantMap{{"udpPayloadSize", "23"}} << tooSmall
                                         << QStringList{"\"23\" " + payloadSize} << false;
        QTest::newRow("payload size in words") << QVariantMap{{"udpPayloadSize", "big"}} << tooSmall
                                               << QStringList{"\"big\" " + payloadSize} << false;
        QTest::newRow("hex payload hello world")
            << hex("hello world") << badHex
            << QStringList{"\"hello world\" in UDP payload (hex. string) is not pairs of hexadecimal digits",
                           "\"h\" at position 1 is not a hexadecimal digit"}
            << false;
        QTest::newRow("hex payload of odd length")
            << hex("0102030") << badHex
            << QStringList{"\"0102030\" in UDP payload (hex. string)", "the digit \"0\" at position 7 has no second digit"}
            << false;
        QTest::newRow("hex payload split inside a pair")
            << hex("01 0 2") << badHex
            << QStringList{"\"01 0 2\" in UDP payload (hex. string)", "the digit \"0\" at position 4 has no second digit"}
            << false;
        QTest::newRow("hex payload, bad second digit")
            << hex("01 0g") << badHex
            << QStringList{"\"01 0g\" in UDP payload (hex. string)", "\"g\" at position 5 is not a hexadecimal digit"}
            << false;
        QTest::newRow("empty hex payload at a bandwidth")
            << hex("") << "invalid targetTimeBetweenSinglePacketsMs"
            << QStringList{"an empty UDP payload (hex. string) carries no bandwidth"} << false;
        QTest::newRow("packets/second abc") << pps("abc") << badRate << QStringList{"\"abc\" " + rate} << false;
        QTest::newRow("packets/second 0") << pps("0") << badRate << QStringList{"\"0\" " + rate} << false;
        QTest::newRow("packets/second 1.5") << pps("1.5") << badRate << QStringList{"\"1.5\" " + rate} << false;
        QTest::newRow("packets/second 20000000") << pps("20000000") << badRate
                                                 << QStringList{"\"20000000\" " + rate} << false;
        QTest::newRow("bandwidth in words")
            << bandwidth("fast", "kbps") << badBits
            << QStringList{"\"fast\" in bandwidth (kbps) is not a number"} << false;
        QTest::newRow("bandwidth with a decimal comma")
            << bandwidth("1,5", "Mbps") << badBits << QStringList{"\"1,5\" in bandwidth (Mbps) is not a number"}
            << false;
        QTest::newRow("bandwidth beyond 32 bits")
            << bandwidth("2147484", "kbps") << badBits
            << QStringList{"\"2147484\" in bandwidth (kbps) is not a rate from 1 bps to 2147483647 bps"} << false;
        QTest::newRow("bandwidth 3 Gbps")
            << bandwidth("3", "Gbps") << badBits
            << QStringList{"\"3\" in bandwidth (Gbps) is not a rate from 1 bps to 2147483647 bps"} << false;
        QTest::newRow("bandwidth 0")
            << bandwidth("0", "bps") << badBits
            << QStringList{"\"0\" in bandwidth (bps) is not a rate from 1 bps"} << false;
        QTest::newRow("more packets than 100000 per tick")
            << QVariantMap{{"targetBandwidthPerThread", "2000"}, {"targetBandwidthPerThreadMultiplier", "Mbps"},
                           {"udpPayloadSize", "24"}}
            << "invalid numberOfPacketsPerTick"
            << QStringList{"\"2000\" in bandwidth (Mbps) is not a rate that 24-byte packets carry"} << false;
        QTest::newRow("source port abc") << QVariantMap{{"sourcePort", "abc"}} << bindFailed
                                         << QStringList{"\"abc\" in Source UDP port is not a whole number from 0 to 65535"}
                                         << false;
        QTest::newRow("source address no address")
            << QVariantMap{{"sourceAddress", "999.1.1.1"}} << bindFailed
            << QStringList{"\"999.1.1.1\" in Source IP address (optional) is not an IP address"} << false;
        QTest::newRow("no destination host") << QVariantMap{{"destinationAddress", " "}}
                                             << "DNS lookup failed: No host name given"
                                             << QStringList{"in Destination host name/address"} << false;
        QTest::newRow("no addresses for the host")
            << QVariantMap{{"destinationAddress", "no-such-host.invalid"}} << "DNS lookup failed: "
            << QStringList{"for \"no-such-host.invalid\" in Destination host name/address"} << true;
        QTest::newRow("source port in use") << QVariantMap{{"sourcePort", "busy"}} << bindFailed
                                            << QStringList{": the port is in use"} << false;
        QTest::newRow("source address of no interface here")
            << QVariantMap{{"sourceAddress", "192.0.2.1"}} << bindFailed
            << QStringList{": 192.0.2.1 is not an address of this host"} << false;
    }
    void failedStartShowsTheError()
    {
        QFETCH(QVariantMap, fields);
        QFETCH(QString, start);
        QFETCH(QStringList, mentions);
        QFETCH(bool, destinationSaved);
        UdpSender tab;
        auto* sourcePort = Child<QLineEdit>(&tab, "sourcePort");
        sourcePort->setText(QStringLiteral("0"));
        QUdpSocket occupant;
        if (fields.value(QStringLiteral("sourcePort")) == QLatin1String("busy")) {
            QVERIFY(occupant.bind(QHostAddress::Any, 0, QUdpSocket::DontShareAddress));
            fields[QStringLiteral("sourcePort")] = QString::number(occupant.localPort());
            mentions.first().prepend(QStringLiteral("local port %1").arg(occupant.localPort()));
        }
        const QString sourcePortText = fields.value(QStringLiteral("sourcePort"), QStringLiteral("0")).toString();
        Fill(&tab, fields);
        for (const char* button : {"startNewThread", "sendSinglePacket"}) {
            MessageBoxCatcher catcher;
            QTest::mouseClick(Child<QPushButton>(&tab, button), Qt::LeftButton);
            QCOMPARE(catcher.seen, 1);
            QCOMPARE(catcher.title, QStringLiteral("Error"));
            QVERIFY2(catcher.text.startsWith(start), qPrintable(catcher.text));
            for (const QString& mention : qAsConst(mentions))
                QVERIFY2(catcher.text.contains(mention), qPrintable(catcher.text + QStringLiteral(" lacks ") + mention));
            const QString errors = GetRecentTrace(20, TraceLevelError);
            QVERIFY2(errors.contains(QStringLiteral("shown to the user: ") + catcher.text), qPrintable(errors));
            QCOMPARE(tab.Streams().size(), 0);
            QCOMPARE(sourcePort->text(), sourcePortText);
            // A stream being built saves its destination just before the lookup; a form refused
            // before the stream is built (or a source that cannot be bound) saves nothing.
            QCOMPARE(!GetSettingsStringValue(UDPTX_UI_DestinationHost).isEmpty(), destinationSaved);
        }
    }

    // "64 kbps" is 64000 bit/s: on the wire, measured from the packets' own send times over 2 s,
    // and on the tab, where the figure keeps a stable number of decimals.
    void kbpsAreThousandsOfBits()
    {
        UdpSender tab;
        TestReceiver receiver;
        Child<QLineEdit>(&tab, "sourcePort")->setText(QStringLiteral("0"));
        Child<QLineEdit>(&tab, "destinationPort")->setText(QString::number(receiver.Port()));
        QCOMPARE(Child<QLineEdit>(&tab, "targetBandwidthPerThread")->text(), QStringLiteral("64"));
        QCOMPARE(Child<QComboBox>(&tab, "targetBandwidthPerThreadMultiplier")->currentText(), QStringLiteral("kbps"));
        QTest::mouseClick(Child<QPushButton>(&tab, "startNewThread"), Qt::LeftButton);
        QCOMPARE(tab.Streams().size(), 1);
        QCOMPARE(tab.Streams().first()->TargetBitsPerSecond(), 64000);

        // Packets sent in the first 2 s after the first one, by their send times (offset 16, ns).
        constexpr int64_t windowNs = 2000000000;
        const auto sendTimeNs = [](const Packet& packet) { return ReadLittleEndian<int64_t>(packet.bytes, 16); };
        QTRY_VERIFY_WITH_TIMEOUT(receiver.HasAtLeast(1) && sendTimeNs(receiver.packets.last()) -
                                                                   sendTimeNs(receiver.packets.first()) >= windowNs,
                                 10000);
        const int64_t firstNs = sendTimeNs(receiver.packets.first());
        int64_t bytes = 0;
        for (const Packet& packet : qAsConst(receiver.packets)) {
            if (sendTimeNs(packet) - firstNs < windowNs)
                bytes += packet.bytes.size();
        }
        const double bitsPerSecond = bytes * 8 / (windowNs / 1e9);
        QVERIFY2(std::fabs(bitsPerSecond - 64000) <= 64000 * 0.03,
                 qPrintable(QStringLiteral("%1 bit/s").arg(bitsPerSecond)));

        auto* shown = Child<QLabel>(&tab, "currentTotalBandwidth");
        QTRY_VERIFY2(shown->text().startsWith(QLatin1String("64.0 kbps, ")), qPrintable(shown->text()));
        // For a person to look at: the running tab at its default, its smallest and a large size.
        tab.show();
        for (const QSize& size : {tab.size(), tab.minimumSizeHint(), QSize(1400, 900)}) {
            tab.resize(size);
            GrabIfAsked(&tab, QStringLiteral("udpsender-running-%1x%2").arg(size.width()).arg(size.height()));
        }
    }

    void sendSinglePacket_data()
    {
        QTest::addColumn<bool>("custom");
        QTest::addColumn<QString>("size");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("formatId");
        QTest::newRow("192 bytes: long header") << false << "192" << 192 << 0xABC1;
        QTest::newRow("24 bytes: not lengthened") << false << "24" << 24 << 0xABC2;
        QTest::newRow("47 bytes: short header") << false << "47" << 47 << 0xABC2;
        QTest::newRow("custom payload: sent as typed") << true << "" << 15 << 0x0201;
    }
    void sendSinglePacket()
    {
        QFETCH(bool, custom);
        QFETCH(QString, size);
        QFETCH(int, length);
        QFETCH(int, formatId);
        UdpSender tab;
        TestReceiver receiver;
        const int port = FreeUdpPort();
        Child<QLineEdit>(&tab, "sourcePort")->setText(QString::number(port));
        Child<QLineEdit>(&tab, "destinationPort")->setText(QString::number(receiver.Port()));
        Child<QRadioButton>(&tab, custom ? "customUdpPayload" : "norvastelleUdpPayload")->setChecked(true);
        Child<QLineEdit>(&tab, "udpPayloadSize")->setText(size);
        auto* button = Child<QPushButton>(&tab, "sendSinglePacket");
        // Each click binds the same source port afresh and sends one packet numbered 0.
        for (int click = 1; click <= 2; ++click) {
            QTest::mouseClick(button, Qt::LeftButton);
            QTRY_VERIFY(receiver.HasAtLeast(click));
            const Packet& packet = receiver.packets.last();
            QCOMPARE(packet.bytes.size(), length);
            QCOMPARE(int(packet.FormatId()), formatId);
            if (custom)
                QCOMPARE(packet.bytes, QByteArray::fromHex("0102030405060708090A0B0C0D0E0F"));
            else
                QCOMPARE(packet.SequenceNumber(), int64_t(0));
            QCOMPARE(receiver.socket.hasPendingDatagrams(), false);
        }
        QCOMPARE(tab.Streams().size(), 0);
        QVERIFY(receiver.StaysQuiet());
        QCOMPARE(receiver.packets.size(), 2);
    }

    void stopAllThreads()
    {
        UdpSender tab;
        TestReceiver receiver;
        Child<QLineEdit>(&tab, "sourcePort")->setText(QStringLiteral("0"));
        Child<QLineEdit>(&tab, "destinationPort")->setText(QString::number(receiver.Port()));
        auto* start = Child<QPushButton>(&tab, "startNewThread");
        QTest::mouseClick(start, Qt::LeftButton);
        Child<QLineEdit>(&tab, "sourcePort")->setText(QStringLiteral("0"));
        QTest::mouseClick(start, Qt::LeftButton);
        QCOMPARE(tab.Streams().size(), 2);
        QCOMPARE(tab.getUxReport(), QByteArray("2 streams"));
        QTRY_VERIFY(receiver.HasAtLeast(4));
        QTest::mouseClick(Child<QPushButton>(&tab, "stopAllThreads"), Qt::LeftButton);
        QCOMPARE(tab.Streams().size(), 0);
        QCOMPARE(tab.getUxReport(), QByteArray());
        QVERIFY(receiver.StaysQuiet());
    }

    // The totals sum the running streams' counters; stopped streams leave them at once.
    void totalsAfterRefresh()
    {
        UdpSender tab;
        TestReceiver a, b;
        // One 100-byte packet a second and ten 50-byte packets a second.
        SendConfig({Record(Loopback(), a.Port(), 800, 100), Record(Loopback(), b.Port(), 4000, 50)});
        QCOMPARE(tab.Streams().size(), 2);
        QTRY_VERIFY(a.HasAtLeast(2) && b.HasAtLeast(5));
        auto* bandwidth = Child<QLabel>(&tab, "currentTotalBandwidth");
        auto* total = Child<QLabel>(&tab, "currentTotalSize");
        // Counters move while the streams send; a refresh that fell between two sends is tried again.
        const auto refreshMatchesCounters = [&] {
            double bitsPerSecond = 0, packetsPerSecond = 0;
            uint64_t bytes = 0, packets = 0;
            for (const UdpSenderThread* stream : tab.Streams()) {
                bitsPerSecond += stream->CurrentBitsPerSecond();
                packetsPerSecond += stream->CurrentPacketsPerSecond();
                bytes += stream->BytesSent();
                packets += stream->PacketsSent();
            }
            tab.RefreshUI();
            return bandwidth->text() == QStringLiteral("%1, %2 packets/sec, %3 total")
                                           .arg(FormatBps(bitsPerSecond), FormatSi(packetsPerSecond),
                                                FormatBytes(double(bytes))) &&
                   total->text() == QStringLiteral("%1, %2 packets").arg(FormatBytes(double(bytes))).arg(packets) &&
                   packets >= uint64_t(a.packets.size() + b.packets.size()) &&
                   bytes == 100 * uint64_t(StreamTo(tab, a.Port())->PacketsSent()) +
                                50 * uint64_t(StreamTo(tab, b.Port())->PacketsSent());
        };
        QTRY_VERIFY2(refreshMatchesCounters(),
                     qPrintable(bandwidth->text() + QStringLiteral(" / ") + total->text()));
        QVERIFY2(!bandwidth->text().startsWith(QLatin1String("0 bps")), qPrintable(bandwidth->text()));

        tab.on_stopAllThreads_clicked();
        tab.RefreshUI();
        QCOMPARE(bandwidth->text(), QStringLiteral("0 bps, 0 packets/sec, 0 B total"));
        QCOMPARE(total->text(), QStringLiteral("0 B, 0 packets"));
    }

    // ---- The list of running streams ----

    // The list shows each stream's destination, source port, rate and packets sent. "Stop
    // selected" stops the chosen streams only, each with a record of what it sent; the others
    // go on. Streams that the test manager stops leave the list too.
    void streamsListStopsTheSelected_data()
    {
        QTest::addColumn<QList<int>>("selected"); // rows, of three
        QTest::newRow("first") << QList<int>{0};
        QTest::newRow("middle") << QList<int>{1};
        QTest::newRow("last") << QList<int>{2};
        QTest::newRow("first and last") << QList<int>{0, 2};
        QTest::newRow("none") << QList<int>{};
    }
    void streamsListStopsTheSelected()
    {
        QFETCH(QList<int>, selected);
        UdpSender tab;
        QAbstractItemModelTester tester(tab.StreamsModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        TestReceiver receivers[3];
        SendConfig({Record(Loopback(), receivers[0].Port(), HundredPacketsPerSecond(100), 100),
                    Record(Loopback(), receivers[1].Port(), HundredPacketsPerSecond(60), 60),
                    Record(Loopback(), receivers[2].Port(), HundredPacketsPerSecond(40), 40)});
        QCOMPARE(tab.Streams().size(), 3);
        const QList<UdpSenderThread*> streams = tab.Streams();
        QList<quint16> sourcePorts;
        for (const UdpSenderThread* stream : streams)
            sourcePorts << stream->BoundPort();
        auto* list = Child<QTableView>(&tab, "streamsList");
        QAbstractItemModel* model = list->model();
        const auto cell = [&](int row, int column, int role = Qt::DisplayRole) {
            return model->index(row, column).data(role);
        };
        // Every stream has sent and shows a rate.
        QTRY_VERIFY([&] {
            tab.RefreshUI();
            for (int row = 0; row < model->rowCount(); ++row) {
                if (cell(row, UdpSenderStreamsModel::PacketsSentColumn, UdpSenderStreamsModel::RawValueRole).toULongLong() == 0 ||
                    cell(row, UdpSenderStreamsModel::RateColumn).toString().startsWith(QLatin1String("0bps")))
                    return false;
            }
            return model->rowCount() == 3;
        }());
        QCOMPARE(model->headerData(UdpSenderStreamsModel::DestinationColumn, Qt::Horizontal).toString(),
                 QStringLiteral("Destination"));
        QCOMPARE(model->headerData(UdpSenderStreamsModel::PacketsSentColumn, Qt::Horizontal).toString(),
                 QStringLiteral("Packets sent"));
        for (int row = 0; row < 3; ++row) {
            QCOMPARE(cell(row, UdpSenderStreamsModel::DestinationColumn).toString(),
                     QStringLiteral("127.0.0.1:%1").arg(receivers[row].Port()));
            QCOMPARE(cell(row, UdpSenderStreamsModel::SourcePortColumn).toString(), QString::number(sourcePorts[row]));
            QVERIFY2(cell(row, UdpSenderStreamsModel::RateColumn).toString().endsWith(QLatin1String(" packets/sec")),
                     qPrintable(cell(row, UdpSenderStreamsModel::RateColumn).toString()));
        }

        auto* stop = Child<QPushButton>(&tab, "stopSelectedStream");
        QCOMPARE(stop->text(), QStringLiteral("Stop selected"));
        QVERIFY(!stop->isEnabled());
        for (const int row : selected)
            list->selectionModel()->select(model->index(row, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCOMPARE(stop->isEnabled(), !selected.isEmpty());
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        if (selected == QList<int>{1}) {
            GrabIfAsked(&tab, QStringLiteral("udpsender-streams"));
            tab.resize(tab.minimumSizeHint());
            GrabIfAsked(&tab, QStringLiteral("udpsender-streams-smallest"));
            tab.resize(1400, 1000);
            GrabIfAsked(&tab, QStringLiteral("udpsender-streams-large"));
        }
        QTest::mouseClick(stop, Qt::LeftButton);

        QCOMPARE(tab.Streams().size(), 3 - selected.size());
        QCOMPARE(model->rowCount(), 3 - selected.size());
        const QString trace = GetRecentTrace(200, TraceLevelNotable);
        for (int row = 0; row < 3; ++row) {
            const bool stopped = selected.contains(row);
            QCOMPARE(tab.Streams().contains(streams[row]), !stopped);
            if (!stopped) {
                const int before = receivers[row].packets.size();
                QTRY_VERIFY(receivers[row].HasAtLeast(before + 3));
                continue;
            }
            // Stopped: its socket closed, nothing more arrives, and the record counts what did.
            QUdpSocket probe;
            QVERIFY(probe.bind(QHostAddress::Any, sourcePorts[row]));
            QVERIFY(receivers[row].StaysQuiet());
            const QString record = QStringLiteral("stopped UDP TX stream to 127.0.0.1:%1 from local port %2 on user "
                                                  "request: %3 packets, ")
                                       .arg(receivers[row].Port())
                                       .arg(sourcePorts[row])
                                       .arg(receivers[row].packets.size());
            QVERIFY2(trace.contains(record), qPrintable(record + QStringLiteral("\n") + trace));
        }
        for (int row = 0; row < model->rowCount(); ++row)
            QVERIFY(!selected.contains(sourcePorts.indexOf(
                static_cast<quint16>(cell(row, UdpSenderStreamsModel::SourcePortColumn, UdpSenderStreamsModel::RawValueRole).toInt()))));
        QVERIFY(!stop->isEnabled());

        SendConfig({});
        tab.RefreshUI();
        QCOMPARE(model->rowCount(), 0);
    }

    // Behind another tab of a shown window the list is not refreshed (with a thousand streams that
    // is most of the GUI thread's work, for nobody); showing the tab brings it up to date at once.
    void listBehindAnotherTabCatchesUpWhenShown()
    {
        QTabWidget window;
        auto* other = new QWidget;
        auto* tab = new UdpSender;
        window.addTab(other, QStringLiteral("other"));
        window.addTab(tab, QStringLiteral("sender"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QAbstractItemModel* model = Child<QTableView>(tab, "streamsList")->model();
        TestReceiver receiver;
        SendConfig({Record(Loopback(), receiver.Port(), HundredPacketsPerSecond(100), 100)});
        QTRY_VERIFY(receiver.HasAtLeast(3));
        QTest::qWait(300); // three refresh periods
        QCOMPARE(model->rowCount(), 0);
        window.setCurrentWidget(tab);
        QCOMPARE(model->rowCount(), 1);
        QVERIFY(model->index(0, UdpSenderStreamsModel::PacketsSentColumn)
                    .data(UdpSenderStreamsModel::RawValueRole)
                    .toULongLong() > 0);
        SendConfig({});
    }

    void refreshTimerFillsTheTotals()
    {
        UdpSender tab;
        auto* total = Child<QLabel>(&tab, "currentTotalSize");
        QCOMPARE(total->text(), QString());
        QTRY_COMPARE(total->text(), QStringLiteral("0 B, 0 packets"));
    }

    void destructorStopsStreamsAndLeavesTheHandlerSlot()
    {
        TestReceiver receiver;
        {
            UdpSender tab;
            SendConfig({Record(Loopback(), receiver.Port(), HundredPacketsPerSecond(100), 100)});
            QTRY_VERIFY(receiver.HasAtLeast(2));
        }
        QVERIFY(receiver.StaysQuiet());
        // No tab: the signal has no handler any more, and nothing is started.
        const QString noHandler =
            QStringLiteral("Client-side handler is not found for XML element 'udpTxStreamsConfig'");
        const int warningsBefore = GetRecentTrace(400, TraceLevelWarning).count(noHandler);
        SendConfig({Record(Loopback(), receiver.Port(), HundredPacketsPerSecond(100), 100)});
        QVERIFY2(GetRecentTrace(400, TraceLevelWarning).count(noHandler) == warningsBefore + 1,
                 qPrintable(GetRecentTrace(400, TraceLevelWarning)));
        QVERIFY(receiver.StaysQuiet());
    }

    // A newer tab keeps its registration when an older one goes away.
    void newerTabKeepsTheRegistration()
    {
        TestReceiver receiver;
        auto* older = new UdpSender;
        UdpSender newer;
        delete older;
        SendConfig({Record(Loopback(), receiver.Port(), HundredPacketsPerSecond(100), 100)});
        QCOMPARE(newer.Streams().size(), 1);
    }
};

QTEST_MAIN(Tst_UdpSender)
#include "tst_udpsender.moc"
