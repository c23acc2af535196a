#include "receiver/udprxstreamsconfig.h"

#include <QXmlStreamReader>

namespace {

int32_t DecimalAttribute(const QXmlStreamAttributes& attributes, const char* name)
{
    return attributes.value(QLatin1String(name)).toString().toInt(nullptr, 10);
}

} // namespace

QList<UdpRxStreamConfigElement> ReadUdpRxStreamsConfig(QXmlStreamReader* reader)
{
    static const QLatin1String recordName("udpRxStreamConfig");
    QList<UdpRxStreamConfigElement> records;
    // Lands on the first child's start, or on the list's own end when it has no children.
    reader->readNextStartElement();
    // The list's own end is told by depth, not by name: the end elements met at depth 0 close
    // the list whatever it is called.
    int openRecords = 0;
    while (!reader->atEnd() && !reader->hasError()) {
        if (reader->isStartElement()) {
            if (reader->name() != recordName)
                break; // a child of another name
            const QXmlStreamAttributes attributes = reader->attributes();
            UdpRxStreamConfigElement record;
            record.LocalPort = DecimalAttribute(attributes, "LocalPort");
            record.ReceiverObservationParams.codecPt =
                DecimalAttribute(attributes, "ReceiverObservationParams_codecPt");
            record.ReceiverObservationParams.jbMaxSizeMs =
                DecimalAttribute(attributes, "ReceiverObservationParams_jbMaxSizeMs");
            if (record.LocalPort != 0)
                records.append(record);
            ++openRecords;
        } else if (reader->isEndElement()) {
            if (openRecords == 0)
                break; // the list's own end
            --openRecords;
        }
        // Comments, processing instructions and text between the records say nothing about the
        // ports and are passed over.
        reader->readNext();
    }
    return records;
}
