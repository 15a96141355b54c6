#include "cups_library.h"

#include "tov_cups_trace.h"

#include <dlfcn.h>

namespace {

// The shared object's name carries the major version of the headers above.
static_assert(CUPS_VERSION_MAJOR == 2);
constexpr const char* kCupsLibrary = "libcups.so.2";

template <typename Call>
bool Find(void* library, const char* name, Call& call)
{
    call = reinterpret_cast<Call>(dlsym(library, name));
    if (!call)
        TOVCUPS_TRACE(kLevelError, "No %s in %s.", name, kCupsLibrary);
    return call != nullptr;
}

} // namespace

const CupsCalls* OpenCups()
{
    static CupsCalls calls {};
    static bool loaded = false;
    if (loaded)
        return &calls;
    void* library = dlopen(kCupsLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        TOVCUPS_TRACE(kLevelError, "Cannot load %s: %s", kCupsLibrary, dlerror());
        return nullptr;
    }
    if (!Find(library, "cupsSetUser", calls.setUser) || !Find(library, "cupsGetDests", calls.getDests) ||
        !Find(library, "cupsFreeDests", calls.freeDests) || !Find(library, "cupsSetServer", calls.setServer)) {
        dlclose(library);
        return nullptr;
    }
    loaded = true;
    return &calls;
}
