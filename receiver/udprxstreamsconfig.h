#pragma once

#include "receiver/udpreceiverobservationparams.h"

#include <QList>
#include <QStringList>
#include <cstdint>

class QXmlStreamReader;

// One receiving port as the test manager configures it.
struct UdpRxStreamConfigElement
{
    int32_t LocalPort = 0;
    UdpReceiverObservationParams ReceiverObservationParams;
};

// The records of a udpRxStreamsConfig element, from the reader on that element's start: one per
// udpRxStreamConfig child in document order, attributes read as decimal integers (missing or not
// a number: 0); a child with LocalPort 0 is dropped. Comments, processing instructions and text
// between the children are passed over. The first child of another name, or the end of the list,
// ends it; the reader is left on that token. A reader error (a document that breaks off inside
// the list) also ends it and is left for the caller to examine: the list is then incomplete.
// A child whose attributes no port can be opened with is left out too, and the reason goes to
// *refusals (when given), naming the child, the attribute, the value and what is allowed:
// LocalPort other than a whole number from 1 to 65535 (0 and none are left out silently), or a
// codec payload type or jitter-buffer size out of range (the sender form's checks).
QList<UdpRxStreamConfigElement> ReadUdpRxStreamsConfig(QXmlStreamReader* reader, QStringList* refusals = nullptr);
