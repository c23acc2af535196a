#pragma once

#include "receiver/udpreceiverobservation.h"

#include <QHostAddress>
#include <QString>
#include <string>

// What leaves for the test manager when an interval finishes: the voice-quality estimate and the
// udpRxObservation element, built from the FinishedInterval that the observation copied out.

// A source address as the CSV file and the udpRxObservation report write it: without the scope id
// of a link-local IPv6 address. The scope names an interface of this host, which means nothing
// to the test manager, and the texts of the file and the report stay plain addresses.
QString ReportedAddressText(const QHostAddress& address);

// For the report: the estimate's MOS of a finished interval, with its trace record; not-a-number
// when the interval gives no estimate (the simulation is off or counted no test packet), and the
// report then carries none.
float MosForReport(const FinishedInterval& finished);

// For the windows: the interval's voice quality, without a trace record. With the port's
// jitter-buffer simulation it is the estimate MosForReport makes for the report. With the
// simulation off (every port opened from the receiver tab) the report carries no MOS, but the
// windows still show one, from the loss that the sequence numbers give, taken as random loss
// (BurstR 1) and with the port's codec. An interval without test packets has none.
IntervalVoiceQuality VoiceQualityForWindows(const FinishedInterval& finished);

// The udpRxObservation element of a finished interval. A MOS that is not a number is left out
// (no G107MOS attribute) rather than sent as a "nan" text. Every inserted text (run ids,
// addresses, start time) is XML-escaped, so any run id gives a well-formed element.
std::string BuildUdpRxObservationSignal(const FinishedInterval& finished, const QString& currentRunId,
                                        float mos);

// On the thread that finished the interval: when the manager connection is enabled and has a run
// id, the estimate and the udpRxObservation signal queued to it; otherwise nothing.
void ReportIntervalToManager(const FinishedInterval& finished);
