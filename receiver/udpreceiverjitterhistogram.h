#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// Histogram of one observation's signed transit-time differences D (ms) over the life of the
// observation. Bin i is centred on (i - MiddleBin) x bin size and counts the samples in
// [(i - MiddleBin - 1/2) x bin size, (i - MiddleBin + 1/2) x bin size): every bin is one bin size
// wide, the middle one too, and 0 lies in the middle of it. Samples beyond the bins are counted
// apart, below and above.
//
// Shared between the observation (its receiving thread feeds it) and any open histogram windows
// (the GUI thread reads, resets and re-bins it): bins, minimum, maximum and bin size are guarded
// by one lock, so a reader never sees a half-reset histogram. The reference count is changed on
// the GUI thread only; whoever releases the last reference deletes the histogram.
class UdpReceiverJitterHistogram
{
public:
    static constexpr int BinCount = 5000;
    static constexpr int MiddleBin = 2500;
    static constexpr double DefaultBinSizeMs = 0.5;

    // Bin size from the setting UDPRX_JitterHistogramBinSizeMcs (µs), or DefaultBinSizeMs when
    // that is 0 or less. Reference count 1.
    UdpReceiverJitterHistogram();
    explicit UdpReceiverJitterHistogram(double binSizeMs);

    UdpReceiverJitterHistogram(const UdpReceiverJitterHistogram&) = delete;
    UdpReceiverJitterHistogram& operator=(const UdpReceiverJitterHistogram&) = delete;

    // One sample D in ms with its sign. A sample outside the bins only moves minimum or maximum.
    void OnObservedJitter(double jitterMs);

    // Bins, minimum and maximum to zero; the bin size stays.
    void Reset();

    // A new bin size and an empty histogram. Refuses (false, nothing changed) a size that is not a
    // finite number above zero: the bin index would be undefined.
    bool SetBinSize(double binSizeMs);

    // The bin a sample falls into, or -1 outside the bins.
    static int BinIndex(double jitterMs, double binSizeMs);
    // The lower edge of the first bin and the upper edge of the last, in ms.
    static double LowestCoveredMs(double binSizeMs) { return (-MiddleBin - 0.5) * binSizeMs; }
    static double HighestCoveredMs(double binSizeMs) { return (BinCount - MiddleBin - 0.5) * binSizeMs; }

    struct Snapshot
    {
        std::vector<int32_t> bins; // BinCount counters
        double minimumMs = 0;
        double maximumMs = 0;
        double binSizeMs = 0;
        int64_t belowBins = 0; // samples below the first bin
        int64_t aboveBins = 0; // samples above the last bin
    };
    // A consistent copy; *out's vector is reused.
    void CopyTo(Snapshot* out) const;
    double BinSizeMs() const;

    // GUI thread only.
    void AddReference() { ++referenceCount; }
    // Drops one reference and deletes the histogram when none is left. Null is ignored.
    static void Release(UdpReceiverJitterHistogram* histogram);
    int32_t ReferenceCount() const { return referenceCount; }

    // Histograms alive in the process: lets a test see that the last release really freed one.
    static int LiveCount() { return liveCount.load(); }

private:
    ~UdpReceiverJitterHistogram();

    static std::atomic<int> liveCount;

    int32_t referenceCount = 1;
    mutable std::mutex lock; // guards everything below
    std::vector<int32_t> bins;
    double minimumMs = 0;
    double maximumMs = 0;
    double binSizeMs;
    int64_t belowBins = 0;
    int64_t aboveBins = 0;
};
