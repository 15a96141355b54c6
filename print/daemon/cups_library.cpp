/*
 * Hands every caller the same static table of libcups's own functions.
 */
#include "cups_library.h"

const CupsCalls* OpenCups()
{
    static const CupsCalls calls {cupsSetUser, cupsGetDests, cupsFreeDests, cupsSetServer};
    return &calls;
}
