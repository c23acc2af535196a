/*
 * Implements the shared jitter histogram. Samples from the receiving side are binned under one
 * mutex, and Reset, SetBinSize and CopyTo let a viewer clear, re-bin or copy it under that same
 * mutex. Lifetime is counted by hand: a new histogram holds one reference, Release deletes it when
 * the last one goes, and liveCount tracks how many exist.
 */
#include "receiver/udpreceiverjitterhistogram.h"

#include "core/logging.h"
#include "settings/settings.h"

#include <algorithm>
#include <cmath>

namespace {

// The setting is in microseconds, so 200 gives 0.2 ms. A value of 0 or below falls back to
// DefaultBinSizeMs.
double BinSizeFromSetting()
{
    const double binSizeMs = GetSettingsInt32Value(UDPRX_JitterHistogramBinSizeMcs) / 1000.0;
    return binSizeMs > 0 ? binSizeMs : UdpReceiverJitterHistogram::DefaultBinSizeMs;
}

} // namespace

UdpReceiverJitterHistogram::UdpReceiverJitterHistogram() : UdpReceiverJitterHistogram(BinSizeFromSetting())
{
}

// Atomic, so the count stays exact whichever thread creates or deletes a histogram.
std::atomic<int> UdpReceiverJitterHistogram::liveCount{0};

UdpReceiverJitterHistogram::UdpReceiverJitterHistogram(double binSizeMs)
    : bins(BinCount, 0), binSizeMs(binSizeMs > 0 && std::isfinite(binSizeMs) ? binSizeMs : DefaultBinSizeMs)
{
    ++liveCount;
}

UdpReceiverJitterHistogram::~UdpReceiverJitterHistogram()
{
    --liveCount;
}

int UdpReceiverJitterHistogram::BinIndex(double jitterMs, double binSizeMs)
{
    // Rounded to the nearest bin centre, halves upward, so that every bin is equally wide; the
    // quotient is range-checked as a double, so a far-out sample never meets an integer
    // conversion that cannot hold it.
    const double quotient = std::floor(jitterMs / binSizeMs + 0.5);
    // Example with 0.5 ms bins: 1.3 ms gives floor(3.1) = 3, which is bin 2503. -0.25 ms gives 0,
    // the middle bin 2500. 1250 ms gives 2500, which is past the last bin, so -1. A NaN quotient
    // fails both comparisons and also gives -1.
    if (!(quotient >= -MiddleBin && quotient < BinCount - MiddleBin))
        return -1;
    return static_cast<int>(quotient) + MiddleBin;
}

void UdpReceiverJitterHistogram::OnObservedJitter(double jitterMs)
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    std::lock_guard<std::mutex> guard(lock);
    if (jitterMs < minimumMs)
        minimumMs = jitterMs;
    else if (jitterMs > maximumMs)
        maximumMs = jitterMs;
    const int index = BinIndex(jitterMs, binSizeMs);
    if (index >= 0)
        ++bins[static_cast<size_t>(index)];
    else if (jitterMs < 0)
        ++belowBins;
    else
        ++aboveBins; // not-a-number samples too: counted, never drawn
}

void UdpReceiverJitterHistogram::Reset()
{
    std::lock_guard<std::mutex> guard(lock);
    std::fill(bins.begin(), bins.end(), 0);
    minimumMs = 0;
    maximumMs = 0;
    belowBins = 0;
    aboveBins = 0;
}

bool UdpReceiverJitterHistogram::SetBinSize(double newBinSizeMs)
{
    // The size is checked before the lock is taken, so a refused size leaves the counts untouched.
    // An accepted size clears them, because counts binned at the old width cannot be moved into
    // bins of the new one.
    if (!(newBinSizeMs > 0) || !std::isfinite(newBinSizeMs))
        return false;
    std::lock_guard<std::mutex> guard(lock);
    binSizeMs = newBinSizeMs;
    std::fill(bins.begin(), bins.end(), 0);
    minimumMs = 0;
    maximumMs = 0;
    belowBins = 0;
    aboveBins = 0;
    return true;
}

void UdpReceiverJitterHistogram::CopyTo(Snapshot* out) const
{
    // The whole copy is made under the lock, so a snapshot never mixes counts from before and
    // after a Reset or SetBinSize.
    std::lock_guard<std::mutex> guard(lock);
    out->bins.assign(bins.begin(), bins.end());
    out->minimumMs = minimumMs;
    out->maximumMs = maximumMs;
    out->binSizeMs = binSizeMs;
    out->belowBins = belowBins;
    out->aboveBins = aboveBins;
}

double UdpReceiverJitterHistogram::BinSizeMs() const
{
    std::lock_guard<std::mutex> guard(lock);
    return binSizeMs;
}

void UdpReceiverJitterHistogram::Release(UdpReceiverJitterHistogram* histogram)
{
    if (histogram && --histogram->referenceCount <= 0)
        delete histogram;
}
