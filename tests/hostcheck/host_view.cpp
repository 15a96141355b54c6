// host-view: changes what a program sees of the host, then runs it. Started
// by the harness inside a sandbox's private mount namespace (as root), so
// every mount here is seen by the program alone.
//
//   host-view [--private-net] [--hide DIR] [--bind SRC:DIR] [--layer SRC:DIR] ...
//             [--user UID:GID] -- PROGRAM ARGS...
//
//   --private-net  a network namespace of its own (loopback down: no TCP peers)
//   --hide DIR     an empty tmpfs over DIR
//   --bind SRC:DIR SRC bound over DIR
//   --layer SRC:DIR a read-only overlay of SRC over DIR (SRC's files win)
//   --user UID:GID the program runs as this user and group (after every change)
// Options apply in order. Exit 126 when a change cannot be made.
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void Fail(const std::string& what)
{
    fprintf(stderr, "host-view: %s: %s\n", what.c_str(), strerror(errno));
    _exit(126);
}

void Split(const std::string& pair, std::string& source, std::string& target)
{
    size_t colon = pair.find(':');
    if (colon == std::string::npos)
        Fail("SRC:DIR wanted, got " + pair);
    source = pair.substr(0, colon);
    target = pair.substr(colon + 1);
}

void Apply(const std::string& option, const std::string& value)
{
    std::string source, target;
    if (option == "--hide") {
        if (mount("tmpfs", value.c_str(), "tmpfs", 0, "mode=0755") != 0)
            Fail("hide " + value);
    } else if (option == "--bind") {
        Split(value, source, target);
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            Fail("bind " + value);
    } else if (option == "--layer") {
        Split(value, source, target);
        std::string options = "lowerdir=" + source + ":" + target;
        if (mount("overlay", target.c_str(), "overlay", MS_RDONLY, options.c_str()) != 0)
            Fail("layer " + value);
    } else {
        errno = EINVAL;
        Fail("unknown option " + option);
    }
}

// Drops root for the user "UID:GID", its group its only one.
void BecomeUser(const std::string& ids)
{
    std::string uid, gid;
    Split(ids, uid, gid);
    gid_t group = static_cast<gid_t>(strtoul(gid.c_str(), nullptr, 10));
    if (setgroups(1, &group) != 0 || setgid(group) != 0 ||
        setuid(static_cast<uid_t>(strtoul(uid.c_str(), nullptr, 10))) != 0)
        Fail("become " + ids);
}

} // namespace

int main(int argc, char** argv)
{
    int i = 1;
    std::string user;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "--private-net") == 0) {
            if (unshare(CLONE_NEWNET) != 0)
                Fail("network namespace");
        } else if (strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
            user = argv[++i];
        } else if (i + 1 < argc) {
            Apply(argv[i], argv[i + 1]);
            ++i;
        } else {
            errno = EINVAL;
            Fail(std::string("no value for ") + argv[i]);
        }
    }
    if (i + 1 >= argc) {
        errno = EINVAL;
        Fail("no program after --");
    }
    if (!user.empty())
        BecomeUser(user);
    execv(argv[i + 1], argv + i + 1);
    Fail(std::string("exec ") + argv[i + 1]);
}
