#include "receiver/jitterbuffersimulator.h"

#include "core/wrapping.h"

#include <cmath>

JitterBufferSimulator::JitterBufferSimulator(const UdpReceiverObservationParams& params)
    : payloadType(params.codecPt),
      bufferSizeNs(static_cast<int64_t>(params.jbMaxSizeMs) * 1000000)
{
}

void JitterBufferSimulator::OnTestPacket(int64_t sequenceNumber, int64_t sendTimeNs,
                                         int64_t receiveTimeNs)
{
    if (bufferSizeNs == 0)
        return;

    if (packets != 0) {
        // Growth of the transit time since the previous test packet, ns.
        const int64_t transitGrowthNs =
            WrappingSub(WrappingSub(receiveTimeNs, previousReceiveTimeNs),
                        WrappingSub(sendTimeNs, previousSendTimeNs));
        // sequenceNumber > previousSequenceNumber + 1, without overflowing at the top of the range.
        const bool gap = sequenceNumber > previousSequenceNumber
                         && WrappingDistance(sequenceNumber, previousSequenceNumber) > 1;
        if (transitGrowthNs > bufferSizeNs) {
            // Arrived after the buffer would have played it out: discarded although received.
            lost = WrappingAdd(lost, 1);
            inGoodRun = false;
        } else if (gap) {
            // The missing numbers, counted in 32 bits; the packet after a gap starts no run.
            const int32_t missing =
                WrappedTo<int32_t>(WrappingSub(sequenceNumber, WrappingAdd(previousSequenceNumber, 1)));
            lost = WrappingAdd(lost, missing);
            inGoodRun = false;
        } else if (!inGoodRun) {
            // In order, or an older number that came in time.
            inGoodRun = true;
            goodRuns = WrappingAdd(goodRuns, 1);
        }
    }

    // A late packet is stored too: the next one is judged against it.
    previousSendTimeNs = sendTimeNs;
    previousReceiveTimeNs = receiveTimeNs;
    previousSequenceNumber = sequenceNumber;
    packets = WrappingAdd(packets, 1);
}

void JitterBufferSimulator::Reset()
{
    packets = 0;
    lost = 0;
    goodRuns = 0;
    inGoodRun = false;
}

JitterBufferSimulator::LossRatios JitterBufferSimulator::ComputeLossRatios(int32_t packets,
                                                                           int32_t lost,
                                                                           int32_t goodRuns)
{
    LossRatios ratios;
    ratios.packetLossRatio = static_cast<float>(lost) / static_cast<float>(packets);
    const float meanBurstLength = static_cast<float>(lost) / static_cast<float>(goodRuns);
    // Mean burst length random loss would give at this loss ratio (ITU-T G.107, BurstR).
    const float randomMeanBurstLength = 1.0f / (1.0f - ratios.packetLossRatio);
    ratios.burstRatio = std::fabs(meanBurstLength / randomMeanBurstLength);
    return ratios;
}
