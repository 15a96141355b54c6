#include "copy_stream.h"

#include "tov_trace_ids.h"
#include "tovbase.h"

namespace {

constexpr size_t kBlockSize = 4096;
// A read that returns nothing while neither end nor error is flagged is
// waited out in steps of this length.
constexpr unsigned kEmptyReadWaitMs = 1000;

// Room for 256 blocks per read() and write(): far fewer system calls.
constexpr size_t kStreamBufferSize = 1024 * 1024;
char gInputBuffer[kStreamBufferSize];
char gOutputBuffer[kStreamBufferSize];

void CloseIfOpen(FILE* stream)
{
    if (stream)
        fclose(stream);
}

} // namespace

void UseCopyBuffers(FILE* fpin, FILE* fpout)
{
    if (fpin)
        setvbuf(fpin, gInputBuffer, _IOFBF, sizeof gInputBuffer);
    if (fpout)
        setvbuf(fpout, gOutputBuffer, _IOFBF, sizeof gOutputBuffer);
}

int CopyStream(FILE* fpin, FILE* fpout)
{
    if (!fpin || !fpout) {
        TOV_TRACE(kModBackend, kLevelError, "Parameter invalid.");
        CloseIfOpen(fpin);
        CloseIfOpen(fpout);
        return 1;
    }
    char buffer[kBlockSize];
    for (;;) {
        if (feof(fpin)) {
            TOV_TRACE(kModBackend, kLevelProgress, "Found the end of fpin.");
            fclose(fpin);
            // Buffered data reaches the file only here: a failed flush means
            // the copy is incomplete.
            if (fclose(fpout) != 0) {
                TOV_TRACE(kModBackend, kLevelError, "Copy file failed.");
                return 1;
            }
            return 0;
        }
        size_t count = fread(buffer, 1, sizeof buffer, fpin);
        if (int error = ferror(fpin)) {
            TOV_TRACE(kModBackend, kLevelError, "ferror says %d", error);
            fclose(fpin);
            fclose(fpout);
            return 1;
        }
        if (count == 0) {
            TOV_TRACE(kModBackend, kLevelError, "fread returned %d", 0);
            TovSleep(kEmptyReadWaitMs);
            continue;
        }
        if (fwrite(buffer, 1, count, fpout) < count) {
            TOV_TRACE(kModBackend, kLevelError, "Copy file failed.");
            fclose(fpin);
            fclose(fpout);
            return 1;
        }
    }
}
