/*
 * Reads udpTxStreamConfig records from XML attributes and decides whether each one can be applied
 * or used to update a running stream. ReadUdpTxStreamsConfig walks the reader and calls
 * ReadUdpTxStreamConfigElement for each record. That function parses the numbers leniently into
 * the record, then stores in Refusal the message from UdpTxStreamConfigRefusal, which checks the
 * same raw texts strictly. InPlaceUpdateRefusal and PacingForRemoteUpdate judge an in-place
 * update, and StreamMatchesRecord pairs a running stream with a record.
 */
#include "sender/udptxstreamsconfig.h"

#include "core/common.h"
#include "core/exception.h"
#include "sender/streamfieldchecks.h"

#include <QXmlStreamAttributes>
#include <QXmlStreamReader>
#include <limits>

namespace {

// Gives 0 for a missing attribute, for non-decimal text and for a value outside int range, so such
// values are never reported from here.
int32_t DecimalAttribute(const QXmlStreamAttributes& attributes, const char* name)
{
    return attributes.value(QLatin1String(name)).toString().toInt(nullptr, 10);
}

bool FlagAttribute(const QXmlStreamAttributes& attributes, const char* name)
{
    // The comparison is exact and case-sensitive, so "TRUE" or "1" read as false.
    return attributes.value(QLatin1String(name)) == QLatin1String("true");
}

// The attribute's text, or the given text when the attribute is missing.
QString AttributeText(const QXmlStreamAttributes& attributes, const char* name, const char* missing)
{
    // A missing attribute is told apart from a present empty one: only the missing one gets the
    // default text.
    if (!attributes.hasAttribute(QLatin1String(name)))
        return QLatin1String(missing);
    return attributes.value(QLatin1String(name)).toString();
}

} // namespace

QString UdpTxStreamConfigRefusal(const QXmlStreamAttributes& attributes)
{
    // A missing number reads as "0", so it meets the same range check a typed 0 would.
    const auto text = [&attributes](const char* name) { return AttributeText(attributes, name, "0"); };
    try {
        // Read first because it changes what the destination checks accept.
        const bool sendBack = FlagAttribute(attributes, "SendBackToSender");
        CheckedWholeNumber(text("LocalPort"), 0, 65535,
                           QStringLiteral("Failed to open local port to send UDP stream"), QStringLiteral("LocalPort"),
                           QStringLiteral("a whole number from 0 to 65535 (0: any free port)"));
        // Bounded by the IPv6 payload maximum here, which is larger than the form's IPv4 bound.
        const int32_t size =
            CheckedPacketSize(text("PacketSizeInBytes"), QStringLiteral("PacketSizeInBytes"), maxUdpPayloadIpv6);
        if (!sendBack) {
            // A missing host reads as "", so it is refused just as a blank one is.
            const QString host = AttributeText(attributes, "DestinationHost", "");
            if (host.trimmed().isEmpty())
                throw Exception(InputErrorText(QStringLiteral("DNS lookup failed: No host name given"), host,
                                               QStringLiteral("DestinationHost"),
                                               QStringLiteral("a host name or an IP address (or "
                                                              "SendBackToSender='true')")));
        }
        // With SendBackToSender, port 0 is allowed.
        CheckedWholeNumber(text("DestinationPort"), sendBack ? 0 : 1, 65535, QStringLiteral("invalid destinationPort"),
                           QStringLiteral("DestinationPort"),
                           sendBack ? QStringLiteral("a whole number from 0 to 65535")
                                    : QStringLiteral("a whole number from 1 to 65535 (0 only with "
                                                     "SendBackToSender='true')"));
        const QString bitsText = text("TargetBandwidthBitsPerSecond");
        const int32_t bitsPerSecond =
            CheckedWholeNumber(bitsText, 1, std::numeric_limits<int32_t>::max(),
                               QStringLiteral("invalid targetBitsPerSecond"), QStringLiteral("TargetBandwidthBitsPerSecond"),
                               QStringLiteral("a whole number of bits per second from 1 to %1")
                                   .arg(std::numeric_limits<int32_t>::max()));
        // Uses the size already checked above together with the raw bandwidth text, so a refusal
        // quotes the value as written.
        CheckRateIsPaceable(bitsPerSecond, size, bitsText, QStringLiteral("TargetBandwidthBitsPerSecond"));
        CheckedWholeNumber(text("MeasurementsIntervalS"), 0, 65535, QStringLiteral("invalid measurement interval"),
                           QStringLiteral("MeasurementsIntervalS"),
                           QStringLiteral("a whole number of seconds from 0 to 65535 (0: the receiver's setting)"));
        CheckObservationParamsTexts(text("ReceiverObservationParams_codecPt"),
                                    text("ReceiverObservationParams_jbMaxSizeMs"));
        // Checked only when present; a missing Dscp leaves the system's marking.
        if (attributes.hasAttribute(QLatin1String("Dscp")))
            CheckedDscp(AttributeText(attributes, "Dscp", ""), QStringLiteral("Dscp"));
    } catch (const Exception& e) {
        // The first failing check's message becomes the refusal. Exceptions of other types are not
        // caught here.
        return QString::fromLatin1(e.what());
    }
    return QString();
}

