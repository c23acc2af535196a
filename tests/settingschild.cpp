// A process that loads and saves the settings beside its own executable, as the agent does, so
// that tst_settings can run copies of it from folders that the test makes: long executable
// names, read-only folders, folder names the locale cannot decode.
//
// usage: settingschild [--as-nobody] [--upgrade-self] [userId agentId]
// Loads the settings and prints the two values; with values given, saves each of them (two
// saves). With --upgrade-self the executable is replaced by a copy of itself between the load and
// the saves, renamed over it as a package upgrade does. The level-3 records left meanwhile go to
// stderr. Exit status 5: could not become nobody; 6: could not replace the executable.

#include "core/common.h"
#include "core/logging.h"
#include "settings/settings.h"

#include <QCoreApplication>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// Root ignores a folder's permissions, so a test of a read-only folder runs its child as nobody.
bool BecomeNobody()
{
    const passwd* nobody = ::getpwnam("nobody");
    return nobody != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
           ::setuid(nobody->pw_uid) == 0 && ::geteuid() == nobody->pw_uid;
}

// Writes a copy of the running executable beside it and renames the copy over it: the running
// process keeps the old file, which no longer has a name ("<path> (deleted)" in /proc/self/exe).
bool UpgradeSelf()
{
    char path[PATH_MAX + 1] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, PATH_MAX);
    if (length <= 0)
        return false;
    const std::string executable(path, static_cast<size_t>(length));
    const std::string replacement = executable + ".new";
    std::FILE* in = std::fopen(executable.c_str(), "rb");
    std::FILE* out = std::fopen(replacement.c_str(), "wb");
    bool ok = in && out;
    char chunk[65536];
    size_t n;
    while (ok && (n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        ok = std::fwrite(chunk, 1, n, out) == n;
    if (in)
        std::fclose(in);
    if (out)
        ok = std::fclose(out) == 0 && ok;
    return ok && ::chmod(replacement.c_str(), 0755) == 0 && ::rename(replacement.c_str(), executable.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    InitializeCommonModule();
    InitializeLoggingModule();

    int first = 1;
    if (argc > first && std::strcmp(argv[first], "--as-nobody") == 0) {
        if (!BecomeNobody()) {
            std::perror("settingschild: becoming nobody");
            return 5;
        }
        ++first;
    }
    bool upgradeSelf = false;
    if (argc > first && std::strcmp(argv[first], "--upgrade-self") == 0) {
        upgradeSelf = true;
        ++first;
    }
    QCoreApplication application(argc, argv);
    InitializeSettings();
    std::printf("TestManager_UserId=%s\nTestManager_UserDefinedAgentId=%s\n",
                GetSettingsStringValue(TestManager_UserId).toLocal8Bit().constData(),
                GetSettingsStringValue(TestManager_UserDefinedAgentId).toLocal8Bit().constData());
    if (upgradeSelf && !UpgradeSelf()) {
        std::perror("settingschild: replacing the executable");
        return 6;
    }
    if (argc - first == 2) {
        SaveSettingsValue(TestManager_UserId, QString::fromLocal8Bit(argv[first]));
        SaveSettingsValue(TestManager_UserDefinedAgentId, QString::fromLocal8Bit(argv[first + 1]));
    }
    std::fputs(GetRecentTrace(TraceListingMaxCount, TraceLevelError).toLocal8Bit().constData(),
               stderr);
    return 0;
}
