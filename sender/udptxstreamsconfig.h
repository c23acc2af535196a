#pragma once

#include "sender/udpsenderthread.h"

#include <QList>

class QXmlStreamAttributes;
class QXmlStreamReader;

// One udpTxStreamConfig element's attributes. Missing attributes read as 0, empty or false;
// integers that are not decimal numbers read as 0; the flags are true only for "true" exactly.
// Refusal says why the record cannot be applied (UdpTxStreamConfigRefusal).
UdpTxStreamConfigElement ReadUdpTxStreamConfigElement(const QXmlStreamAttributes& attributes);

// Why a udpTxStreamConfig record cannot be applied, checked from its attributes' texts with the
// sender form's checks (the attribute names stand for the fields; a missing number is "0"), in
// the form's order: LocalPort 0..65535; PacketSizeInBytes 24..65527 (the longest UDP payload; an
// IPv4 destination allows 65507, which the stream checks); without SendBackToSender a
// DestinationHost and a DestinationPort 1..65535 (0..65535 with it, where it is not used);
// TargetBandwidthBitsPerSecond 1..2147483647 and paceable for the size; MeasurementsIntervalS
// 0..65535; the codec payload type and the jitter buffer. The message names the attribute,
// quotes the value and says what is allowed; empty when the record can be applied.
QString UdpTxStreamConfigRefusal(const QXmlStreamAttributes& attributes);

// The records of a udpTxStreamsConfig element. The reader stands on that element's start.
// It moves to the next start element, then takes one record per udpTxStreamConfig start element,
// passing over their end elements and white space; any other token (the list's end element, an
// element of another name, a comment, other text) or the end of the input ends the list, and the
// reader is left on that token. A reader error is left for the caller to examine.
QList<UdpTxStreamConfigElement> ReadUdpTxStreamsConfig(QXmlStreamReader* reader);

// The pacing of a remote in-place update of a running stream, after the update's checks in this
// order: packet size at least 24, at most minAllocatedDataLength (the least buffer of every
// Norvastelle-format stream), bandwidth above 0, then the tick arithmetic. Throws Exception with
// the message of the first failed check.
UdpSenderPacing PacingForRemoteUpdate(const UdpTxStreamConfigElement* cfg);

// Why a record (that passed UdpTxStreamConfigRefusal) cannot update a running Norvastelle-format
// stream in place: its packet size beyond the stream's buffer (minAllocatedDataLength), or the
// update's checks (PacingForRemoteUpdate). Empty when it can.
QString InPlaceUpdateRefusal(const UdpTxStreamConfigElement& record);

// A running stream answers a record when its destination address text, destination port and
// local port equal the record's DestinationHost, DestinationPort and LocalPort exactly.
bool StreamMatchesRecord(const QString& destinationAddressText, int32_t destinationPort,
                         int32_t localPort, const UdpTxStreamConfigElement& record);
