#pragma once

// Test packets crafted by tests, byte for byte as a sender writes them.

#include "sender/testpacket.h"

#include <QByteArray>
#include <cstdint>

// A test packet of the given length (24 bytes or more): the long header, with the measurement
// interval, from 48 bytes on, the short one below.
inline QByteArray CraftedTestPacket(int length, int64_t sequenceNumber, int64_t sendTimeNs, int intervalS = 0)
{
    QByteArray bytes(length, '\0');
    auto* packet = reinterpret_cast<uint8_t*>(bytes.data());
    TestPacket::WriteFormatId(packet, length);
    TestPacket::WriteSequenceAndTime(packet, sequenceNumber, sendTimeNs);
    if (length >= TestPacket::LongHeaderBytes)
        TestPacket::WriteMeasurementInterval(packet, intervalS);
    return bytes;
}
