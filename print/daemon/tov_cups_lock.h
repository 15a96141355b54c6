// One add or delete of a queue name at a time, across every connection
// process: the check of what the scheduler holds and the lpadmin run that
// follows it are one step, so no other add or delete of the same name (a
// user's or root's) runs in between.
//
// The locks live in memory that the daemon maps shared before its first fork
// and every connection process inherits; no file or path is derived from a
// name. A name picks one of kQueueLockSlots process-shared mutexes by a keyed
// hash of its letters folded to lower case (the scheduler compares queue
// names without regard to case). Two names that share a slot run one after
// the other, which costs time, never correctness. The mutexes are robust: a
// connection process that dies holding one hands it on to the next taker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr size_t kQueueLockSlots = 1024;
// Adds and deletes that talk to the scheduler (its question, then lpadmin) at
// once. The scheduler is one process that serves one request at a time and
// accepts at most MaxClients connections (100 by default): a login storm of
// hundreds of users, let through at once, made it refuse connections, and
// those users were not served. A few at a time keep it busy; four and eight
// measured alike within the noise of a shared machine, and eight leave more
// room beside slow runs (bench/tovcupsd/README.md).
constexpr size_t kSchedulerTurns = 8;
// Locks of users: the requests of one user other than root take their turns
// one after another, so no user holds more than one of kSchedulerTurns.
constexpr size_t kUserLockSlots = 256;

// Maps the table; called once in the daemon, before any connection process
// exists. 0, or 77 when the memory cannot be mapped or a mutex set up.
int OpenQueueLocks();

// The slot that name takes (for tests: names of one slot wait for each other).
size_t QueueLockSlot(const char* name);

// Holds, for its lifetime, the user's lock (for a user other than root) and
// then one of the scheduler turns. Taken after the queue name's lock. Without
// a table it holds nothing.
class SchedulerTurn {
public:
    SchedulerTurn(uid_t uid, bool root);
    ~SchedulerTurn();
    bool ok() const;
    SchedulerTurn(const SchedulerTurn&) = delete;
    SchedulerTurn& operator=(const SchedulerTurn&) = delete;

private:
    void* user = nullptr;
    void* turn = nullptr;
};

// Holds the lock of one queue name for its lifetime. Without a table (a
// process that did not open one) it holds nothing.
class QueueNameLock {
public:
    explicit QueueNameLock(const char* name);
    ~QueueNameLock();
    // False when a table exists and its lock could not be taken: the caller
    // must not go ahead as if it held it.
    bool ok() const;
    QueueNameLock(const QueueNameLock&) = delete;
    QueueNameLock& operator=(const QueueNameLock&) = delete;

private:
    void* held = nullptr;
};
