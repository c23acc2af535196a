#pragma once

// Every handler of the test manager's signals first checks the element's name.
#include "core/exception.h"
#include "core/isignalhandler.h"

#include <QString>
#include <QXmlStreamReader>

// Hands the handler a signal of another name (otherElement, an element's XML text). Returns what
// went wrong, empty when the handler refused it with the assertion text of its own element name
// (ownName) and left the handled flag false.
inline QString CheckRefusesSignalOfAnotherName(ISignalHandler* handler, const QString& otherElement,
                                               const QString& ownName)
{
    QXmlStreamReader reader(QStringLiteral("<r>") + otherElement + QStringLiteral("</r>"));
    reader.readNextStartElement();
    reader.readNextStartElement();
    bool handled = false;
    try {
        handler->HandleSignal(&reader, &handled);
        return QStringLiteral("a signal of another name was accepted");
    } catch (const Exception& e) {
        const QString expected =
            QStringLiteral("Assertion failed. Following expression is false: reader->name() == \"%1\"").arg(ownName);
        if (QString::fromLatin1(e.what()) != expected)
            return QStringLiteral("threw \"%1\" where \"%2\" was expected").arg(QString::fromLatin1(e.what()), expected);
    }
    return handled ? QStringLiteral("the handled flag was set") : QString();
}
