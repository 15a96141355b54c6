// tov-deny-syscall <syscall> <errno> <program> [arguments...]
// Runs the program with one system call made to fail with the given errno,
// so tests can reach failure paths that a healthy system never takes.
// "openat-excl" fails only the openat calls with O_EXCL (as mkstemp makes).
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#ifndef __x86_64__
#error "tov-deny-syscall knows the x86-64 system call numbers only"
#endif

namespace {

struct Known {
    const char* name;
    unsigned number;
    unsigned flag_mask; // non-zero: only calls whose third argument has one of these bits
};

constexpr Known kKnown[] = {{"dup", SYS_dup, 0},       {"fchmod", SYS_fchmod, 0},
                            {"fchown", SYS_fchown, 0}, {"chown", SYS_chown, 0},
                            {"openat-excl", SYS_openat, O_EXCL}};

bool Deny(const Known& known, unsigned error)
{
    // The low word of the third argument (x86-64 is little-endian).
    constexpr unsigned kThirdArgument = offsetof(seccomp_data, args) + 2 * sizeof(__u64);
    const sock_filter deny = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA));
    const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        allow,
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    if (known.flag_mask == 0) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, known.number, 0, 1));
    } else {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, known.number, 0, 3));
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kThirdArgument));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, known.flag_mask, 0, 1));
    }
    filter.push_back(deny);
    filter.push_back(allow);
    sock_fprog program {static_cast<unsigned short>(filter.size()), filter.data()};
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
    if (!Deny(*known, static_cast<unsigned>(atoi(argv[2])))) {
        perror("tov-deny-syscall: seccomp");
        return 2;
    }
    execv(argv[3], argv + 3);
    perror("tov-deny-syscall: exec");
    return 2;
}
