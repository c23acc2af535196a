/*
 * Turns the typed or received text of a stream's fields into checked numbers, or throws Exception
 * carrying InputErrorText. Packet sizes, rates, observation parameters and DSCP values each have
 * their own check. ParseWholeNumber gives the shared range test, and CheckRateIsPaceable asks the
 * pacing arithmetic itself whether a rate can be met.
 */
#include "sender/streamfieldchecks.h"

#include "core/common.h"
#include "core/exception.h"
#include "sender/udpsenderthread.h"

#include <QHash>
#include <QStringList>
#include <limits>

QString PacketSizeTooSmallText()
{
    return QStringLiteral("UDP packet size is too small for Norvastelle format. Minimum size is %1")
        .arg(SmallestNorvastellePayload);
}

QString PacketSizeTooLargeText(int32_t largest)
{
    return QStringLiteral("UDP packet size is too large for one datagram. Maximum size is %1").arg(largest);
}

// The cast keeps the number whenever the caller's range lies within int32_t. Text outside the
// range, or not a number, is refused with the caller's own start, field and allowed words.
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
    // A second parse above largest only picks the message. With largest 1500, "2000" reads as too
    // large, while "10", "-5" or "abc" read as too small.
    qint64 any = 0;
    const bool tooLarge = ParseWholeNumber(text, qint64(largest) + 1, std::numeric_limits<qint64>::max(), &any);
    throw Exception(InputErrorText(tooLarge ? PacketSizeTooLargeText(largest) : PacketSizeTooSmallText(), text, field,
                                   QStringLiteral("a whole number from %1 to %2")
                                       .arg(SmallestNorvastellePayload)
                                       .arg(largest)));
}

void CheckRateIsPaceable(double bitsPerSecond, int32_t payloadBytes, const QString& rateText, const QString& field)
{
    // Worked: 64000 bits/s in 160-byte packets is 8000 bytes/s, so 50 packets/s and a 20 ms
    // interval handed to PacingForPacketInterval. Its refusal is caught here and reported with
    // this field's words.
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

int32_t CheckedDscp(const QString& text, const QString& field)
{
    // RFC 4594 / RFC 2474: class selectors CSn = 8n, assured forwarding AFxy = 8x + 2y, EF = 46.
    static const QHash<QString, int32_t> named = [] {
        // Built once, on the first call: CS5 maps to 40, and AF41 to 8*4 + 2*1 = 34.
        QHash<QString, int32_t> names{{QStringLiteral("EF"), 46}, {QStringLiteral("VA"), 44}};
        for (int n = 0; n <= 7; ++n)
            names.insert(QStringLiteral("CS%1").arg(n), 8 * n);
        for (int x = 1; x <= 4; ++x)
            for (int y = 1; y <= 3; ++y)
                names.insert(QStringLiteral("AF%1%2").arg(x).arg(y), 8 * x + 2 * y);
        return names;
    }();
    // Only spaces separate words, and empty parts are dropped, so "  EF  46 " gives two words.
    // Three or more words are refused.
    const QStringList words = text.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString allowed = QStringLiteral("a whole number from 0 to 63 or a class name such as EF, AF41 or CS0");
    qint64 number = -1;
    bool valid = false;
    if (words.size() == 1) {
        // A number is tried first. The name lookup is upper-cased, so "ef" and "EF" both give 46.
        valid = ParseWholeNumber(words[0], 0, 63, &number);
        if (!valid && named.contains(words[0].toUpper())) {
            number = named.value(words[0].toUpper());
            valid = true;
        }
    } else if (words.size() == 2 && named.contains(words[0].toUpper())) {
        // "EF 46" as the list shows it: the name and its number must agree.
        valid = ParseWholeNumber(words[1], 0, 63, &number) && number == named.value(words[0].toUpper());
    }
    // In the two-word form "AF41 36" is refused, since AF41 is 34.
    if (!valid)
        throw Exception(InputErrorText(QStringLiteral("invalid DSCP"), text, field, allowed));
    return static_cast<int32_t>(number);
}
