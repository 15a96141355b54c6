// Stream copy of the job data.
#include "copy_stream.h"
#include "private_log.h"
#include "tov_trace_ids.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using tovtest::TempDir;
using tovtest::TraceEntries;
using tovtest::TraceEntry;

namespace {


// F_GETFD fails with EBADF for a number that is not open, so -1 counts as closed. The answer is
// about the number, not the stream: it would mislead if a later open had reused the number.
bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

std::string Pattern(size_t size)
{
    std::string data(size, '\0');
    // 4096 * 131 is a multiple of 256, so without i / 4096 every 4096-byte block would be the same
    // and swapped blocks would go unnoticed. With it, byte 0 is 0 and byte 4096 is 1.
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return data;
}

class CopyStreamTest : public ::testing::Test {
protected:
    void SetUp() override { tovtest::ResetTraces(); }

    // Opens path as a stream and remembers its descriptor for the closed check.
    FILE* Open(const std::string& path, const char* mode, int* fd)
    {
        // The descriptor is noted now because fileno must not be called on a stream that the copy
        // has closed. A failed open marks the test as failed but lets it run on, with -1 as the
        // descriptor.
        FILE* stream = fopen(path.c_str(), mode);
        EXPECT_NE(stream, nullptr) << path;
        *fd = stream ? fileno(stream) : -1;
        return stream;
    }

    std::string At(const std::string& name) const { return tmp_.path + "/" + name; }
    TempDir tmp_;
};

TEST_F(CopyStreamTest, CopiesEveryByteAndClosesBothStreams)
{
    // With the streams' own buffers and with the copy's large ones, which
    // serve one copy after another.
    for (bool large_buffers : {false, true}) {
        // The sizes lie just below, on and above 4096 bytes, then at several blocks with a rest
        // (12305), one byte short of 1 MiB and 5 bytes past 3 MiB.
        for (size_t size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{3 * 4096 + 17},
                            size_t{(1 << 20) - 1}, size_t{(3 << 20) + 5}}) {
            SCOPED_TRACE(large_buffers ? "large buffers" : "stream buffers");
            // Without this reset, the last trace checked below could stem from the round before.
            tovtest::ResetTraces();
            std::string data = Pattern(size);
            ASSERT_TRUE(tovtest::write_file(At("in"), data));
            int in_fd = -1, out_fd = -1;
            FILE* in = Open(At("in"), "r", &in_fd);
            FILE* out = Open(At("out"), "w", &out_fd);
            if (large_buffers)
                UseCopyBuffers(in, out);
            EXPECT_EQ(CopyStream(in, out), 0) << size;
            EXPECT_FALSE(IsOpen(in_fd)) << size;
            EXPECT_FALSE(IsOpen(out_fd)) << size;
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 3 MiB of binary
            // data.
            EXPECT_TRUE(tovtest::read_file(At("out")) == data) << size;
            EXPECT_EQ(TraceEntries().back(), (TraceEntry{kModBackend, 2, "Found the end of fpin."}));
        }
    }
}

TEST_F(CopyStreamTest, EmptyInputCostsOneEmptyReadAndOneSecond)
{
    ASSERT_TRUE(tovtest::write_file(At("in"), ""));
    // The old content shows that an empty copy leaves an empty file, since mode "w" truncates it
    // on opening.
    ASSERT_TRUE(tovtest::write_file(At("out"), "old content"));
    int in_fd = -1, out_fd = -1;
    FILE* in = Open(At("in"), "r", &in_fd);
    FILE* out = Open(At("out"), "w", &out_fd);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CopyStream(in, out), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The bound sits 50 ms under a full second to leave room for timer rounding.
    EXPECT_GE(elapsed, std::chrono::milliseconds(950));
    EXPECT_EQ(tovtest::read_file(At("out")), "");
    EXPECT_FALSE(IsOpen(in_fd));
    EXPECT_FALSE(IsOpen(out_fd));
    // The whole list is compared, so a second empty read would add an entry and fail the test.
    EXPECT_EQ(TraceEntries(), (std::vector<TraceEntry>{{kModBackend, 4, "fread returned 0"},
                                                       {kModBackend, 2, "Found the end of fpin."}}));
}

