#pragma once

#include <QString>
#include <functional>

class QTableView;

// Sets a table's column widths once, each as wide as its header or the widest text its figures
// are expected to take, resizable by the user, the last column taking the rest of the width.
// Widths fitted to the contents on every refresh would move the cells under the mouse ten times
// a second, and lay out every row's text to do so.
void SetUpSteadyColumns(QTableView* view, int columnCount, const std::function<QString(int column)>& widestText);
