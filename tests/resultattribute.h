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
