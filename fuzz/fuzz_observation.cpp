// Datagrams off the wire into one observation: any bytes, any sequence numbers and send times,
// receive times in any order (intervals of 60 s, or what a long header says). Each input is a list of chunks: 2 bytes length, 4 bytes receive
// time step in µs, then the datagram. Interval ends produce the record row and the report text.
#include "fuzz/fuzzinit.h"
#include "receiver/intervalcsv.h"
#include "receiver/intervalreport.h"
#include "receiver/udpreceiverobservation.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    UdpReceiverObservationParams params;
    params.jbMaxSizeMs = data[0];
    params.codecPt = data[1];
    size_t at = 2;
    int64_t now = 0;
    std::unique_ptr<UdpReceiverObservation> observation;
    FinishedInterval finished;
    while (at + 6 <= size) {
        uint16_t length;
        uint32_t stepUs;
        std::memcpy(&length, data + at, 2);
        std::memcpy(&stepUs, data + at + 2, 4);
        at += 6;
        length = static_cast<uint16_t>(std::min<size_t>(length, size - at));
        now += static_cast<int64_t>(stepUs) * 1000;
        const uint8_t* datagram = data + at;
        at += length;
        if (!observation)
            observation.reset(new UdpReceiverObservation(QHostAddress(QStringLiteral("192.0.2.1")), 5004, datagram,
                                                         length, true, params, now));
        if (observation->ProcessPacket(datagram, length, 14014, now, &finished)) {
            CsvRow(finished.record);
            BuildUdpRxObservationSignal(finished, QStringLiteral("run"), MosForReport(finished));
        }
    }
    return 0;
}
