// A process that loads and saves the settings beside its own executable, as the agent does, so
// that tst_settings can run copies of it from folders that the test makes: long executable
// names, read-only folders, folder names the locale cannot decode.
//
// usage: settingschild [--as-nobody] [userId agentId]
// Loads the settings and prints the two values; with values given, saves each of them (two
// saves). The level-3 records left meanwhile go to stderr. Exit status 5: could not become nobody.

#include "core/common.h"
#include "core/logging.h"
#include "settings/settings.h"

#include <QCoreApplication>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Root ignores a folder's permissions, so a test of a read-only folder runs its child as nobody.
bool BecomeNobody()
{
    const passwd* nobody = ::getpwnam("nobody");
    return nobody != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
           ::setuid(nobody->pw_uid) == 0 && ::geteuid() == nobody->pw_uid;
}

} // namespace

int main(int argc, char** argv)
{
    InitializeCommonModule();
    InitializeLoggingModule();

    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--as-nobody") == 0) {
        if (!BecomeNobody()) {
            std::perror("settingschild: becoming nobody");
            return 5;
        }
        first = 2;
    }
    QCoreApplication application(argc, argv);
    InitializeSettings();
    std::printf("TestManager_UserId=%s\nTestManager_UserDefinedAgentId=%s\n",
                GetSettingsStringValue(TestManager_UserId).toLocal8Bit().constData(),
                GetSettingsStringValue(TestManager_UserDefinedAgentId).toLocal8Bit().constData());
    if (argc - first == 2) {
        SaveSettingsValue(TestManager_UserId, QString::fromLocal8Bit(argv[first]));
        SaveSettingsValue(TestManager_UserDefinedAgentId, QString::fromLocal8Bit(argv[first + 1]));
    }
    std::fputs(GetRecentTrace(TraceListingMaxCount, TraceLevelError).toLocal8Bit().constData(),
               stderr);
    return 0;
}
