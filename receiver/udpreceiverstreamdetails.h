#pragma once

#include <QDialog>
#include <QHostAddress>

class UdpReceiverRecordList;

// The details window of one stream: its finished intervals. For now a window with its title and
// a short note; the interval table and charts come with the stream windows.
class UdpReceiverStreamDetails : public QDialog
{
    Q_OBJECT
public:
    UdpReceiverStreamDetails(const UdpReceiverRecordList* records, const QHostAddress& sourceAddress,
                             quint16 sourcePort, QWidget* parent = nullptr);

private:
    const UdpReceiverRecordList* records;
    QHostAddress sourceAddress;
    quint16 sourcePort;
};
