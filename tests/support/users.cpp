// Harness: local accounts made for a test.
#include "harness.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace tovtest {

TestUser::TestUser()
{
    static int counter = 0;
    name = "tovt" + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    std::string command = "useradd --no-create-home --user-group --shell /usr/sbin/nologin " + name +
                          " >/dev/null 2>&1";
    // useradd refuses while another one holds the lock on /etc/passwd: retry.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (system(command.c_str()) == 0)
            break;
        usleep(100000);
    }
    if (passwd* pw = getpwnam(name.c_str())) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
}

TestUser::~TestUser()
{
    if (!ok())
        return;
    std::string command = "userdel " + name + " >/dev/null 2>&1";
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (system(command.c_str()) == 0)
            break;
        usleep(100000);
    }
}

} // namespace tovtest
