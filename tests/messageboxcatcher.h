#pragma once

// Records the title and text of every modal message box that opens and closes it, so that a
// test can go on past an action that shows one.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

class MessageBoxCatcher
{
public:
    MessageBoxCatcher()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            ++seen;
            title = modal->windowTitle();
            if (auto* label = modal->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
                text = label->text();
            QTest::mouseClick(modal->findChild<QPushButton*>(), Qt::LeftButton);
        });
        timer.start();
    }
    int seen = 0;
    QString title;
    QString text;

private:
    QTimer timer;
};
