// One lpadmin run of a connection process: a child of its own, waited for
// within a time limit.
#pragma once

constexpr const char* kLpadminPath = "/usr/sbin/lpadmin";

// Starts lpadmin with the words of argv (null-terminated, argv[0] "lpadmin";
// no shell), waits for it and gives 0 whatever lpadmin did; 77, after the
// record "Fork failed = %s", when no child could be made. A child that cannot
// run lpadmin counts as done, as one whose lpadmin fails. A run that takes
// longer than seconds is killed and reaped, with one level-4 record naming
// queue, and counts as done too.
int RunLpadmin(const char* const argv[], int seconds, const char* queue);
