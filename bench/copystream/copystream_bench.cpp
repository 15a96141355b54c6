// Throughput of spooling a job through CopyStream against cp of the same
// file, timed side by side in one run (alternating, so drift hits both
// alike). Both read the same source and write a new file beside it.
// Usage: copystream_bench DIR [SIZE_MIB] [ROUNDS]
#include "copy_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = 1024 * 1024;

bool MakeSource(const std::string& path, size_t bytes)
{
    FILE* out = fopen(path.c_str(), "w");
    if (!out)
        return false;
    std::vector<unsigned char> block(kMiB);
    for (size_t done = 0, mib = 0; done < bytes; done += block.size(), ++mib) {
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<unsigned char>((i * 131 + mib * 7) & 0xff);
        size_t n = std::min(block.size(), bytes - done);
        if (fwrite(block.data(), 1, n, out) != n) {
            fclose(out);
            return false;
        }
    }
    return fclose(out) == 0;
}

double TimeCopyStream(const std::string& source, const std::string& target)
{
    unlink(target.c_str());
    sync(); // start without the last copy's dirty pages in the way
    auto start = Clock::now();
    FILE* in = fopen(source.c_str(), "r");
    FILE* out = fopen(target.c_str(), "w");
    UseCopyBuffers(in, out); // as cups-tov spools a job
    if (CopyStream(in, out) != 0) {
        fprintf(stderr, "copystream_bench: CopyStream failed\n");
        exit(2);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double TimeCp(const std::string& source, const std::string& target)
{
    unlink(target.c_str());
    sync();
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execlp("cp", "cp", source.c_str(), target.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "copystream_bench: cp failed\n");
        exit(2);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Times both copies of one job size; false when the source cannot be made.
bool Compare(const std::string& dir, size_t bytes, int rounds, const char* label)
{
    std::string source = dir + "/job.src", by_copy = dir + "/job.copystream", by_cp = dir + "/job.cp";
    if (!MakeSource(source, bytes))
        return false;
    // One untimed pass each, so both start with the source in the page cache.
    TimeCp(source, by_cp);
    TimeCopyStream(source, by_copy);

    std::vector<double> copy_times, cp_times;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2) {
            cp_times.push_back(TimeCp(source, by_cp));
            copy_times.push_back(TimeCopyStream(source, by_copy));
        } else {
            copy_times.push_back(TimeCopyStream(source, by_copy));
            cp_times.push_back(TimeCp(source, by_cp));
        }
    }
    double mib = static_cast<double>(bytes) / kMiB;
    double copy_rate = mib / Median(copy_times);
    double cp_rate = mib / Median(cp_times);
    printf("%s: %zu bytes, median of %d rounds\n", label, bytes, rounds);
    printf("  CopyStream            %7.0f MiB/s\n", copy_rate);
    printf("  cp                    %7.0f MiB/s\n", cp_rate);
    printf("  ratio CopyStream/cp   %7.2fx (target at least 0.80x)\n", copy_rate / cp_rate);
    for (const auto& path : {source, by_copy, by_cp})
        unlink(path.c_str());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: copystream_bench DIR [SIZE_MIB] [ROUNDS]\n");
        return 2;
    }
    std::string dir = argv[1];
    size_t size_mib = argc > 2 ? strtoul(argv[2], nullptr, 10) : 1024;
    int rounds = argc > 3 ? atoi(argv[3]) : 5;
    size_t bytes = size_mib * kMiB;
    // A job that ends on a block boundary sees its end only through a read
    // that returns nothing, which CopyStream waits out for one second; one
    // more byte lets the last data read see the end.
    if (size_mib == 0 || rounds < 1 || !Compare(dir, bytes, rounds, "job ending on a block boundary") ||
        !Compare(dir, bytes + 1, rounds, "job ending inside a block")) {
        fprintf(stderr, "copystream_bench: cannot make a %zu MiB source in %s\n", size_mib, dir.c_str());
        return 2;
    }
    return 0;
}
