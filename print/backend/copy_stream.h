// Moves a job's data from one stream to another in fixed blocks.
#pragma once

#include <cstdio>

// Copies everything from fpin to fpout. 0 when the whole input reached the
// output, 1 on any failure. Both streams are closed on every path, so the
// caller never closes them.
int CopyStream(FILE* fpin, FILE* fpout);

// Gives two streams that have seen no I/O yet the copy's own large stdio
// buffers, so that CopyStream's 4096-byte blocks do not each cost a system
// call. Either may be null. The buffers are static (nothing is allocated):
// the streams must be closed (CopyStream does that) before the next call.
void UseCopyBuffers(FILE* fpin, FILE* fpout);
