/*
 * Writes a test packet's header fields into a send buffer at fixed offsets and reads them back
 * from a received datagram. Each writer touches only its own bytes, so a caller can rewrite the
 * sequence number and time per packet and leave the rest. Read checks the length and format id
 * before trusting each part.
 */
#include "sender/testpacket.h"

#include <QByteArray>

namespace TestPacket {

namespace {

// Fields are stored in the host's own order (little-endian on x86-64); memcpy keeps unaligned
// offsets such as 26 and 44 well defined.
template <typename T>
void Store(uint8_t* packet, int offset, T value)
{
    std::memcpy(packet + offset, &value, sizeof(T));
}

template <typename T>
T Load(const uint8_t* packet, int offset)
{
    T value;
    std::memcpy(&value, packet + offset, sizeof(T));
    return value;
}

constexpr int RunIdBytes = 16;

} // namespace

void WriteSequenceAndTime(uint8_t* packet, int64_t sequenceNumber, int64_t sendTimeNs)
{
    Store<int64_t>(packet, SequenceNumberOffset, sequenceNumber);
    Store<int64_t>(packet, SendTimeOffset, sendTimeNs);
}

void WriteFormatId(uint8_t* packet, int datagramLength)
{
    // A 48-byte datagram gets FormatIdLong and a 47-byte one FormatIdShort, so Read never looks
    // past the end for the long fields.
    Store<uint16_t>(packet, FormatIdOffset,
                    datagramLength >= LongHeaderBytes ? FormatIdLong : FormatIdShort);
}

void WriteMeasurementInterval(uint8_t* packet, int32_t measurementsIntervalS)
{
    // Only the low 16 bits fit: 70000 s is stored as 70000 & 0xFFFF = 4464.
    Store<uint16_t>(packet, MeasurementIntervalOffset,
                    static_cast<uint16_t>(measurementsIntervalS & 0xFFFF));
}

void WriteRunId(uint8_t* packet, const QUuid& runId)
{
    if (runId.isNull()) {
        std::memset(packet + RunIdOffset, 0, RunIdBytes);
        return;
    }
    const QByteArray rfc4122 = runId.toRfc4122();
    std::memcpy(packet + RunIdOffset, rfc4122.constData(), RunIdBytes);
}

void WriteDestinationIpv4(uint8_t* packet, uint32_t ipv4)
{
    Store<uint32_t>(packet, DestinationIpv4Offset, ipv4);
}

void WriteSentDscp(uint8_t* packet, int dscp)
{
    // The top bit marks a DSCP as set, so a zero byte means none: DSCP 0 is stored as 0x80 and 46
    // as 0xAE.
    packet[SentDscpOffset] = dscp < 0 ? 0 : static_cast<uint8_t>(0x80 | (dscp & 0x3F));
}

Header Read(const uint8_t* datagram, int length)
{
    Header header;
    if (length < ShortHeaderBytes)
        return header;
    const uint16_t formatId = Load<uint16_t>(datagram, FormatIdOffset);
    if (formatId != FormatIdLong && formatId != FormatIdShort)
        return header;
    header.isTestPacket = true;
    header.sequenceNumber = Load<int64_t>(datagram, SequenceNumberOffset);
    header.sendTimeNs = Load<int64_t>(datagram, SendTimeOffset);
    // A long-length datagram with the short id keeps only the short fields, and hasLongHeader
    // stays false.
    if (length < LongHeaderBytes || formatId != FormatIdLong)
        return header;
    header.hasLongHeader = true;
    header.measurementIntervalS = Load<uint16_t>(datagram, MeasurementIntervalOffset);
    // fromRawData does not copy; the bytes are read into the QUuid before the call returns.
    header.runId = QUuid::fromRfc4122(QByteArray::fromRawData(
        reinterpret_cast<const char*>(datagram + RunIdOffset), RunIdBytes));
    header.destinationIpv4 = Load<uint32_t>(datagram, DestinationIpv4Offset);
    const uint8_t sentDscp = datagram[SentDscpOffset];
    header.sentDscp = (sentDscp & 0x80) ? (sentDscp & 0x3F) : -1;
    return header;
}

} // namespace TestPacket
