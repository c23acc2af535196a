#include "core/logviewer.h"

#include "core/delaymonitor.h"
#include "core/errorbox.h"
#include "core/exception.h"
#include "core/logging.h"
#include "ui_logviewer.h"

#include <QRegularExpression>

namespace {

// The delay report as the window shows it: its times of day carry their dates as yyyy-MM-dd.
// The report that goes to the test manager keeps its own "yyyyMMdd" form.
QString WithDashedDates(const QString& report)
{
    static const QRegularExpression compactDate(
        QStringLiteral(" at (\\d{4})(\\d{2})(\\d{2}) (\\d{2}:\\d{2}:\\d{2}\\.\\d{3})"));
    QString shown = report;
    return shown.replace(compactDate, QStringLiteral(" at \\1-\\2-\\3 \\4"));
}

} // namespace

LogViewer::LogViewer(QWidget* parent) : QWidget(parent), ui(new Ui::LogViewer)
{
    ui->setupUi(this);
}

LogViewer::~LogViewer()
{
    delete ui;
}

void LogViewer::on_refreshButton_clicked()
{
    try {
        refresh();
    } catch (std::exception& e) {
        HandleException(e);
    }
}

void LogViewer::refresh()
{
    // A negative count lists nothing here (the listing itself would read it as "as many as
    // possible", which is not what a user typing -5 asks for).
    const int count = qMax(0, ui->maxRecordsCount->text().toInt(nullptr, 10));
    const QString listing = GetRecentTrace(count, TraceLevelNotable);
    const QString separator = QStringLiteral("\r\n") + QString(82, QLatin1Char('=')) + QStringLiteral("\r\n");
    // Records may hold XML (signals from the test manager): show the whole text as plain text.
    ui->logTextDisplay->setPlainText(QStringLiteral("delays: ") +
                                WithDashedDates(DelayMonitor::getReportForAllInstancesHtmlXmlEscaped()) +
                                separator + listing);
}
