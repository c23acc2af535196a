#pragma once

#include "sender/testpacket.h"

#include <QString>
#include <QtGlobal>
#include <cstdint>

// The checks of a stream's fields, shared by the sender tab's form and the test manager's
// udpTxStreamConfig records, so both refuse the same values with the same words. Each takes the
// text as it was typed or sent and throws Exception with InputErrorText: the start of the message,
// the text quoted, the field's name and what the field takes.

// The shortest payload of a Norvastelle-format packet: its short header. Every check of a
// stream's packet size uses this one name.
constexpr int32_t SmallestNorvastellePayload = TestPacket::ShortHeaderBytes;
// 100000 packets in each 10 ms tick.
constexpr qint64 MostPacketsPerSecond = 10000000;

// "UDP packet size is too small for Norvastelle format. Minimum size is 24"
QString PacketSizeTooSmallText();
// "UDP packet size is too large for one datagram. Maximum size is <largest>"
QString PacketSizeTooLargeText(int32_t largest);

// A whole decimal number from minimum to maximum; otherwise refused with
// InputErrorText(start, text, field, allowed).
int32_t CheckedWholeNumber(const QString& text, qint64 minimum, qint64 maximum, const QString& start,
                           const QString& field, const QString& allowed);

// A Norvastelle-format payload size from 24 to largest: a number beyond it is refused as too
// large, anything else (a text included) as too small.
int32_t CheckedPacketSize(const QString& text, const QString& field, int32_t largest);

// A bit rate that packets of payloadBytes can be paced at (the tick arithmetic allows at most
// MostPacketsPerSecond); rateText and field name the rate as it was given.
void CheckRateIsPaceable(double bitsPerSecond, int32_t payloadBytes, const QString& rateText, const QString& field);

// The largest jitter buffer a receiver simulates, ms: far beyond any voice codec's buffer.
constexpr qint64 MostJitterBufferMs = 10000;

// The voice-quality parameters of a record as the test manager sends them (attribute texts; a
// missing attribute is "0"): an RTP payload type (RFC 3550: 7 bits) and a jitter-buffer size from
// 0 (no simulation) to MostJitterBufferMs. Refused as above, with the attribute names as fields.
void CheckObservationParamsTexts(const QString& codecPtText, const QString& jbMaxSizeMsText);

// A DSCP value: a whole number from 0 to 63, or one of the names of RFC 4594's classes ("EF",
// "AF41", "CS0", ... in any case), alone or before its number ("EF 46"); refused with
// InputErrorText("invalid DSCP", text, field, ...).
int32_t CheckedDscp(const QString& text, const QString& field);
