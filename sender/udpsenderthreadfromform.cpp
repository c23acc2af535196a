/*
 * Builds the description a UdpSenderThread is made from, either by reading the sender tab's form
 * or by taking a config record. DescribeFormStream reads the form in a fixed order: source address
 * and port, payload, destination host and port, DSCP, then the rate mode. The first field that
 * fails throws Exception, and nothing after it is read. PayloadFromHex and FormBitsPerSecond
 * convert the two fields that need more than a range check. The constructor at the end passes
 * whichever description Describe builds to the constructor that takes a description.
 */
#include "core/common.h"
#include "core/exception.h"
#include "sender/streamfieldchecks.h"
#include "sender/udpsenderthread.h"
#include "ui_udpsender.h"

#include <cmath>
#include <limits>

// The sender tab's side of a stream: its form read into a plain description. Every field is
// checked here, before a socket is opened, and a refusal names the field, what was typed and
// what the field takes.

namespace {

// The fields as their labels on the form call them.
const char* const sourceAddressField = "Source IP address (optional)";
const char* const sourcePortField = "Source UDP port";
const char* const destinationAddressField = "Destination host name/address";
const char* const destinationPortField = "Destination UDP port";
const char* const payloadHexField = "UDP payload (hex. string)";
const char* const payloadSizeField = "UDP payload size";
const char* const packetRateField = "packets/second";
const char* const bandwidthField = "bandwidth";

// The largest UDP payload the form takes: what one IPv4 datagram carries.
constexpr int32_t largestFormPayload = maxUdpPayloadIpv4;

// The refusal reason for both source fields, the address and the port alike.
const char* const bindFailed = "Failed to open local port to send UDP stream";

// The value 0..15 of one hexadecimal digit in either case, or -1 for any other character. For
// example, 'c' gives 12 and 'G' gives -1.
int HexDigit(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// The bytes of a text of hexadecimal digit pairs. White space may stand between pairs (a dump
// pasted as "01 02 03" or over several lines), not inside one.
QByteArray PayloadFromHex(const QString& hex)
{
    QByteArray bytes;
    bytes.reserve(hex.size() / 2);
    const auto refuse = [&hex](const QString& why) {
        throw Exception(InputErrorText(QStringLiteral("invalid UDP payload"), hex, QLatin1String(payloadHexField),
                                       QStringLiteral("pairs of hexadecimal digits: ") + why));
    };
    // i always stands on white space or on the first digit of a pair, and each pass consumes one
    // space or exactly two digits.
    int i = 0;
    while (i < hex.size()) {
        if (hex.at(i).isSpace()) {
            ++i;
            continue;
        }
        const int high = HexDigit(hex.at(i));
        // Positions in the messages count from 1, so the first character of the text is position
        // 1.
        if (high < 0)
            refuse(QStringLiteral("%1 at position %2 is not a hexadecimal digit").arg(QuotedInput(hex.at(i))).arg(i + 1));
        // A digit at the end of the text, or one followed by white space, has no partner. "0 1" is
        // refused at position 1 rather than read as 0x01.
        if (i + 1 >= hex.size() || hex.at(i + 1).isSpace())
            refuse(QStringLiteral("the digit %1 at position %2 has no second digit of its pair")
                       .arg(QuotedInput(hex.at(i)))
                       .arg(i + 1));
        const int low = HexDigit(hex.at(i + 1));
        if (low < 0)
            refuse(QStringLiteral("%1 at position %2 is not a hexadecimal digit")
                       .arg(QuotedInput(hex.at(i + 1)))
                       .arg(i + 2));
        // For example, "7f" gives 7*16 + 15 = 127.
        bytes.append(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return bytes;
}

// Bits per second of the form: a decimal number times its unit, in powers of 1000 as the units'
// names say (64 kbps is 64000 bit/s), rounded to whole bits per second.
int32_t FormBitsPerSecond(const QString& number, const QString& unit)
{
    // Any unit text other than the three below multiplies by 1.
    double multiplier = 1;
    if (unit == QLatin1String("kbps"))
        multiplier = 1e3;
    else if (unit == QLatin1String("Mbps"))
        multiplier = 1e6;
    else if (unit == QLatin1String("Gbps"))
        multiplier = 1e9;
    const QString field = QStringLiteral("%1 (%2)").arg(QLatin1String(bandwidthField), unit);
    double value = 0;
    if (!ParseDecimalNumber(number, &value))
        throw Exception(InputErrorText(QStringLiteral("invalid targetBitsPerSecond"), number, field,
                                       QStringLiteral("a number (decimal point: \".\")")));
    // For example, "1.5" Mbps gives 1500000, while "0.0004" kbps gives 0.4, which rounds to 0 and
    // is refused just below.
    const double bitsPerSecond = std::round(value * multiplier);
    const double most = std::numeric_limits<int32_t>::max();
    // Written as a negated range so that a NaN, which fails every comparison, is refused as well.
    // The upper bound keeps the cast below within int32_t.
    if (!(bitsPerSecond >= 1 && bitsPerSecond <= most))
        throw Exception(InputErrorText(QStringLiteral("invalid targetBitsPerSecond"), number, field,
                                       QStringLiteral("a rate from 1 bps to %1 bps (%2)")
                                           .arg(static_cast<qint64>(most))
                                           .arg(FormatBps(most))));
    return static_cast<int32_t>(bitsPerSecond);
}

UdpSenderStreamDescription DescribeFormStream(const Ui::UdpSender& ui)
{
    UdpSenderStreamDescription description;
    description.fromForm = true;

    // The trimmed text is parsed, but the text as typed is what the refusal quotes.
    const QString sourceText = ui.sourceAddress->text().trimmed();
    if (!sourceText.isEmpty()) {
        description.localAddress = QHostAddress(sourceText);
        // An empty box never gets here, so the description keeps its default local address.
        if (description.localAddress.isNull())
            throw Exception(InputErrorText(QLatin1String(bindFailed), ui.sourceAddress->text(),
                                           QLatin1String(sourceAddressField),
                                           QStringLiteral("an IP address (or empty: any address)")));
    }
    // Port 0 is accepted for the source: it asks for any free port.
    description.localPort =
        CheckedWholeNumber(ui.sourcePort->text(), 0, 65535, QLatin1String(bindFailed), QLatin1String(sourcePortField),
                           QStringLiteral("a whole number from 0 to 65535 (0: any free port)"));

    int32_t payloadBytes = 0;
    if (ui.customUdpPayload->isChecked()) {
        description.customPayload = true;
        const QString hex = ui.udpPayload->toPlainText();
        description.customPayloadBytes = PayloadFromHex(hex);
        // The size counts decoded bytes, not characters, so "01 02" is 2 bytes. An empty text
        // gives 0 and passes this step; only the bandwidth mode refuses it, below.
        payloadBytes = description.customPayloadBytes.size();
        if (payloadBytes > largestFormPayload)
            throw Exception(InputErrorText(PacketSizeTooLargeText(largestFormPayload), hex, QLatin1String(payloadHexField),
                                           QStringLiteral("at most %1 bytes long (it has %2)")
                                               .arg(largestFormPayload)
                                               .arg(payloadBytes)));
    } else {
        // The limit is the IPv4 payload maximum, the same one the hex payload is held to.
        description.packetSizeInBytes =
            CheckedPacketSize(ui.udpPayloadSize->text(), QLatin1String(payloadSizeField), largestFormPayload);
        payloadBytes = description.packetSizeInBytes;
    }

    description.destinationHost = ui.destinationAddress->text().trimmed();
    if (description.destinationHost.isEmpty())
        throw Exception(InputErrorText(QStringLiteral("DNS lookup failed: No host name given"),
                                       ui.destinationAddress->text(), QLatin1String(destinationAddressField),
                                       QStringLiteral("a host name or an IP address")));
    // Port 0 would build a stream that never sends: a form stream has nobody else to send to.
    description.destinationPort = CheckedWholeNumber(ui.destinationPort->text(), 1, 65535,
                                                     QStringLiteral("invalid destinationPort"),
                                                     QLatin1String(destinationPortField),
                                                     QStringLiteral("a whole number from 1 to 65535"));

    // The list's first entry leaves the marking to the system, as an empty box does.
    const QString dscpText = ui.dscp->currentText().trimmed();
    // When the box is empty or shows the first entry, description.dscp keeps its default.
    if (!dscpText.isEmpty() && dscpText != ui.dscp->itemText(0))
        description.dscp = CheckedDscp(dscpText, QStringLiteral("DSCP marking"));

    // Each mode is read only when its button is checked. The packets/second mode needs no payload
    // size.
    if (ui.targetModeIsPacketsPerSecond->isChecked()) {
        description.packetsPerSecondMode = true;
        description.targetPacketsPerSecond = CheckedWholeNumber(
            ui.targetPacketsPerSecond->text(), 1, MostPacketsPerSecond, QStringLiteral("invalid targetPacketsPerSecond"),
            QLatin1String(packetRateField), QStringLiteral("a whole number from 1 to %1").arg(MostPacketsPerSecond));
    }
    if (ui.targetModeIsBandwidth->isChecked()) {
        description.bandwidthMode = true;
        const QString unit = ui.targetBandwidthPerThreadMultiplier->currentText();
        const QString text = ui.targetBandwidthPerThread->text();
        // The rate is parsed before the empty-payload check, so a bad rate is reported first.
        description.targetBitsPerSecond = FormBitsPerSecond(text, unit);
        if (payloadBytes == 0)
            throw Exception(QStringLiteral("invalid targetTimeBetweenSinglePacketsMs: an empty %1 carries no "
                                           "bandwidth; type at least one byte, or choose %2")
                                .arg(QLatin1String(payloadHexField), QLatin1String(packetRateField)));
        // The typed text and the field label are passed along, so a refusal here quotes the form
        // as the user sees it.
        CheckRateIsPaceable(description.targetBitsPerSecond, payloadBytes, text,
                            QStringLiteral("%1 (%2)").arg(QLatin1String(bandwidthField), unit));
    }
    return description;
}

UdpSenderStreamDescription Describe(Ui::UdpSender* ui, UdpTxStreamConfigElement* cfg)
{
    // Exactly one of ui and cfg must be given.
    NRI_ASSERT((cfg != 0) ^ (ui != 0));
    return ui ? DescribeFormStream(*ui) : UdpSenderStreamDescription::FromConfig(*cfg);
}

} // namespace

// A refusal thrown by Describe leaves this constructor, so no thread object is made from an
// invalid form or record.
UdpSenderThread::UdpSenderThread(Ui::UdpSender* ui, UdpTxStreamConfigElement* cfg)
    : UdpSenderThread(Describe(ui, cfg))
{
}
