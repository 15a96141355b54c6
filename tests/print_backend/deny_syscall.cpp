// tov-deny-syscall <syscall> <errno> <program> [arguments...]
// Runs the program with one system call made to fail with the given errno,
// so tests can reach failure paths that a healthy system never takes.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef __x86_64__
#error "tov-deny-syscall knows the x86-64 system call numbers only"
#endif

namespace {

struct Known {
    const char* name;
    unsigned number;
};

constexpr Known kKnown[] = {{"dup", SYS_dup}, {"fchmod", SYS_fchmod}, {"fchown", SYS_fchown}};

bool Deny(unsigned number, unsigned error)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: tov-deny-syscall <syscall> <errno> <program> [arguments...]\n");
        return 2;
    }
    const Known* known = nullptr;
    for (const auto& k : kKnown)
        if (strcmp(k.name, argv[1]) == 0)
            known = &k;
    if (!known) {
        fprintf(stderr, "tov-deny-syscall: unknown system call %s\n", argv[1]);
        return 2;
    }
    if (!Deny(known->number, static_cast<unsigned>(atoi(argv[2])))) {
        perror("tov-deny-syscall: seccomp");
        return 2;
    }
    execv(argv[3], argv + 3);
    perror("tov-deny-syscall: exec");
    return 2;
}
