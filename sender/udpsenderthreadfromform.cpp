#include "core/exception.h"
#include "sender/udpsenderthread.h"
#include "ui_udpsender.h"

#include <limits>

// The sender tab's side of a stream: its form read into a plain description.

namespace {

// One byte from two characters that are hexadecimal digits; anything else gives 0.
uint8_t HexPairToByte(QChar high, QChar low)
{
    const auto digit = [](QChar c) -> int {
        const ushort u = c.unicode();
        if (u >= '0' && u <= '9')
            return u - '0';
        if (u >= 'a' && u <= 'f')
            return u - 'a' + 10;
        if (u >= 'A' && u <= 'F')
            return u - 'A' + 10;
        return -1;
    };
    const int h = digit(high);
    const int l = digit(low);
    if (h < 0 || l < 0)
        return 0;
    return static_cast<uint8_t>(h * 16 + l);
}

// Bits per second of the form: the number times its unit (powers of 1024). 0 when the text is no
// whole number or the product leaves the signed 32-bit range, so that the caller refuses it.
int32_t FormBitsPerSecond(const QString& number, const QString& unit)
{
    int64_t multiplier = 1;
    if (unit == QLatin1String("kbps"))
        multiplier = 1024;
    else if (unit == QLatin1String("Mbps"))
        multiplier = 1024 * 1024;
    else if (unit == QLatin1String("Gbps"))
        multiplier = 1024 * 1024 * 1024;
    bool ok = false;
    const qlonglong value = number.toLongLong(&ok);
    if (!ok || value < 1 || value > std::numeric_limits<int32_t>::max() / multiplier)
        return 0;
    return static_cast<int32_t>(value * multiplier);
}

UdpSenderStreamDescription DescribeFormStream(const Ui::UdpSender& ui)
{
    UdpSenderStreamDescription description;
    description.fromForm = true;
    const QString sourceText = ui.sourceAddress->text();
    if (!sourceText.isEmpty())
        description.localAddress = QHostAddress(sourceText);
    description.localPort = ui.sourcePort->text().toInt();
    if (ui.customUdpPayload->isChecked()) {
        description.customPayload = true;
        const QString hex = ui.udpPayload->toPlainText();
        const int size = hex.size() / 2;
        description.customPayloadBytes.resize(size);
        for (int i = 0; i < size; ++i)
            description.customPayloadBytes[i] = static_cast<char>(HexPairToByte(hex.at(2 * i), hex.at(2 * i + 1)));
    } else {
        description.packetSizeInBytes = ui.udpPayloadSize->text().toInt();
    }
    description.destinationHost = ui.destinationAddress->text();
    description.destinationPort = ui.destinationPort->text().toInt();
    if (ui.targetModeIsPacketsPerSecond->isChecked()) {
        description.packetsPerSecondMode = true;
        description.targetPacketsPerSecond = ui.targetPacketsPerSecond->text().toInt();
    }
    if (ui.targetModeIsBandwidth->isChecked()) {
        description.bandwidthMode = true;
        description.targetBitsPerSecond = FormBitsPerSecond(ui.targetBandwidthPerThread->text(),
                                                            ui.targetBandwidthPerThreadMultiplier->currentText());
    }
    return description;
}

UdpSenderStreamDescription Describe(Ui::UdpSender* ui, UdpTxStreamConfigElement* cfg)
{
    NRI_ASSERT((cfg != 0) ^ (ui != 0));
    return ui ? DescribeFormStream(*ui) : UdpSenderStreamDescription::FromConfig(*cfg);
}

} // namespace

UdpSenderThread::UdpSenderThread(Ui::UdpSender* ui, UdpTxStreamConfigElement* cfg)
    : UdpSenderThread(Describe(ui, cfg))
{
}
