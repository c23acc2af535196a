#pragma once

#include <QObject>

// The SIP ALG detection client: not built yet.
class VoipReadinessClient : public QObject
{
    Q_OBJECT
};