TEST_F(CopyStreamTest, ANullStreamClosesTheOther)
{
    ASSERT_TRUE(tovtest::write_file(At("in"), "data"));
    int fd = -1;
    FILE* out = Open(At("out"), "w", &fd);
    EXPECT_EQ(CopyStream(nullptr, out), 1);
    EXPECT_FALSE(IsOpen(fd));

    FILE* in = Open(At("in"), "r", &fd);
    EXPECT_EQ(CopyStream(in, nullptr), 1);
    EXPECT_FALSE(IsOpen(fd));

    EXPECT_EQ(CopyStream(nullptr, nullptr), 1);
    // The parentheses build three equal entries, one for each of the three calls above.
    EXPECT_EQ(TraceEntries(), (std::vector<TraceEntry>(3, {kModBackend, 4, "Parameter invalid."})));
}

TEST_F(CopyStreamTest, AReadErrorFailsTheCopy)
{
    ASSERT_TRUE(tovtest::write_file(At("in"), "data"));
    int in_fd = -1, out_fd = -1;
    // The file exists and opens well in append mode, but the descriptor is write-only, so the
    // failure comes from the first read and not from fopen.
    FILE* in = Open(At("in"), "a", &in_fd); // not open for reading
    FILE* out = Open(At("out"), "w", &out_fd);
    EXPECT_EQ(CopyStream(in, out), 1);
    EXPECT_FALSE(IsOpen(in_fd));
    EXPECT_FALSE(IsOpen(out_fd));
    auto traces = TraceEntries();
    // A single entry also proves that the error was not taken for the end of the input. The
    // assertion must come before traces[0] is used.
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].level, 4);
    // rfind with position 0 tests for a prefix. The number after it is left open, except that it
    // must not be 0.
    EXPECT_EQ(traces[0].text.rfind("ferror says ", 0), 0u) << traces[0].text;
    EXPECT_NE(traces[0].text, "ferror says 0");
}

TEST_F(CopyStreamTest, AWriteErrorFailsTheCopyAlsoWhenOnlyTheLastFlushFails)
{
    // A large input fails in fwrite; a small one sits in the stream's buffer
    // until the output is closed, and must not be reported as copied.
    for (size_t size : {size_t{64 * 1024}, size_t{10}}) {
        tovtest::ResetTraces();
        ASSERT_TRUE(tovtest::write_file(At("in"), Pattern(size)));
        int in_fd = -1, out_fd = -1;
        FILE* in = Open(At("in"), "r", &in_fd);
        // /dev/full opens normally and fails each write that reaches it with ENOSPC.
        FILE* out = Open("/dev/full", "w", &out_fd);
        EXPECT_EQ(CopyStream(in, out), 1) << size;
        EXPECT_FALSE(IsOpen(in_fd));
        EXPECT_FALSE(IsOpen(out_fd));
        EXPECT_EQ(TraceEntries().back(), (TraceEntry{kModBackend, 4, "Copy file failed."})) << size;
    }
}

TEST_F(CopyStreamTest, CopiesFromAPipeThatDeliversInPieces)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::string data = Pattern(100000);
    pid_t writer = fork();
    if (writer == 0) {
        close(pipe_fds[0]);
        // 100000 bytes go out as 14 pieces of 7000 and a last one of 2000, with a pause after each
        // so that the reader meets a pipe that is empty but not ended.
        for (size_t at = 0; at < data.size(); at += 7000) {
            size_t n = std::min<size_t>(7000, data.size() - at);
            if (write(pipe_fds[1], data.data() + at, n) != static_cast<ssize_t>(n))
                _exit(1);
            usleep(1000);
        }
        // _exit skips the destructors and exit handlers the child inherited, so it neither removes
        // the parent's temporary folder nor runs on into other tests.
        _exit(0);
    }
    // The reader sees the end of the pipe only when no write end is left open; with this one open
    // the copy would wait forever.
    close(pipe_fds[1]);
    int out_fd = -1;
    FILE* out = Open(At("out"), "w", &out_fd);
    FILE* in = fdopen(pipe_fds[0], "r");
    UseCopyBuffers(in, out);
    EXPECT_EQ(CopyStream(in, out), 0);
    int status = 0;
    // The writer is reaped only after the copy: waiting earlier could hang, as the data may not
    // fit in the pipe and the writer would block with nobody reading.
    waitpid(writer, &status, 0);
    EXPECT_TRUE(tovtest::read_file(At("out")) == data);
    EXPECT_FALSE(IsOpen(pipe_fds[0]));
}

} // namespace
