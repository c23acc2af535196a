// Sender streams built from the sender tab's form on real loopback sockets: what the form's
// fields make of a stream, its refusals, the header written at construction, payloads, pacing
// and refused sends.

#include "core/common.h"
#include "core/logging.h"
#include "manager/managerconnection.h"
#include "sender/testpacket.h"
#include "sender/udpsenderthread.h"
#include "sender/udptxstreamsconfig.h"
#include "settings/settings.h"
#include "testenvironment.h"
#include "ui_udpsender.h"

#include "freeport.h"
#include "senderstreams.h"
#include "widgets.h"

#include <QElapsedTimer>
#include <QUdpSocket>
#include <QtTest>

#include <sys/socket.h>

namespace {

// The sender tab's form, filled for a stream from 127.0.0.1 (system-chosen port) to 127.0.0.1.
struct Form
{
    // Each form starts from a stream that builds: loopback source on a port the system picks, and
    // loopback destination on port 9. A row then changes only the fields it names, so any refusal
    // comes from those fields alone.
    Form()
    {
        // After setupUi, ui holds pointers to the child widgets that setupUi created inside
        // widget. The stream is built from those widgets.
        ui.setupUi(&widget);
        ui.sourceAddress->setText(LocalHostText);
        ui.sourcePort->setText(QStringLiteral("0"));
        ui.destinationAddress->setText(LocalHostText);
        ui.destinationPort->setText(QStringLiteral("9"));
    }
    // The map's keys are the object names of the form's widgets, as the rows' keys show
    // (targetModeIsPacketsPerSecond, udpPayloadSize and so on). Fill sets each named widget from
    // its value.
    void Apply(const QVariantMap& fields) { Fill(&widget, fields); }
    // Checking this mode switches the stream from bandwidth pacing to packet-rate pacing. The rate
    // text is given as a whole number.
    void PacketsPerSecond(int pps)
    {
        ui.targetModeIsPacketsPerSecond->setChecked(true);
        ui.targetPacketsPerSecond->setText(QString::number(pps));
    }
    QWidget widget;
    Ui::UdpSender ui;
};

} // namespace

