#pragma once

#include <QWidget>

// Whether nobody can see the widget although its window is on screen: a tab behind another tab,
// or a window minimized. Refreshing such a widget is work for nobody; with a thousand streams it
// is most of the GUI thread's. A widget whose window was never shown (built and read by a test,
// or not shown yet) counts as seen, so its figures stay current for whoever reads them.
inline bool UnseenInShownWindow(const QWidget* widget)
{
    const QWidget* window = widget->window();
    return window->isVisible() && (window->isMinimized() || !widget->isVisible());
}
