#include "sender/streamfieldchecks.h"

#include "core/common.h"
#include "core/exception.h"
#include "sender/udpsenderthread.h"

#include <limits>

QString PacketSizeTooSmallText()
{
    return QStringLiteral("UDP packet size is too small for Norvastelle format. Mimimum size is %1")
        .arg(SmallestNorvastellePayload);
}

QString PacketSizeTooLargeText(int32_t largest)
{
    return QStringLiteral("UDP packet size is too large for one datagram. Maximum size is %1").arg(largest);
}

int32_t CheckedWholeNumber(const QString& text, qint64 minimum, qint64 maximum, const QString& start,
                           const QString& field, const QString& allowed)
{
    qint64 number = 0;
    if (!ParseWholeNumber(text, minimum, maximum, &number))
        throw Exception(InputErrorText(start, text, field, allowed));
    return static_cast<int32_t>(number);
}

int32_t CheckedPacketSize(const QString& text, const QString& field, int32_t largest)
{
    qint64 number = 0;
    if (ParseWholeNumber(text, SmallestNorvastellePayload, largest, &number))
        return static_cast<int32_t>(number);
    qint64 any = 0;
    const bool tooLarge = ParseWholeNumber(text, qint64(largest) + 1, std::numeric_limits<qint64>::max(), &any);
    throw Exception(InputErrorText(tooLarge ? PacketSizeTooLargeText(largest) : PacketSizeTooSmallText(), text, field,
                                   QStringLiteral("a whole number from %1 to %2")
                                       .arg(SmallestNorvastellePayload)
                                       .arg(largest)));
}

void CheckRateIsPaceable(double bitsPerSecond, int32_t payloadBytes, const QString& rateText, const QString& field)
{
    const double packetsPerSecond = bitsPerSecond / 8.0 / payloadBytes;
    bool paceable = true;
    try {
        PacingForPacketInterval(1000.0 / packetsPerSecond);
    } catch (const Exception&) {
        paceable = false;
    }
    if (!paceable)
        throw Exception(InputErrorText(QStringLiteral("invalid numberOfPacketsPerTick"), rateText, field,
                                       QStringLiteral("a rate that %1-byte packets carry: it needs %2 "
                                                      "packets/second, at most %3 are sent")
                                           .arg(payloadBytes)
                                           .arg(FormatSi(packetsPerSecond))
                                           .arg(MostPacketsPerSecond)));
}

void CheckObservationParamsTexts(const QString& codecPtText, const QString& jbMaxSizeMsText)
{
    CheckedWholeNumber(codecPtText, 0, 127, QStringLiteral("invalid codec payload type"),
                       QStringLiteral("ReceiverObservationParams_codecPt"),
                       QStringLiteral("an RTP payload type from 0 to 127"));
    CheckedWholeNumber(jbMaxSizeMsText, 0, MostJitterBufferMs, QStringLiteral("invalid jitter buffer size"),
                       QStringLiteral("ReceiverObservationParams_jbMaxSizeMs"),
                       QStringLiteral("a whole number of milliseconds from 0 to %1 (0: no simulation)")
                           .arg(MostJitterBufferMs));
}
