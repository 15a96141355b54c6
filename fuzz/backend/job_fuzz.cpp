// libFuzzer target over cups-tov's readers of what the scheduler hands it:
// the session rule on the job's queue name (found through the scheduler's
// job list), the copies argument, and the stream copy of the job's data.
// The input is the queue name, the copies text (each ended by a NUL) and
// the job's data. Each result is checked against the rule as written: the
// number behind "dsk" (tried first) or "app" after the name's last ':'; the
// copies clamped to 1..INT_MAX; the data copied whole, after one pause when
// the end is seen only by a read that returns nothing (a job of a multiple
// of 4096 bytes, or empty).
#include "backend_seams.h"
#include "copy_stream.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool expected_session(const std::string& queue, uint32_t* session)
{
    size_t colon = queue.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string tail = queue.substr(colon);
    size_t at = tail.find("dsk");
    if (at == std::string::npos)
        at = tail.find("app");
    if (at == std::string::npos)
        return false;
    *session = static_cast<uint32_t>(strtoul(tail.c_str() + at + 3, nullptr, 10));
    return true;
}

int expected_copies(const std::string& text)
{
    long copies = strtol(text.c_str(), nullptr, 10);
    return copies < 1 ? 1 : copies > INT_MAX ? INT_MAX : static_cast<int>(copies);
}

// The next NUL-ended text of the input (or the rest of it).
std::string next_text(const uint8_t*& at, size_t& left)
{
    const void* end = memchr(at, 0, left);
    size_t length = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - at) : left;
    std::string text(reinterpret_cast<const char*>(at), length);
    size_t used = end ? length + 1 : length;
    at += used;
    left -= used;
    return text;
}

void check_copy(const uint8_t* data, size_t size)
{
    // fmemopen needs a writable buffer of at least one byte.
    std::string job(reinterpret_cast<const char*>(data), size);
    job.push_back(0);
    FILE* in = fmemopen(job.data(), size ? size : 1, "r");
    if (in && size == 0)
        fgetc(in); // an empty job: the stream is at its end
    char* out_text = nullptr;
    size_t out_size = 0;
    FILE* out = open_memstream(&out_text, &out_size);
    if (!in || !out)
        abort();
    // The copy's input buffer as the backend uses it; a memory stream keeps
    // its own output buffer (setvbuf would break it).
    UseCopyBuffers(in, nullptr);
    unsigned pauses = size % 4096 == 0 ? 1 : 0;
    if (CopyStream(in, out) != 0 || out_size != size || memcmp(out_text, data, size) != 0 ||
        backend_fuzz::pauses != pauses)
        __builtin_trap();
    free(out_text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size > (1 << 20))
        return 0;
    const uint8_t* at = input;
    size_t left = size;
    std::string queue = next_text(at, left);
    std::string copies = next_text(at, left);

    backend_fuzz::queue_name = queue.c_str();
    backend_fuzz::job_id = 42;
    backend_fuzz::pauses = 0;
    uint32_t session = 0, expected = 0;
    bool found = backend_fuzz::find_session(42, &session);
    if (found != expected_session(queue, &expected) || (found && session != expected) ||
        (!found && session != 0xFFFFFFFFu))
        __builtin_trap();
    if (backend_fuzz::read_copies(copies.c_str()) != expected_copies(copies))
        __builtin_trap();
    check_copy(at, left);
    return 0;
}
