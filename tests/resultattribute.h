#pragma once

// An attribute of the first element of a signal text, such as a voipReadinessTestResult.

#include <QString>
#include <QXmlStreamReader>
#include <string>

inline QString AttributeOf(const QString& result, const QString& name)
{
    QXmlStreamReader reader(result);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement)
            return reader.attributes().value(name).toString();
    }
    return QString();
}

inline QString AttributeOf(const std::string& result, const char* name)
{
    return AttributeOf(QString::fromStdString(result), QLatin1String(name));
}

// The text of the newest udpRxObservation report of a run in a trace listing, from its start to
// its closing "/>"; empty when the listing holds none.
inline QString TracedReport(const QString& trace, const QString& runId)
{
    const int report = trace.indexOf(QStringLiteral("<udpRxObservation DestinationAgentRunId='%1'").arg(runId));
    return report < 0 ? QString() : trace.mid(report, trace.indexOf(QStringLiteral("/>"), report) - report);
}
