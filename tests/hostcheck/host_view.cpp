// host-view: changes what a program sees of the host, then runs it. Started
// by the harness inside a sandbox's private mount namespace (as root), so
// every mount here is seen by the program alone.
//
//   host-view [--private-net] [--hide DIR] [--bind SRC:DIR] [--layer SRC:DIR] ... -- PROGRAM ARGS...
//
//   --private-net  a network namespace of its own (loopback down: no TCP peers)
//   --hide DIR     an empty tmpfs over DIR
//   --bind SRC:DIR SRC bound over DIR
//   --layer SRC:DIR a read-only overlay of SRC over DIR (SRC's files win)
// Options apply in order. Exit 126 when a change cannot be made.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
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

} // namespace

int main(int argc, char** argv)
{
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "--private-net") == 0) {
            if (unshare(CLONE_NEWNET) != 0)
                Fail("network namespace");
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
    execv(argv[i + 1], argv + i + 1);
    Fail(std::string("exec ") + argv[i + 1]);
}
