#pragma once

#include "core/isignalhandler.h"
#include "manager/managerconnection.h"

#include <QString>

// A handler's registration with the manager connection under its signal's element name, for as
// long as the member lives: made in the owner's constructor, undone however the owner goes.
// Without a manager connection (some tests) there is nothing to register with.
class SignalHandlerRegistration
{
public:
    SignalHandlerRegistration(const char* elementName, ISignalHandler* handler)
        : elementName(QLatin1String(elementName)), handler(handler)
    {
        if (managerConnection)
            managerConnection->RegisterSignalHandler(this->elementName, handler);
    }
    ~SignalHandlerRegistration()
    {
        if (managerConnection)
            managerConnection->UnregisterSignalHandler(elementName, handler);
    }
    SignalHandlerRegistration(const SignalHandlerRegistration&) = delete;
    SignalHandlerRegistration& operator=(const SignalHandlerRegistration&) = delete;

private:
    const QString elementName;
    ISignalHandler* const handler;
};
