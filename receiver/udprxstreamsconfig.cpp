#include "receiver/udprxstreamsconfig.h"

#include "core/exception.h"
#include "sender/streamfieldchecks.h"

#include <QXmlStreamReader>

namespace {

int32_t DecimalAttribute(const QXmlStreamAttributes& attributes, const char* name)
{
    return attributes.value(QLatin1String(name)).toString().toInt(nullptr, 10);
}

QString AttributeText(const QXmlStreamAttributes& attributes, const char* name)
{
    if (!attributes.hasAttribute(QLatin1String(name)))
        return QStringLiteral("0");
    return attributes.value(QLatin1String(name)).toString();
}

// Why no port can be opened for the record; empty when one can (or when it is left out anyway
// for LocalPort 0).
QString Refusal(const QXmlStreamAttributes& attributes, int32_t localPort)
{
    if (localPort == 0 && AttributeText(attributes, "LocalPort").trimmed() == QLatin1String("0"))
        return QString(); // left out: no port wanted
    try {
        CheckedWholeNumber(AttributeText(attributes, "LocalPort"), 1, 65535,
                           QStringLiteral("Failed to open local UDP port"), QStringLiteral("LocalPort"),
                           QStringLiteral("a whole number from 1 to 65535"));
        CheckObservationParamsTexts(AttributeText(attributes, "ReceiverObservationParams_codecPt"),
                                    AttributeText(attributes, "ReceiverObservationParams_jbMaxSizeMs"));
    } catch (const Exception& e) {
        return QString::fromLatin1(e.what());
    }
    return QString();
}

} // namespace

QList<UdpRxStreamConfigElement> ReadUdpRxStreamsConfig(QXmlStreamReader* reader, QStringList* refusals)
{
    static const QLatin1String recordName("udpRxStreamConfig");
    QList<UdpRxStreamConfigElement> records;
    // Lands on the first child's start, or on the list's own end when it has no children.
    reader->readNextStartElement();
    // The list's own end is told by depth, not by name: the end elements met at depth 0 close
    // the list whatever it is called.
    int openRecords = 0;
    int children = 0; // records met, nested ones included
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
            ++children;
            const QString refusal = Refusal(attributes, record.LocalPort);
            if (!refusal.isEmpty()) {
                if (refusals)
                    refusals->append(QStringLiteral("udpRxStreamConfig %1 refused, no port opened for it: %2")
                                         .arg(children)
                                         .arg(refusal));
            } else if (record.LocalPort != 0) {
                records.append(record);
            }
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
