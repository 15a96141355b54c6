// Moves a job's data from one stream to another in fixed blocks.
#pragma once

#include <cstdio>

// Copies everything from fpin to fpout. 0 when the whole input reached the
// output, 1 on any failure. Both streams are closed on every path, so the
// caller never closes them.
int CopyStream(FILE* fpin, FILE* fpout);
