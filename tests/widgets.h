#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QString>
#include <QVariantMap>
#include <QWidget>

// The child widget of that object name; a missing one ends the test run at once, since every
// later step would only fail less clearly.
template <typename T>
T* Child(QWidget* parent, const char* name)
{
    T* child = parent->findChild<T*>(QLatin1String(name));
    if (!child)
        qFatal("no widget %s", name);
    return child;
}

// Fills a form's widgets by object name: line edits and plain-text edits take texts, radio
// buttons booleans, combo boxes their current text. A missing or unknown widget ends the run.
inline void Fill(QWidget* form, const QVariantMap& fields)
{
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        QObject* child = form->findChild<QObject*>(it.key());
        if (!child)
            qFatal("no widget %s", qPrintable(it.key()));
        if (auto* line = qobject_cast<QLineEdit*>(child))
            line->setText(it.value().toString());
        else if (auto* text = qobject_cast<QPlainTextEdit*>(child))
            text->setPlainText(it.value().toString());
        else if (auto* radio = qobject_cast<QRadioButton*>(child))
            radio->setChecked(it.value().toBool());
        else if (auto* combo = qobject_cast<QComboBox*>(child))
            combo->setCurrentText(it.value().toString());
        else
            qFatal("cannot fill %s", qPrintable(it.key()));
    }
}
