#include "receiver/udpreceiverstreamdetails.h"

#include <QLabel>
#include <QVBoxLayout>

UdpReceiverStreamDetails::UdpReceiverStreamDetails(const UdpReceiverRecordList* records,
                                                   const QHostAddress& sourceAddress, quint16 sourcePort,
                                                   QWidget* parent)
    : QDialog(parent), records(records), sourceAddress(sourceAddress), sourcePort(sourcePort)
{
    setWindowTitle(QStringLiteral("UDP receiver stream details (source = %1:%2)")
                       .arg(sourceAddress.toString())
                       .arg(sourcePort));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("no data is measured yet"), this));
}
