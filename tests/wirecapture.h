#pragma once

// What a tcpdump capture file says arrived: the UDP datagrams of one destination port with
// their DSCP (IPv4 or IPv6) and, for the agent's test packets, their sequence numbers; and the truth the
// receiver's figures are held against.

#include "sender/testpacket.h"

#include <QByteArray>
#include <QFile>
#include <QSet>
#include <QString>
#include <QVector>
#include <algorithm>
#include <cstdint>
#include <cstring>

struct CapturedDatagram
{
    int payloadLength = 0;
    int dscp = 0;
    QByteArray payload; // as much as the capture kept
};

// The datagrams to destinationPort in a pcap file (microsecond or nanosecond, either byte order)
// of Ethernet or Linux cooked frames, in arrival order; false when the file is not one.
inline bool ReadCapturedDatagrams(const QString& fileName, quint16 destinationPort, QVector<CapturedDatagram>* out)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 24)
        return false;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    uint32_t magic;
    std::memcpy(&magic, data, 4);
    bool swapped;
    if (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d)
        swapped = false;
    else if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1)
        swapped = true;
    else
        return false;
    auto word = [&](int offset) {
        uint32_t value;
        std::memcpy(&value, data + offset, 4);
        return swapped ? __builtin_bswap32(value) : value;
    };
    const uint32_t linkType = word(20);
    const int linkHeader = linkType == 1 ? 14 : linkType == 113 ? 16 : -1;
    if (linkHeader < 0)
        return false;
    int offset = 24;
    while (offset + 16 <= bytes.size()) {
        const int included = static_cast<int>(word(offset + 8));
        offset += 16;
        if (included < 0 || offset + included > bytes.size())
            return false;
        const uint8_t* frame = data + offset;
        offset += included;
        if (included < linkHeader + 28)
            continue;
        const uint8_t* ip = frame + linkHeader;
        const int etherType = (frame[linkHeader - 2] << 8) | frame[linkHeader - 1];
        int ipHeader;
        int dscp;
        if (etherType == 0x0800 && (ip[0] >> 4) == 4 && ip[9] == 17) {
            ipHeader = (ip[0] & 0x0f) * 4;
            dscp = ip[1] >> 2;
        } else if (etherType == 0x86dd && included >= linkHeader + 48 && (ip[0] >> 4) == 6 &&
                   ip[6] == 17) { // no extension headers
            ipHeader = 40;
            dscp = (((ip[0] & 0x0f) << 4) | (ip[1] >> 4)) >> 2;
        } else
            continue;
        if (included < linkHeader + ipHeader + 8)
            continue;
        const uint8_t* udp = ip + ipHeader;
        if (((udp[2] << 8) | udp[3]) != destinationPort)
            continue;
        CapturedDatagram datagram;
        datagram.payloadLength = ((udp[4] << 8) | udp[5]) - 8;
        datagram.dscp = dscp;
        const int kept = included - linkHeader - ipHeader - 8;
        datagram.payload = QByteArray(reinterpret_cast<const char*>(udp + 8), std::min(kept, datagram.payloadLength));
        out->append(datagram);
    }
    return true;
}

// The truth of the test packets among the datagrams (those of testPacketLength bytes).
struct WireTruth
{
    int64_t captured = 0; // test packets, every copy
    int64_t distinct = 0; // sequence numbers
    int64_t lowest = 0;
    int64_t highest = -1;
    int64_t late = 0; // first arrivals below a sequence number that arrived before
    QSet<int> dscps;
    int64_t Lost() const { return highest - lowest + 1 - distinct; }
    int64_t Duplicates() const { return captured - distinct; }
};

inline WireTruth TruthOf(const QVector<CapturedDatagram>& datagrams, int testPacketLength)
{
    WireTruth truth;
    QSet<int64_t> seen;
    bool any = false;
    for (const CapturedDatagram& datagram : datagrams) {
        if (datagram.payloadLength != testPacketLength || datagram.payload.size() < TestPacket::SequenceNumberOffset + 8)
            continue;
        int64_t sequence; // in the host's order, as the sender writes it
        std::memcpy(&sequence, datagram.payload.constData() + TestPacket::SequenceNumberOffset, 8);
        ++truth.captured;
        truth.dscps.insert(datagram.dscp);
        if (seen.contains(sequence))
            continue;
        if (any && sequence < truth.highest)
            ++truth.late;
        seen.insert(sequence);
        truth.lowest = any ? std::min(truth.lowest, sequence) : sequence;
        truth.highest = any ? std::max(truth.highest, sequence) : sequence;
        any = true;
    }
    truth.distinct = seen.size();
    return truth;
}
