// The unit tests trace into a private log (see tests/support/private_log.h).
#include "private_log.h"

namespace {
[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new tovtest::PrivateLogEnvironment);
}
