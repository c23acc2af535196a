#pragma once

#include "receiver/udpreceiverobservation.h"
#include "receiver/udpreceiverobservationsmodel.h"

#include <QDialog>
#include <QHostAddress>
#include <QList>
#include <QVector>

class QCPAxis;
class QCPGraph;
class QCPRange;
class QTimer;
namespace Ui {
class UdpReceiverStreamDetails;
}

// The details window of one stream: its finished intervals as a table and as a chart of maximum
// jitter (left axis), packet loss (right axis) and MOS (its own axis, right of the loss axis)
// over the intervals' start times. Refreshed once per measurement interval of the settings,
// whenever the tab changes, and within NewIntervalCheckMs of an interval being recorded: a long
// (or unset, 60 s) interval setting never holds a finished interval back.
class UdpReceiverStreamDetails : public QDialog
{
    Q_OBJECT
public:
    // The source's records on every local port.
    UdpReceiverStreamDetails(const UdpReceiverRecordList* records, const QHostAddress& sourceAddress,
                             quint16 sourcePort, QWidget* parent = nullptr);
    // The source's records on one local port (a row of the streams table); the title names it.
    UdpReceiverStreamDetails(const UdpReceiverRecordList* records, const QHostAddress& sourceAddress,
                             quint16 sourcePort, int localPort, QWidget* parent = nullptr);
    ~UdpReceiverStreamDetails() override;

    // The refresh period: the setting UDPRX_MeasurementsIntervalSecs in ms, or 60000 when it is 0.
    static int RefreshPeriodMs();
    // How often the window looks for newly recorded intervals of its source, ms.
    static constexpr int NewIntervalCheckMs = 250;

    // The smallest to the largest value of the graph's points whose key lies in keys (bounds
    // included). False, and *values untouched, when no point lies there.
    static bool ValueRangeInKeyRange(const QCPGraph* graph, const QCPRange& keys, QCPRange* values);

    UdpReceiverObservationsModel* Model() const { return model; }
    QCPAxis* MosAxis() const { return mosAxis; }
    const QTimer* RefreshTimer() const { return refreshTimer; }
    const QTimer* NewIntervalTimer() const { return newIntervalTimer; }

public slots:
    void RefreshUI();
    void OnXAxisRangeChanged(const QCPRange& range);
    void on_zoomIn_clicked();
    void on_zoomOut_clicked();
    void on_tabWidget_currentChanged(int index);

private:
    void InitializePlot();
    // The table tab's note: whether, and to which file, the intervals are also saved.
    void ShowWhereTheDataGoes();
    // Formatting local times is costly: done when rows came, not at every refresh.
    void WidenStartColumnToItsTexts();
    // Adds the model's new rows to the graphs (keys are the interval starts, kept sorted by the
    // graphs); returns the number of points.
    int RefreshPlot();
    void ZoomByWheel(int delta);
    // A refresh when the source has intervals not shown yet; nothing otherwise.
    void RefreshIfNewIntervals();

    UdpReceiverObservationsModel* model = nullptr;
    Ui::UdpReceiverStreamDetails* ui;
    QTimer* refreshTimer = nullptr;
    QTimer* newIntervalTimer = nullptr;
    bool plotInitialized = false;
    QCPAxis* mosAxis = nullptr; // right of the loss axis
    int plottedRows = 0; // the model's rows that are points of the graphs
    bool startColumnFitted = false;
};
