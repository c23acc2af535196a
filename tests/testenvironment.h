#pragma once

// The process-wide objects of a suite, set up as the agent's start sets them up: the time base,
// the log, the settings store and, where the suite asks for it, the manager connection. The
// settings file lies in a temporary folder of the suite's own, removed when the suite ends, so a
// suite never writes a file beside its executable (where the agent keeps its own) nor reads one
// that an earlier run left there. A member of the test object, started in initTestCase.

#include "core/common.h"
#include "core/logging.h"
#include "manager/managerconnection.h"
#include "settings/settings.h"

#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

class TestEnvironment
{
public:
    enum Parts { Basic, WithManagerConnection };

    TestEnvironment() = default;
    TestEnvironment(const TestEnvironment&) = delete;
    TestEnvironment& operator=(const TestEnvironment&) = delete;
    ~TestEnvironment()
    {
        if (managerConnectionStarted)
            DeinitializeManagerConnection();
        if (started)
            SetSettingsFileNameForTests(QString());
    }

    // The settings store starts empty (no file yet); a suite that wants the file read calls
    // InitializeSettings itself.
    void Start(Parts parts = Basic)
    {
        if (!folder.isValid())
            qFatal("no temporary folder for the settings file: %s", qPrintable(folder.errorString()));
        InitializeCommonModule();
        InitializeLoggingModule();
        SetSettingsFileNameForTests(SettingsFileName());
        started = true;
        if (parts == WithManagerConnection) {
            InitializeManagerConnection();
            managerConnectionStarted = true;
        }
    }

    QString SettingsFileName() const { return folder.filePath(QStringLiteral("suite.settings.xml")); }

private:
    QTemporaryDir folder;
    bool started = false;
    bool managerConnectionStarted = false;
};