class Tst_udpsenderform : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    // QtTest runs this slot once, before the first test. Every stream, setting and manager call
    // below depends on the environment that Start prepares.
    void initTestCase()
    {
        environment.Start();
    }

    // The rate of a stream built from the form: units, T, tick and packets per tick.
    void rateFromForm_data()
    {
        // A target of 0 in one of the two target columns marks the mode the row does not use. A
        // packet-rate row has a bit rate of 0, and a bandwidth row has a packet rate of 0.
        QTest::addColumn<QVariantMap>("fields");
        QTest::addColumn<int>("targetPacketsPerSecond");
        QTest::addColumn<int>("targetBitsPerSecond");
        QTest::addColumn<int>("tickMs");
        QTest::addColumn<int>("packetsPerTick");
        const auto pps = [](const char* value) {
            return QVariantMap{{"targetModeIsPacketsPerSecond", true}, {"targetPacketsPerSecond", value}};
        };
        const auto bandwidth = [](const char* value, const char* unit, const char* size) {
            return QVariantMap{{"targetModeIsBandwidth", true}, {"targetBandwidthPerThread", value},
                               {"targetBandwidthPerThreadMultiplier", unit}, {"udpPayloadSize", size}};
        };
        // With no field changed, the form is in bandwidth mode. 64000 bit/s of 192-byte packets is
        // 64000 / 1536 ≈ 41.7 packets/s, so there is one packet every 24 ms.
        QTest::newRow("form defaults: 64 kbps of 192 B is 64000 bit/s") << QVariantMap() << 0 << 64000 << 24 << 1;
        // Packet rates share a 10 ms tick and round the per-tick count. 1000/s gives 10 per tick,
        // 100/s gives 1, and 150/s gives 1.5, rounded to 2. At 3/s, one packet every 1000/3 ≈ 333
        // ms.
        QTest::newRow("1000 packets/s") << pps("1000") << 1000 << 0 << 10 << 10;
        QTest::newRow("100 packets/s") << pps("100") << 100 << 0 << 10 << 1;
        QTest::newRow("150 packets/s") << pps("150") << 150 << 0 << 10 << 2;
        QTest::newRow("3 packets/s") << pps("3") << 3 << 0 << 333 << 1;
        // 8000 bit/s of 100-byte (800-bit) packets is 10 packets/s, one every 100 ms. 1 Mbps of
        // 1000-byte packets is 125/s, which the row expects as one packet per 10 ms tick.
        QTest::newRow("bps unit is 1") << bandwidth("8000", "bps", "100") << 0 << 8000 << 100 << 1;
        QTest::newRow("kbps unit is 1000") << bandwidth("8", "kbps", "100") << 0 << 8000 << 100 << 1;
        QTest::newRow("Mbps unit is 1000^2") << bandwidth("1", "Mbps", "1000") << 0 << 1000000 << 10 << 1;
        // 1e9 / (1400 × 8) ≈ 89286 packets/s, which is 892.9 in a 10 ms tick, rounded to 893. 1.5
        // Mbps of 1000 bytes is 187.5/s, giving 1.875 per tick, rounded to 2.
        QTest::newRow("Gbps unit is 1000^3") << bandwidth("1", "Gbps", "1400") << 0 << 1000000000 << 10 << 893;
        QTest::newRow("decimal 1.5 Mbps") << bandwidth("1.5", "Mbps", "1000") << 0 << 1500000 << 10 << 2;
        // 0.0015 kbps is 1.5 bit/s, which rounds to 2. A 24-byte packet is 192 bits, so one packet
        // takes 192 / 2 = 96 s, a tick of 96000 ms.
        QTest::newRow("0.0015 kbps rounds to 2 bit/s") << bandwidth("0.0015", "kbps", "24") << 0 << 2 << 96000 << 1;
        // 2147000000 stays below 2^31 − 1 = 2147483647. 2147e6 / 80000 bits ≈ 26838 packets/s,
        // which is 268 per 10 ms tick.
        QTest::newRow("2147 Mbps still fits 32 bits") << bandwidth("2147", "Mbps", "10000") << 0 << 2147000000 << 10 << 268;
    }
    void rateFromForm()
    {
        QFETCH(QVariantMap, fields);
        QFETCH(int, targetPacketsPerSecond);
        QFETCH(int, targetBitsPerSecond);
        QFETCH(int, tickMs);
        QFETCH(int, packetsPerTick);
        Form form;
        form.Apply(fields);
        // The stream gets the form and no config, and its thread is never started. Construction
        // alone fixes the rate values that are compared below.
        UdpSenderThread stream(&form.ui, nullptr);
        QCOMPARE(stream.TargetPacketsPerSecond(), targetPacketsPerSecond);
        QCOMPARE(stream.TargetBitsPerSecond(), targetBitsPerSecond);
        QCOMPARE(stream.TickMs(), tickMs);
        QCOMPARE(stream.NumberOfPacketsPerTick(), packetsPerTick);
    }

    // The constructor takes its settings from exactly one of the form or a config element. Both
    // null and both given fail the same assertion, whose text ExceptionText returns.
    void exactlyOneSourceOfSettings()
    {
        const QString message =
            QStringLiteral("Assertion failed. Following expression is false: (cfg != 0) ^ (ui != 0)");
        QCOMPARE(ExceptionText([] { UdpSenderThread stream(nullptr, nullptr); }), message);
        Form form;
        // A config element built by the shared helper, used only to give the constructor a second
        // source of settings.
        UdpTxStreamConfigElement cfg = Config(9, 192, 64000);
        QCOMPARE(ExceptionText([&] { UdpSenderThread stream(&form.ui, &cfg); }), message);
    }

    // Every refusal of a form, each with its message; the source port is free again afterwards.
    void formConstructionFailures_data()
    {
        QTest::addColumn<QVariantMap>("fields");
        QTest::addColumn<QString>("error");
        const QString bindFailed = QStringLiteral("Failed to open local port to send UDP stream");
        const QString tooSmall = QStringLiteral("UDP packet size is too small for Norvastelle format. Minimum size is 24");
        const QString badBits = QStringLiteral("invalid targetBitsPerSecond");
        // The row gives "busy" in place of a port number. The test slot replaces it with the port
        // of a socket it holds bound.
        QTest::newRow("source port in use") << QVariantMap{{"sourcePort", "busy"}} << bindFailed;
        QTest::newRow("source address is no address") << QVariantMap{{"sourceAddress", "not-an-address"}} << bindFailed;
        // A source port beyond 16 bits fails at binding, with the bind message, rather than
        // getting a range message of its own.
        QTest::newRow("source port beyond 65535") << QVariantMap{{"sourcePort", "65536"}} << bindFailed;
        QTest::newRow("payload size 23") << QVariantMap{{"udpPayloadSize", "23"}} << tooSmall;
        QTest::newRow("payload size negative") << QVariantMap{{"udpPayloadSize", "-300"}} << tooSmall;
        // A payload size that is not a number gets the same too-small message as 23 or a negative
        // size.
        QTest::newRow("payload size no number") << QVariantMap{{"udpPayloadSize", "big"}} << tooSmall;
        QTest::newRow("destination empty") << QVariantMap{{"destinationAddress", ""}}
                                           << "DNS lookup failed: No host name given";
        QTest::newRow("destination not a host name") << QVariantMap{{"destinationAddress", "bad host name"}}
                                                     << "DNS lookup failed: Invalid hostname";
        QTest::newRow("0 packets/s") << QVariantMap{{"targetModeIsPacketsPerSecond", true}, {"targetPacketsPerSecond", "0"}}
                                     << "invalid targetPacketsPerSecond";
        QTest::newRow("packets/s no number") << QVariantMap{{"targetModeIsPacketsPerSecond", true}, {"targetPacketsPerSecond", "many"}}
                                             << "invalid targetPacketsPerSecond";
        // 20000000 packets/s in 10 ms ticks would be 200000 packets per tick. That count is
        // refused as a packet rate.
        QTest::newRow("20000000 packets/s: 200000 per tick")
            << QVariantMap{{"targetModeIsPacketsPerSecond", true}, {"targetPacketsPerSecond", "20000000"}}
            << "invalid targetPacketsPerSecond";
        QTest::newRow("bandwidth 0") << QVariantMap{{"targetBandwidthPerThread", "0"}} << badBits;
        QTest::newRow("bandwidth no number") << QVariantMap{{"targetBandwidthPerThread", "fast"}} << badBits;
        // 2148 Mbps is 2148000000 bit/s, above 2^31 − 1. 2.2 Gbps is above it too. Compare the
        // 2147 Mbps row, which builds.
        QTest::newRow("2148 Mbps leaves 32 bits")
            << QVariantMap{{"targetBandwidthPerThread", "2148"}, {"targetBandwidthPerThreadMultiplier", "Mbps"}} << badBits;
        QTest::newRow("2.2 Gbps leaves 32 bits")
            << QVariantMap{{"targetBandwidthPerThread", "2.2"}, {"targetBandwidthPerThreadMultiplier", "Gbps"}} << badBits;
        // Only a dot is read as the decimal sign. "1,5" fails as a number.
        QTest::newRow("bandwidth with a decimal comma")
            << QVariantMap{{"targetBandwidthPerThread", "1,5"}, {"targetBandwidthPerThreadMultiplier", "Mbps"}} << badBits;
        // 0.4 bit/s rounds to 0 bit/s, which is refused like an explicit 0.
        QTest::newRow("bandwidth rounding to 0 bit/s")
            << QVariantMap{{"targetBandwidthPerThread", "0.4"}, {"targetBandwidthPerThreadMultiplier", "bps"}} << badBits;
        QTest::newRow("source port no number") << QVariantMap{{"sourcePort", "abc"}} << bindFailed;
        QTest::newRow("destination port no number") << QVariantMap{{"destinationPort", "abc"}}
                                                     << "invalid destinationPort";
        // Port 0 passes as a number but is refused, since no datagram could be sent to it.
        QTest::newRow("destination port 0: nothing would be sent") << QVariantMap{{"destinationPort", "0"}}
                                                                   << "invalid destinationPort";
        const QString badHex = QStringLiteral("invalid UDP payload");
        const auto hex = [](const char* text) {
            return QVariantMap{{"customUdpPayload", true}, {"udpPayload", text},
                               {"targetModeIsPacketsPerSecond", true}};
        };
        // A hex payload must be whole hex digit pairs, with white space only between pairs. Words,
        // an odd digit count, a dash, a space inside a pair and a 0x prefix each fail.
        QTest::newRow("hex payload of words") << hex("hello world") << badHex;
        QTest::newRow("hex payload odd length") << hex("abcdeF7") << badHex;
        QTest::newRow("hex payload with a dash") << hex("zz01-1 x") << badHex;
        QTest::newRow("hex payload split inside a pair") << hex("01 0 2") << badHex;
        QTest::newRow("hex payload with 0x") << hex("0x0102") << badHex;
        // 4294967360 is 2^32 + 64. If cut to 32 bits it would read as 64 kbps, so it must be
        // refused as too large, not accepted as 64.
        QTest::newRow("2^32+64 kbps wraps to 64 kbps in 32 bits")
            << QVariantMap{{"targetBandwidthPerThread", "4294967360"}} << badBits;
        // 2e9 bit/s of 192-bit packets is about 10.4 million packets/s, about 104167 per 10 ms
        // tick. That is over the 100000 the message's row names, and is refused as a per-tick
        // count.
        QTest::newRow("24-byte packets at 2000 Mbps: over 100000 per tick")
            << QVariantMap{{"targetBandwidthPerThread", "2000"}, {"targetBandwidthPerThreadMultiplier", "Mbps"},
                           {"udpPayloadSize", "24"}}
            << "invalid numberOfPacketsPerTick";
        // In bandwidth mode, zero-byte packets give no time between packets, so this is refused.
        // At a packet rate an empty payload is accepted; see emptyCustomPayloadKeepsItsPacketRate.
        QTest::newRow("empty custom payload at a bandwidth")
            << QVariantMap{{"customUdpPayload", true}, {"udpPayload", ""}} << "invalid targetTimeBetweenSinglePacketsMs";
        const QString badPort = QStringLiteral("invalid destinationPort");
        QTest::newRow("destination port 65536") << QVariantMap{{"destinationPort", "65536"}} << badPort;
        QTest::newRow("destination port negative") << QVariantMap{{"destinationPort", "-1"}} << badPort;
        const QString tooLarge = QStringLiteral("UDP packet size is too large for one datagram. Maximum size is 65507");
        // 65507 is 65535 minus the 8-byte UDP header and the 20-byte IPv4 header. One byte more is
        // refused.
        QTest::newRow("payload size 65508 to IPv4") << QVariantMap{{"udpPayloadSize", "65508"}} << tooLarge;
        // The low rate keeps the rate checks quiet, so the refusal comes from the size.
        QTest::newRow("payload size 2^31-1 at 1 packet/s")
            << QVariantMap{{"udpPayloadSize", "2147483647"}, {"targetModeIsPacketsPerSecond", true},
                           {"targetPacketsPerSecond", "1"}}
            << tooLarge;
        // Each "5A" pair is one byte, so the typed payload is 65508 bytes long. The size limit
        // applies to custom payloads as it does to the size field.
        QTest::newRow("custom payload of 65508 bytes")
            << QVariantMap{{"customUdpPayload", true}, {"udpPayload", QString(QStringLiteral("5A")).repeated(65508)},
                           {"targetModeIsPacketsPerSecond", true}}
            << tooLarge;
    }
    void formConstructionFailures()
    {
        QFETCH(QVariantMap, fields);
        QFETCH(QString, error);
        // The occupant is declared outside the branch so that it stays bound for the whole slot.
        // The stream's bind then meets a port that is in use.
        QUdpSocket occupant;
        if (fields.value(QStringLiteral("sourcePort")) == QLatin1String("busy")) {
            // DontShareAddress keeps the stream's socket from binding the same port.
            QVERIFY(occupant.bind(QHostAddress::LocalHost, 0, QUdpSocket::DontShareAddress));
            fields[QStringLiteral("sourcePort")] = QString::number(occupant.localPort());
        }
        // A known free port is set before the row's fields are applied. This lets the last check
        // see whether the failed stream still holds it. A row that sets sourcePort overrides it.
        const quint16 port = FreeUdpPort();
        Form form;
        form.ui.sourcePort->setText(QString::number(port));
        form.Apply(fields);
        // The message starts with its fixed text; the specifics that follow (field, value, what is
        // allowed) are checked on the tab.
        const QString text = ExceptionText([&] { UdpSenderThread stream(&form.ui, nullptr); });
        // Only the fixed start of the message is compared. The check also requires text after it,
        // so a bare message without the specifics fails.
        QVERIFY2(text.startsWith(error) && text.size() > error.size(), qPrintable(text));
        QVERIFY2(UdpPortIsFree(port), "a failed construction keeps its socket");
    }

    // Streams that could never send a datagram are refused when they are built, as are their
    // neighbours that can be accepted.
    void unsendableFormsRefused_data()
    {
        QTest::addColumn<QString>("sourceAddress");
        QTest::addColumn<QString>("destinationHost");
        QTest::addColumn<int>("destinationPort");
        QTest::addColumn<int>("packetSize");
        QTest::addColumn<QString>("error");
        // Each address family mismatch is refused with the addresses as typed in the form,
        // including the any-address "::".
        QTest::newRow("form: IPv4 source, IPv6 destination")
            << LocalHostText << "::1" << 9 << 192
            << "Destination ::1 cannot be reached from source address 127.0.0.1";
        QTest::newRow("form: IPv6 source, IPv4 destination")
            << "::1" << LocalHostText << 9 << 192
            << "Destination 127.0.0.1 cannot be reached from source address ::1";
        QTest::newRow("form: IPv6-only any-address, IPv4 destination")
            << "::" << LocalHostText << 9 << 192
            << "Destination 127.0.0.1 cannot be reached from source address ::";
        // An empty expected error means construction succeeds. ExceptionText gives empty text when
        // nothing is thrown, so matching families build.
        QTest::newRow("form: IPv6 source, IPv6 destination") << "::1" << "::1" << 9 << 192 << QString();
    }
    void unsendableFormsRefused()
    {
        QFETCH(QString, sourceAddress);
        QFETCH(QString, destinationHost);
        QFETCH(int, destinationPort);
        QFETCH(int, packetSize);
        QFETCH(QString, error);
        // All rows need an IPv6 loopback. Without one, even the accepted row could not be built.
        if (!Ipv6LoopbackWorks())
            QSKIP("no IPv6 loopback");
        const quint16 port = FreeUdpPort();
        Form form;
        form.ui.sourceAddress->setText(sourceAddress);
        form.ui.sourcePort->setText(QString::number(port));
        form.ui.destinationAddress->setText(destinationHost);
        form.ui.destinationPort->setText(QString::number(destinationPort));
        form.ui.udpPayloadSize->setText(QString::number(packetSize));
        QCOMPARE(ExceptionText([&form] { UdpSenderThread stream(&form.ui, nullptr); }), error);
        QVERIFY2(UdpPortIsFree(port), "a failed construction keeps its socket");
    }

    // The destination fields are saved to the settings before the host name is looked up. A lookup
    // that fails still leaves the typed host saved.
    void destinationSettingSavedBeforeTheLookup()
    {
        Form form;
        form.ui.destinationAddress->setText(QStringLiteral("bad host name"));
        form.ui.destinationPort->setText(QStringLiteral("4321"));
        // The bad name makes construction fail, and only a non-empty message is required. The
        // settings read next show what was saved before the failure.
        QVERIFY(!ExceptionText([&] { UdpSenderThread stream(&form.ui, nullptr); }).isEmpty());
        QCOMPARE(GetSettingsStringValue(UDPTX_UI_DestinationHost), QStringLiteral("bad host name"));

        // The second build succeeds and overwrites the saved host. The port text "4321" is saved
        // and read back as an integer.
        form.ui.destinationAddress->setText(LocalHostText);
        UdpSenderThread stream(&form.ui, nullptr);
        QCOMPARE(GetSettingsStringValue(UDPTX_UI_DestinationHost), LocalHostText);
        QCOMPARE(GetSettingsInt32Value(UDPTX_UI_DestinationPort), 4321);
        QCOMPARE(stream.DestinationAddressText(), LocalHostText);
        QCOMPARE(stream.DestinationPort(), 4321);
    }

    // The header a stream writes at construction: run id of the linked manager, destination.
    void headerWrittenAtConstruction_data()
    {
        QTest::addColumn<bool>("linked");
        QTest::addColumn<QString>("runId");
        QTest::addColumn<QByteArray>("runIdBytes");
        const QString id = QStringLiteral("{00112233-4455-6677-8899-aabbccddeeff}");
        // The run id's braces and dashes are dropped, and its 32 hex digits become the 16 bytes
        // expected in the header.
        QTest::newRow("linked, with run id") << true << id << QByteArray::fromHex("00112233445566778899aabbccddeeff");
        // An empty run id and a manager link that is switched off both give 16 zero bytes.
        QTest::newRow("linked, no run id yet") << true << QString() << QByteArray(16, '\0');
        QTest::newRow("link switched off") << false << id << QByteArray(16, '\0');
    }
    void headerWrittenAtConstruction()
    {
        QFETCH(bool, linked);
        QFETCH(QString, runId);
        QFETCH(QByteArray, runIdBytes);
        InitializeManagerConnection();
        SetUxTrackerSink(nullptr); // no usage uploads from this test
        // The guard deinitializes the manager connection on every exit from the slot, including
        // the early return of a failed QCOMPARE.
        struct Unlink
        {
            ~Unlink() { DeinitializeManagerConnection(); }
        } unlink;
        managerConnection->setEnabled(linked);
        // The ping response is how the manager connection learns the run id. The comparison after
        // it confirms the id was taken, also when it is empty.
        managerConnection->HandleResponseFromServer(
            QStringLiteral("<r><pingResponse CurrentRunId='%1' PingPeriodS='60'/></r>").arg(runId).toStdString());
        QCOMPARE(managerConnection->GetCurrentRunId(), runId);

        Sink sink;
        QVERIFY(sink.bound);
        Form form;
        form.ui.destinationPort->setText(QString::number(sink.Port()));
        form.ui.udpPayloadSize->setText(QStringLiteral("100"));
        UdpSenderThread stream(&form.ui, nullptr);
        // The link is switched on only after construction. The "link switched off" row still
        // expects zeros, which shows the run id is read once, when the stream is built.
        managerConnection->setEnabled(true);
        bool notSent = true;
        // SendSinglePacket returns the bytes sent and clears the flag it was given. The flag
        // starts true so that clearing it is seen.
        QCOMPARE(stream.SendSinglePacket(&notSent, false), int64_t(100));
        QVERIFY(!notSent);
        // Delivery over loopback is not immediate, so the count is retried until the datagram is
        // in.
        QTRY_COMPARE(sink.Drain(), 1);
        const QByteArray data = sink.datagrams.at(0).data();
        QCOMPARE(data.size(), 100);
        QCOMPARE(data.mid(0, 2), QByteArray("\xC1\xAB"));
        QCOMPARE(data.mid(8, 8), QByteArray(8, '\0')); // sequence number 0
        QCOMPARE(data.mid(24, 2), QByteArray(2, '\0')); // no interval asked from the tab
        QCOMPARE(data.mid(26, 16), runIdBytes);
        QCOMPARE(data.mid(44, 4), QByteArray("\x01\x00\x00\x7F", 4)); // 127.0.0.1
        QCOMPARE(data.mid(48), QByteArray(52, '\0'));
    }

    void ipv6DestinationCarriesZeroAddress()
    {
        Sink sink(QHostAddress(QHostAddress::LocalHostIPv6));
        if (!sink.bound)
            QSKIP("no IPv6 loopback");
        Form form;
        form.ui.sourceAddress->setText(QString()); // the any-address: dual-stack
        form.ui.destinationAddress->setText(QStringLiteral("::1"));
        form.ui.destinationPort->setText(QString::number(sink.Port()));
        UdpSenderThread stream(&form.ui, nullptr);
        QCOMPARE(stream.DestinationAddressText(), QStringLiteral("::1"));
        bool notSent = false;
        QCOMPARE(stream.SendSinglePacket(&notSent, false), int64_t(192));
        QTRY_COMPARE(sink.Drain(), 1);
        // An IPv6 destination has no IPv4 address, so the four bytes at offset 44 stay zero.
        QCOMPARE(sink.datagrams.at(0).data().mid(44, 4), QByteArray(4, '\0'));
    }

    // One datagram from a stream whose thread never starts, as "Send single packet" sends it.
    void singlePacketFormatByLength_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("forceLong");
        QTest::addColumn<int>("sentLength");
        QTest::addColumn<QByteArray>("formatId");
        // Below 48 bytes, a packet keeps its size and gets the short format id. At 48 bytes and
        // above, it gets the long one. Forcing a long packet pads a 24-byte one to 48 and leaves
        // 1400 bytes as they are.
        QTest::newRow("24 bytes") << 24 << false << 24 << QByteArray("\xC2\xAB");
        QTest::newRow("47 bytes") << 47 << false << 47 << QByteArray("\xC2\xAB");
        QTest::newRow("48 bytes") << 48 << false << 48 << QByteArray("\xC1\xAB");
        QTest::newRow("24 bytes forced long") << 24 << true << 48 << QByteArray("\xC1\xAB");
        QTest::newRow("1400 bytes forced long") << 1400 << true << 1400 << QByteArray("\xC1\xAB");
    }
    void singlePacketFormatByLength()
    {
        QFETCH(int, size);
        QFETCH(bool, forceLong);
        QFETCH(int, sentLength);
        QFETCH(QByteArray, formatId);
        Sink sink;
        Form form;
        form.ui.destinationPort->setText(QString::number(sink.Port()));
        form.ui.udpPayloadSize->setText(QString::number(size));
        UdpSenderThread stream(&form.ui, nullptr);
        bool notSent = true;
        QCOMPARE(stream.SendSinglePacket(&notSent, forceLong), int64_t(sentLength));
        QTRY_COMPARE(sink.Drain(), 1);
        const QByteArray data = sink.datagrams.at(0).data();
        QCOMPARE(data.size(), sentLength);
        QCOMPARE(data.left(2), formatId);
        // Header parses the received bytes. The first packet a stream sends has sequence number 0
        // and a set send time.
        const TestPacket::Header header = sink.Header(0);
        QCOMPARE(header.sequenceNumber, 0LL);
        QVERIFY(header.sendTimeNs > 0);
    }

    // The custom payload goes out exactly as typed, also on a long-packet tick; a remote update
    // cannot touch it.
    void customPayloadSentUnchanged_data()
    {
        QTest::addColumn<QString>("hex");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("form default") << "0102030405060708090A0B0C0D0E0F"
                                      << QByteArray::fromHex("0102030405060708090A0B0C0D0E0F");
        QTest::newRow("lower case") << "abcdeF" << QByteArray::fromHex("abcdef");
        QTest::newRow("white space between pairs, over lines")
            << " 01 02\n0a\tFF " << QByteArray::fromHex("01020aff");
        // A payload that begins with the long-format id bytes is still sent as typed. Payloads are
        // not inspected for a format.
        QTest::newRow("longer than a long header")
            << QString(QStringLiteral("C1AB")).repeated(30) << QByteArray::fromHex(QByteArray("C1AB").repeated(30));
    }
    void customPayloadSentUnchanged()
    {
        QFETCH(QString, hex);
        QFETCH(QByteArray, payload);
        Sink sink;
        Form form;
        form.ui.customUdpPayload->setChecked(true);
        form.ui.udpPayload->setPlainText(hex);
        form.ui.destinationPort->setText(QString::number(sink.Port()));
        form.PacketsPerSecond(200);
        auto* stream = new UdpSenderThread(&form.ui, nullptr);
        // A custom payload turns off the built-in packet format. The packet size is the byte count
        // the hex text decodes to.
        QVERIFY(!stream->IsNorvastelleFormat());
        QCOMPARE(stream->PacketSize(), payload.size());
        // The in-place update is refused for a custom payload, and the size compared after it is
        // unchanged.
        QVERIFY(!stream->UpdateInPlace(400, PacingForPacketInterval(10), 64000, 5));
        QCOMPARE(stream->PacketSize(), payload.size());
        {
            // The block ends Running before the datagrams are checked, so no more arrive during
            // the loop below.
            Running running(stream);
            QTRY_VERIFY(sink.Drain() >= 5);
        }
        // Every datagram must equal the payload, including any sent on a tick that would carry a
        // long packet.
        for (const QNetworkDatagram& datagram : qAsConst(sink.datagrams))
            QCOMPARE(datagram.data(), payload);
    }

    // A stream of short packets: a long packet first, then once the long-packet period has passed.
    void longPacketSchedule_data()
    {
        QTest::addColumn<int>("periodMs");
        QTest::addColumn<int>("packets");
        // 30 packets at 100/s take about 300 ms. The row expects the default period to pass no
        // second long packet in that time.
        QTest::newRow("default period: only the first is long") << int(defaultLongPacketPeriodMs) << 30;
        // A 50 ms period at one packet per 10 ms tick allows a long packet about every fifth
        // packet. 60 packets cover about 600 ms, so several long ones are expected.
        QTest::newRow("50 ms period") << 50 << 60;
    }
    void longPacketSchedule()
    {
        QFETCH(int, periodMs);
        QFETCH(int, packets);
        Sink sink;
        Form form;
        form.ui.destinationPort->setText(QString::number(sink.Port()));
        form.ui.udpPayloadSize->setText(QStringLiteral("24"));
        form.PacketsPerSecond(100); // tick 10 ms, one packet per tick
        auto* stream = new UdpSenderThread(&form.ui, nullptr);
        // The period is set before the thread runs, so it applies from the first packet.
        stream->SetLongPacketPeriodMs(periodMs);
        uint64_t packetsSent = 0;
        uint64_t bytesSent = 0;
        {
            Running running(stream);
            QTRY_VERIFY(sink.Drain() >= packets);
            // Abort runs before the counters are read, so they no longer change. The sink is then
            // drained until it holds exactly that many.
            stream->Abort();
            packetsSent = stream->PacketsSent();
            bytesSent = stream->BytesSent();
        }
        QTRY_COMPARE(uint64_t(sink.Drain()), packetsSent);
        QVERIFY2(CheckConsecutive(sink, 0).isEmpty(), qPrintable(CheckConsecutive(sink, 0)));

        QList<int> longPackets;
        uint64_t receivedBytes = 0;
        for (int i = 0; i < sink.datagrams.size(); ++i) {
            const QByteArray data = sink.datagrams.at(i).data();
            receivedBytes += data.size();
            const TestPacket::Header header = sink.Header(i);
            // Only long packets are 48 bytes in this stream. Every other packet must be a 24-byte
            // short one.
            if (data.size() == 48) {
                QVERIFY(header.hasLongHeader);
                // The header's IPv4 destination is compared with toIPv4Address, the address as a
                // number, not as bytes.
                QCOMPARE(header.destinationIpv4, QHostAddress(LocalHostText).toIPv4Address());
                longPackets << i;
            } else {
                QCOMPARE(data.size(), 24);
                QCOMPARE(data.left(2), QByteArray("\xC2\xAB"));
            }
        }
        // The byte counter counts the 48 bytes of each long packet, not the 24 set in the form.
        QCOMPARE(bytesSent, receivedBytes);
        QVERIFY(!longPackets.isEmpty());
        QCOMPARE(longPackets.first(), 0);
        if (periodMs == defaultLongPacketPeriodMs) {
            QCOMPARE(longPackets.size(), 1);
        } else {
            QVERIFY2(longPackets.size() >= 2, qPrintable(QString::number(longPackets.size())));
            // At least the period of real time lies between the send times of two long packets.
            for (int i = 1; i < longPackets.size(); ++i) {
                // The gap is measured with the send times written in the headers, so delays on the
                // receiving side do not count.
                const int64_t apartNs = sink.Header(longPackets[i]).sendTimeNs - sink.Header(longPackets[i - 1]).sendTimeNs;
                QVERIFY2(apartNs >= int64_t(periodMs) * 1000000,
                         qPrintable(QStringLiteral("long packets %1 and %2 sent %3 ms apart")
                                        .arg(longPackets[i - 1]).arg(longPackets[i]).arg(apartNs / 1e6)));
            }
        }
    }

    // A paced stream to a loopback socket: everything sent arrives in order, the counters add up.
    void pacedStreamToLoopback_data()
    {
        QTest::addColumn<bool>("packetRate");
        QTest::addColumn<int>("target");
        // 650/s is 6.5 per 10 ms tick, rounded to 7. 1000 kbps of 192-byte packets is 1e6 / 1536 ≈
        // 651/s, also 7 per tick. 64 kbps is about 41.7/s, one every 24 ms.
        QTest::newRow("1000 packets/s: 10 per tick") << true << 1000;
        QTest::newRow("150 packets/s: 2 per tick") << true << 150;
        QTest::newRow("650 packets/s: 7 per tick") << true << 650;
        QTest::newRow("64 kbps") << false << 64;
        QTest::newRow("1000 kbps: 7 per tick") << false << 1000;
    }
    void pacedStreamToLoopback()
    {
        QFETCH(bool, packetRate);
        QFETCH(int, target);
        Sink sink;
        Form form;
        form.ui.destinationPort->setText(QString::number(sink.Port()));
        if (packetRate)
            form.PacketsPerSecond(target);
        else
            form.ui.targetBandwidthPerThread->setText(QString::number(target));
        QElapsedTimer sinceBeforeConstruction; // never shorter than the stream's own clock
        sinceBeforeConstruction.start();
        auto* stream = new UdpSenderThread(&form.ui, nullptr);
        uint64_t packetsSent = 0;
        {
            Running running(stream);
            QTRY_VERIFY(sink.Drain() >= 40);
            // The measured rate appears only after the stream has run for a while, so it is waited
            // for before Abort.
            QTRY_VERIFY(stream->CurrentPacketsPerSecond() > 0);
            stream->Abort();
            // isFinished is checked right after Abort, so Abort returns only once the thread has
            // ended.
            QVERIFY(stream->isFinished());
            packetsSent = stream->PacketsSent();
            // Every datagram has the form's default size of 192 bytes, so the byte counter is the
            // packet count times 192.
            QCOMPARE(stream->BytesSent(), packetsSent * 192);
            // The stream never runs more than one datagram ahead of its target, however whole
            // packets per tick round (150 packets/s: 2 per 10 ms tick); a slow machine only
            // leaves it further behind.
            const double seconds = sinceBeforeConstruction.nsecsElapsed() / 1e9;
            // The bit rate is in kbps: target × 1000 / 8 bytes per second. At 64 that is 8000
            // bytes/s, and the slack is one 192-byte datagram.
            if (packetRate)
                QVERIFY2(packetsSent <= target * seconds + 1,
                         qPrintable(QStringLiteral("%1 packets in %2 s").arg(packetsSent).arg(seconds)));
            else
                QVERIFY2(stream->BytesSent() <= target * 1000 / 8 * seconds + 192,
                         qPrintable(QStringLiteral("%1 bytes in %2 s").arg(stream->BytesSent()).arg(seconds)));
        }
        QTRY_COMPARE(uint64_t(sink.Drain()), packetsSent);
        QVERIFY2(CheckConsecutive(sink, 0).isEmpty(), qPrintable(CheckConsecutive(sink, 0)));
    }

    // A refused send still takes a sequence number: receivers see the gap as loss. The system
    // refuses sends to a broadcast address from a socket that may not broadcast: the test gives
    // the stream's socket that permission, takes it away for a while and gives it back. What was
    // refused is not made up in a burst afterwards.
    void refusedSendLeavesGap()
    {
        Sink sink(QHostAddress(QHostAddress::AnyIPv4)); // receives the loopback broadcasts to its port
        QVERIFY(sink.bound);
        Form form;
        form.ui.destinationAddress->setText(QStringLiteral("127.255.255.255"));
        form.ui.destinationPort->setText(QString::number(sink.Port()));
        // 300000 bit/s of 1536-bit packets is about 195 packets/s. A 10 ms tick holds 1.95,
        // rounded to 2, which is 200 packets/s.
        form.ui.targetBandwidthPerThread->setText(QStringLiteral("300")); // 300 kbit/s: 200 packets/s
        QElapsedTimer sinceBeforeConstruction;
        sinceBeforeConstruction.start();
        auto* stream = new UdpSenderThread(&form.ui, nullptr);
        QCOMPARE(stream->TickMs(), 10);
        QCOMPARE(stream->NumberOfPacketsPerTick(), 2);
        // The stream's socket is found by the port it bound, so its options can be changed from
        // the outside.
        const int descriptor = SocketDescriptorOfPort(stream->BoundPort());
        QVERIFY(descriptor >= 0);
        const auto allowBroadcast = [descriptor](bool allowed) {
            const int value = allowed ? 1 : 0;
            return ::setsockopt(descriptor, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0;
        };
        QVERIFY(allowBroadcast(true));
        // A refused send counts as a packet but adds no bytes. The packet count minus bytes / 192
        // gives the sends refused so far. For example, 100 packets with 11520 bytes means 40
        // refused.
        const auto refused = [stream] { return stream->PacketsSent() - stream->BytesSent() / 192; };
        uint64_t refusedSends = 0;
        {
            Running running(stream);
            QTRY_VERIFY(sink.Drain() >= 5);
            QVERIFY(allowBroadcast(false));
            // At 200 packets/s, 40 refused sends take about 200 ms. Broadcast is then allowed
            // again, and new arrivals show that sending resumed.
            QTRY_VERIFY(refused() >= 40);
            QVERIFY(allowBroadcast(true));
            const int before = sink.Drain();
            QTRY_VERIFY(sink.Drain() >= before + 5);
            stream->Abort();
            const double seconds = sinceBeforeConstruction.nsecsElapsed() / 1e9;
            // The +2 is one tick's two packets. A burst making up for the refused sends would
            // exceed this bound.
            QVERIFY2(stream->PacketsSent() <= 200 * seconds + 2,
                     qPrintable(QStringLiteral("%1 packets in %2 s").arg(stream->PacketsSent()).arg(seconds)));
            // Every send that was not refused arrives, so the sink ends with bytes / 192
            // datagrams.
            QTRY_COMPARE(uint64_t(sink.Drain()), stream->BytesSent() / 192);
            refusedSends = refused();
        }
        // Exactly one gap, as long as the run of refused sends.
        int64_t gaps = 0;
        int64_t missing = 0;
        for (int i = 1; i < sink.datagrams.size(); ++i) {
            // Each step must be at least 1, so no datagram came out of order or twice. A step
            // above 1 is a gap of step − 1 missing numbers.
            const int64_t step = sink.Header(i).sequenceNumber - sink.Header(i - 1).sequenceNumber;
            QVERIFY(step >= 1);
            if (step > 1) {
                ++gaps;
                missing += step - 1;
            }
        }
        QCOMPARE(sink.Header(0).sequenceNumber, 0LL);
        QCOMPARE(gaps, 1LL);
        QCOMPARE(missing, int64_t(refusedSends));
    }

    // An empty custom payload at a packet rate sends empty datagrams at that rate.
    void emptyCustomPayloadKeepsItsPacketRate()
    {
        TimedSink sink;
        QVERIFY(sink.bound);
        Form form;
        form.ui.customUdpPayload->setChecked(true);
        form.ui.udpPayload->setPlainText(QString());
        form.ui.destinationPort->setText(QString::number(sink.port));
        form.PacketsPerSecond(100);
        auto* stream = new UdpSenderThread(&form.ui, nullptr);
        // An empty hex text gives a packet size of 0. At a packet rate this builds, unlike at a
        // bandwidth.
        QCOMPARE(stream->PacketSize(), 0);
        // Running lives to the end of the slot, so the stream keeps sending while the sink
        // collects.
        Running running(stream);
        const int64_t windowNs = 2000000000;
        const int64_t startedAt = TimedSink::RealtimeNs();
        // Collecting goes on 300 ms past the window so that late arrivals are recorded. Only
        // arrivals inside the 2 s window are counted.
        sink.CollectUntil(startedAt + windowNs + 300000000);
        int inWindow = 0;
        for (const TimedSink::Arrival& arrival : qAsConst(sink.arrivals)) {
            QCOMPARE(arrival.size, 0);
            if (arrival.realtimeNs < startedAt + windowNs)
                ++inWindow;
        }
        // Not above the rate (a flood sends hundreds of thousands); a loaded machine can only
        // leave the stream behind.
        QVERIFY2(inWindow <= 210 && inWindow >= 100, qPrintable(QStringLiteral("%1 datagrams in 2 s").arg(inWindow)));
        stream->Abort();
        // Counted sends can exceed arrivals because sending goes on after collection stops, until
        // Abort.
        QVERIFY(stream->PacketsSent() >= uint64_t(sink.arrivals.size()));
        QCOMPARE(stream->BytesSent(), uint64_t(0));
    }
};

// QTEST_MAIN supplies main with the application object the widgets need. The moc include is
// required because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(Tst_udpsenderform)
#include "tst_udpsenderform.moc"
