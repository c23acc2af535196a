#include "receiver/intervalreport.h"

#include "core/common.h"
#include "core/logging.h"
#include "manager/frames.h"
#include "manager/managerconnection.h"
#include "receiver/g107.h"

#include <algorithm>
#include <cmath>
#include <limits>

QString ReportedAddressText(const QHostAddress& address)
{
    if (address.scopeId().isEmpty())
        return address.toString();
    QHostAddress withoutScope(address);
    withoutScope.setScopeId(QString());
    return withoutScope.toString();
}

float MosForReport(const FinishedInterval& finished)
{
    if (finished.simulatedPackets <= 0)
        return std::numeric_limits<float>::quiet_NaN();
    const JitterBufferSimulator::LossRatios ratios = JitterBufferSimulator::ComputeLossRatios(
        finished.simulatedPackets, finished.simulatedLost, finished.simulatedGoodRuns);
    return GetG107MOS(finished.payloadType, ratios.packetLossRatio, ratios.burstRatio);
}

IntervalVoiceQuality VoiceQualityForWindows(const FinishedInterval& finished)
{
    IntervalVoiceQuality quality;
    float lossRatio = 0;
    float burstRatio = 0;
    if (finished.simulatedPackets > 0) {
        const JitterBufferSimulator::LossRatios ratios = JitterBufferSimulator::ComputeLossRatios(
            finished.simulatedPackets, finished.simulatedLost, finished.simulatedGoodRuns);
        lossRatio = ratios.packetLossRatio;
        burstRatio = ratios.burstRatio;
        quality.basis = IntervalVoiceQuality::Basis::JitterBuffer;
    } else if (finished.record.data.hasFirst) {
        const UdpReceiverObservationData& data = finished.record.data;
        const double expected = static_cast<double>(data.ExpectedPackets());
        const double lost = static_cast<double>(std::max<int64_t>(data.lostPackets, 0));
        lossRatio = expected > 0 ? static_cast<float>(std::min(lost / expected, 1.0)) : 0.0f;
        burstRatio = 1.0f; // random loss: the mean burst is what chance alone gives
        quality.basis = IntervalVoiceQuality::Basis::NetworkLoss;
    } else {
        return quality;
    }
    const G107Estimate estimate = EstimateG107(finished.payloadType, lossRatio, burstRatio);
    quality.rFactor = estimate.rFactor;
    quality.mos = estimate.mos;
    return quality;
}

std::string BuildUdpRxObservationSignal(const FinishedInterval& finished, const QString& currentRunId,
                                        float mos)
{
    const UdpReceiverObservationData& data = finished.record.data;
    // Every text is escaped for its place in a quoted attribute: the run id comes from the test
    // manager and may hold any character.
    // A long header that never arrived leaves a null run id and 0.0.0.0.
    const std::string sourceRunId =
        EscapeXml(finished.sourceRunId.toString(QUuid::WithoutBraces).toLocal8Bit().toStdString());
    const std::string destinationIp =
        EscapeXml(QHostAddress(finished.destinationIpv4).toString().toLocal8Bit().toStdString());
    const std::string sourceIp = EscapeXml(ReportedAddressText(finished.record.sourceAddress).toLocal8Bit().toStdString());
    const std::string runId = EscapeXml(currentRunId.toLocal8Bit().toStdString());
    const std::string startTime = EscapeXml(
        data.startTime.toLocalTime().toString(QStringLiteral("yyyyMMdd HHmmss.zzz")).toLocal8Bit().toStdString());
    // Nothing expected (no test packet) is no loss, not a ratio of 0 to 0.
    const double packetLoss = data.receivedPackets == 0      ? 1.0
                              : data.ExpectedPackets() == 0 ? 0.0
                                                            : data.lostPackets / static_cast<double>(data.ExpectedPackets());
    const std::string mosAttribute = std::isnan(mos) ? std::string() : Format(" G107MOS='%f'", static_cast<double>(mos));
    // The texts are joined outside Format, whose result is capped at 4095 characters: a long run
    // id must not cut the element short. Only numbers go through it.
    return "<udpRxObservation DestinationAgentRunId='" + runId + "' SourceAgentRunId='" + sourceRunId +
           Format("' ActualBitsPerSecond='%f' ActualPacketsPerSecond='%f' DestinationIp='", data.bitsPerSecond,
                  data.packetsPerSecond) +
           destinationIp +
           Format("' DestinationPort='%i' ThisObservationDurationMs='%i' MaxInstantJitterMs='%f' "
                  "MaxRfc3550JitterMs='%f' PacketLoss='%f'",
                  finished.record.localPort, static_cast<int>(finished.durationNs / 1000000), data.maxInstantJitterMs,
                  data.maxRfc3550JitterMs, packetLoss) +
           mosAttribute + " SourceIp='" + sourceIp +
           Format("' SourcePort='%i' StartTimeClientSideLocal='", static_cast<int>(finished.record.sourcePort)) +
           startTime +
           // The agent's own share: how long datagrams waited in the socket for this agent to read
           // them (its backlog, not the network's delay).
           Format("' AgentBacklogMaxMs='%f'", data.maxReaderBacklogMs) +
           // The sequence-number figures and the markings, after every older attribute: managers
           // that do not know them pass over them.
           Format(" ExpectedPackets='%lld' ReceivedPackets='%lld' LostPackets='%lld' DuplicatePackets='%lld'"
                  " LatePackets='%lld' HostDroppedPackets='%lld' ReceivedDscp='",
                  static_cast<long long>(data.expectedPackets), static_cast<long long>(data.receivedTestPackets),
                  static_cast<long long>(data.lostPackets), static_cast<long long>(data.duplicatePackets),
                  static_cast<long long>(data.latePackets), static_cast<long long>(data.hostDroppedPackets)) +
           data.ReceivedDscpText().toStdString() + "' />";
}

void ReportIntervalToManager(const FinishedInterval& finished)
{
    if (!managerConnection || !managerConnection->isEnabled())
        return;
    const QString runId = managerConnection->GetCurrentRunId();
    if (runId.isEmpty())
        return;
    const float mos = MosForReport(finished);
    const std::string signal = BuildUdpRxObservationSignal(finished, runId, mos);
    TRACE_MESSAGE(ModuleUDPRX, TraceLevelNotable,
                  QStringLiteral("sending observation %1:%2->%3:%4 to server")
                      .arg(finished.record.sourceAddress.toString())
                      .arg(finished.record.sourcePort)
                      .arg(QHostAddress(finished.destinationIpv4).toString())
                      .arg(finished.record.localPort));
    managerConnection->SendSignalToServer(signal, false, true);
}
