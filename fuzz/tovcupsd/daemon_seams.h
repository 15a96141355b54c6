// What the daemon's connection fuzz target puts in place of the outside
// world: lpadmin runs are recorded instead of started, the CUPS destination
// list is made up from the user name, pauses and trace records cost nothing.
#pragma once

#include <string>
#include <vector>

namespace daemon_fuzz {

using Words = std::vector<std::string>;

struct Record {
    std::vector<Words> lpadmin; // every word vector lpadmin was started with, in order
    std::vector<std::string> users; // every cupsSetUser, in order
    unsigned pauses;                // TovSleep calls
};

extern Record record;
void reset();

// The destinations a user sees: none for an empty name or one starting with
// 'n', otherwise (first byte % 5) short names. The names come from CUPS, not
// from the client: a list longer than the reply can carry is left to the
// handler's tests, as it costs a megabyte per request here.
std::vector<std::string> destinations_of(const std::string& user);

} // namespace daemon_fuzz
