// A udpRxStreamsConfig signal as the test manager sends it: the receiving-port records.
#include "fuzz/fuzzinit.h"
#include "receiver/udprxstreamsconfig.h"

#include <QXmlStreamReader>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QXmlStreamReader reader(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    if (!reader.readNextStartElement())
        return 0;
    const QList<UdpRxStreamConfigElement> records = ReadUdpRxStreamsConfig(&reader);
    // Unless the input breaks off or is ill-formed, the list ends on its own end or on a child
    // of another name: comments, processing instructions and text never end it.
    if (!reader.hasError() && !reader.isStartElement() && !reader.isEndElement())
        __builtin_trap();
    for (const UdpRxStreamConfigElement& record : records) {
        if (record.LocalPort == 0)
            __builtin_trap(); // a record without a port is never kept
    }
    return 0;
}
