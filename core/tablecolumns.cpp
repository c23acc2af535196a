#include "core/tablecolumns.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QStyle>
#include <QTableView>
#include <algorithm>

void SetUpSteadyColumns(QTableView* view, int columnCount, const std::function<QString(int column)>& widestText)
{
    QHeaderView* header = view->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(true);
    // The item delegate leaves a focus-frame margin and one pixel on each side of a cell's text;
    // a few pixels more keep a figure a digit longer than the sample from being cut.
    const int margins = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1) + 16;
    const QFontMetrics metrics = view->fontMetrics();
    for (int column = 0; column < columnCount; ++column) {
        const int forText = metrics.horizontalAdvance(widestText(column)) + margins;
        header->resizeSection(column, std::max(forText, header->sectionSizeHint(column)));
    }
}
