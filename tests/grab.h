#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

// With NRI_GRAB_DIR set, a widget is saved there as NAME.png for a person to look at.
inline void GrabIfAsked(QWidget* widget, const QString& name)
{
    const QString dir = qEnvironmentVariable("NRI_GRAB_DIR");
    if (dir.isEmpty())
        return;
    // Layouts that a new text asked for are settled first, as the next paint would find them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    widget->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}
