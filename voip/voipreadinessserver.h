#pragma once

#include <QObject>

// The UDP echo servers of the VoIP readiness test: not built yet.
class VoipReadinessServer : public QObject
{
    Q_OBJECT
};