UdpTxStreamConfigElement ReadUdpTxStreamConfigElement(const QXmlStreamAttributes& attributes)
{
    UdpTxStreamConfigElement record;
    // Kept untrimmed, unlike the text the refusal check sees; StreamMatchesRecord compares this
    // exact text.
    record.DestinationHost = attributes.value(QLatin1String("DestinationHost")).toString();
    record.DestinationPort = DecimalAttribute(attributes, "DestinationPort");
    record.TargetBandwidthBitsPerSecond = DecimalAttribute(attributes, "TargetBandwidthBitsPerSecond");
    record.PacketSizeInBytes = DecimalAttribute(attributes, "PacketSizeInBytes");
    record.MeasurementsIntervalS = DecimalAttribute(attributes, "MeasurementsIntervalS");
    record.LocalPort = DecimalAttribute(attributes, "LocalPort");
    record.EnableReceiver = FlagAttribute(attributes, "EnableReceiver");
    record.ReceiverObservationParams.codecPt =
        DecimalAttribute(attributes, "ReceiverObservationParams_codecPt");
    record.ReceiverObservationParams.jbMaxSizeMs =
        DecimalAttribute(attributes, "ReceiverObservationParams_jbMaxSizeMs");
    record.SendBackToSender = FlagAttribute(attributes, "SendBackToSender");
    // Missing: the system's default marking, as before the attribute existed. A bad value refuses
    // the record (Refusal).
    if (attributes.hasAttribute(QLatin1String("Dscp"))) {
        // The failure is dropped here because UdpTxStreamConfigRefusal runs the same check again
        // and records its message.
        try {
            record.Dscp = CheckedDscp(AttributeText(attributes, "Dscp", ""), QStringLiteral("Dscp"));
        } catch (const Exception&) {
        }
    }
    // The record is returned even when refused, so a caller must test Refusal before applying it.
    record.Refusal = UdpTxStreamConfigRefusal(attributes);
    return record;
}

QList<UdpTxStreamConfigElement> ReadUdpTxStreamsConfig(QXmlStreamReader* reader)
{
    static const QLatin1String recordName("udpTxStreamConfig");
    QList<UdpTxStreamConfigElement> records;
    // Lands on the first child's start, or on the list's own end when it has no children.
    reader->readNextStartElement();
    while (!reader->atEnd() && !reader->hasError()) {
        // Given "<list><udpTxStreamConfig .../>\n</list>", the record's start element is read, its
        // end element and the newline are passed over, and the list's end element stops the loop
        // with the reader left on it.
        if (reader->isStartElement() && reader->name() == recordName)
            records.append(ReadUdpTxStreamConfigElement(reader->attributes()));
        else if (!(reader->isEndElement() && reader->name() == recordName) && !reader->isWhitespace())
            break;
        // Each pass reads exactly one token, so a record's end element is seen on the pass after
        // its start.
        reader->readNext();
    }
    return records;
}

UdpSenderPacing PacingForRemoteUpdate(const UdpTxStreamConfigElement* cfg)
{
    // Checked with an exception before the asserts, so a too-small size gives a message instead of
    // an assertion.
    if (cfg->PacketSizeInBytes < SmallestNorvastellePayload)
        throw Exception("UDP packet size is too small for Norvastelle format");
    NRI_ASSERT(cfg->PacketSizeInBytes <= minAllocatedDataLength);
    NRI_ASSERT(cfg->TargetBandwidthBitsPerSecond > 0);
    // Milliseconds between single packets: bytes per packet over bytes per millisecond.
    const double targetTimeBetweenSinglePacketsMs =
        1000.0 / (cfg->TargetBandwidthBitsPerSecond * 0.125 / cfg->PacketSizeInBytes);
    return PacingForPacketInterval(targetTimeBetweenSinglePacketsMs);
}

QString InPlaceUpdateRefusal(const UdpTxStreamConfigElement& record)
{
    // A running stream's buffer was sized when it was built; it is never reallocated under the
    // sending thread.
    if (record.PacketSizeInBytes > minAllocatedDataLength)
        return InputErrorText(QStringLiteral("UDP packet size is too large for a running stream"),
                              QString::number(record.PacketSizeInBytes), QStringLiteral("PacketSizeInBytes"),
                              QStringLiteral("a whole number from %1 to %2 for a stream updated in place")
                                  .arg(SmallestNorvastellePayload)
                                  .arg(minAllocatedDataLength));
    try {
        // The pacing result is discarded; the call runs only for its checks.
        PacingForRemoteUpdate(&record);
    } catch (const Exception& e) {
        return QString::fromLatin1(e.what());
    }
    return QString();
}

bool StreamMatchesRecord(const QString& destinationAddressText, int32_t destinationPort,
                         int32_t localPort, const UdpTxStreamConfigElement& record)
{
    // The texts are compared as given, case-sensitive and without name resolution, so a host name
    // never matches the address it resolves to.
    return destinationAddressText == record.DestinationHost && destinationPort == record.DestinationPort &&
           localPort == record.LocalPort;
}
