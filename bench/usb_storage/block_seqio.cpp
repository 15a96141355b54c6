// usb-block-seqio: sequential I/O on a disk (the USB stick a kernel made of
// the sample client's storage device) or on its backing file, timed and
// checked. The data is a pseudo-random stream from a seed, so what was
// written can be checked later without keeping a copy.
//
// Usage: usb-block-seqio write|read PATH MIB [--seed N] [--chunk KIB] [--buffered]
//   write      writes MIB MiB of the stream from byte 0, then fsync
//   read       reads MIB MiB from byte 0; with --seed, checks them against the stream
//   --seed N   the stream's seed (default 1)
//   --chunk K  bytes per read or write call, in KiB (default 1024)
//   --buffered without O_DIRECT (for a backing file on a file system without it)
// Prints one line: "write|read MIB MiB in S s: R MB/s[, equal]" (MB = 10^6 bytes).
// Exit status: 0 done (and equal), 1 usage or I/O failure, 2 the data differs.
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

struct Options {
    std::string mode, path;
    uint64_t bytes = 0;
    uint64_t seed = 1;
    bool check = false;
    size_t chunk = 1 << 20;
    bool direct = true;
};

bool parse(int argc, char** argv, Options& o)
{
    if (argc < 4)
        return false;
    o.mode = argv[1];
    o.path = argv[2];
    o.bytes = strtoull(argv[3], nullptr, 10) << 20;
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seed" && i + 1 < argc) {
            o.seed = strtoull(argv[++i], nullptr, 10);
            o.check = true;
        } else if (a == "--chunk" && i + 1 < argc) {
            o.chunk = static_cast<size_t>(strtoul(argv[++i], nullptr, 10)) << 10;
        } else if (a == "--buffered") {
            o.direct = false;
        } else {
            return false;
        }
    }
    return (o.mode == "write" || o.mode == "read") && o.bytes > 0 && o.chunk > 0 && o.chunk % 4096 == 0;
}

// The stream: xorshift64* words, a fresh generator per 4 KiB block so that
// any block can be made on its own.
void fill(uint64_t seed, uint64_t offset, unsigned char* out, size_t n)
{
    for (size_t done = 0; done < n; done += 4096) {
        uint64_t x = (seed + 1) * 0x9e3779b97f4a7c15ULL ^ ((offset + done) / 4096 + 1) * 0xbf58476d1ce4e5b9ULL;
        for (size_t i = 0; i < 4096; i += 8) {
            x ^= x >> 12;
            x ^= x << 25;
            x ^= x >> 27;
            uint64_t v = x * 0x2545f4914f6cdd1dULL;
            memcpy(out + done + i, &v, 8);
        }
    }
}

// Moves the whole chunk at offset; false with errno set (0 for an early end).
bool whole(bool write, int fd, unsigned char* buffer, size_t n, uint64_t offset)
{
    while (n > 0) {
        ssize_t r = write ? pwrite(fd, buffer, n, static_cast<off_t>(offset))
                          : pread(fd, buffer, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = 0;
            return false;
        }
        buffer += r;
        n -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr, "usage: usb-block-seqio write|read PATH MIB [--seed N] [--chunk KIB] [--buffered]\n");
        return 1;
    }
    bool write = o.mode == "write";
    int fd = open(o.path.c_str(), (write ? O_WRONLY : O_RDONLY) | (o.direct ? O_DIRECT : 0) | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "usb-block-seqio: cannot open %s: %s\n", o.path.c_str(), strerror(errno));
        return 1;
    }
    void* memory = nullptr;
    void* expected = nullptr;
    if (posix_memalign(&memory, 4096, o.chunk) != 0 || posix_memalign(&expected, 4096, o.chunk) != 0) {
        fprintf(stderr, "usb-block-seqio: no memory for %zu bytes\n", o.chunk);
        return 1;
    }
    auto* buffer = static_cast<unsigned char*>(memory);
    auto* stream = static_cast<unsigned char*>(expected);
    double io_seconds = 0;
    for (uint64_t offset = 0; offset < o.bytes; offset += o.chunk) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(o.chunk, o.bytes - offset));
        if (write || o.check)
            fill(o.seed, offset, write ? buffer : stream, n);
        auto start = std::chrono::steady_clock::now();
        bool ok = whole(write, fd, buffer, n, offset);
        io_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok) {
            fprintf(stderr, "usb-block-seqio: %s of %s at byte %" PRIu64 " failed: %s\n", o.mode.c_str(),
                    o.path.c_str(), offset, errno ? strerror(errno) : "end of file");
            return 1;
        }
        if (!write && o.check && memcmp(buffer, stream, n) != 0) {
            size_t at = 0;
            while (buffer[at] == stream[at])
                ++at;
            printf("read differs at byte %" PRIu64 "\n", offset + at);
            return 2;
        }
    }
    auto start = std::chrono::steady_clock::now();
    if (write && fsync(fd) != 0) {
        fprintf(stderr, "usb-block-seqio: fsync of %s failed: %s\n", o.path.c_str(), strerror(errno));
        return 1;
    }
    io_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%s %" PRIu64 " MiB in %.3f s: %.1f MB/s%s\n", o.mode.c_str(), o.bytes >> 20, io_seconds,
           static_cast<double>(o.bytes) / io_seconds / 1e6, !write && o.check ? ", equal" : "");
    close(fd);
    free(memory);
    free(expected);
    return 0;
}
