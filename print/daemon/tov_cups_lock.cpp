#include "tov_cups_lock.h"

#include "tov_trace_ids.h"
#include "tovbase.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

struct LockTable {
    uint64_t key; // hash key, random per daemon start: a client cannot aim at a slot
    pthread_mutex_t slots[kQueueLockSlots];
    pthread_mutex_t users[kUserLockSlots];
    pthread_mutex_t turns[kSchedulerTurns];
};

LockTable* table = nullptr;

int InitSlots(LockTable& t)
{
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        return TOV_E_SYSCALL;
    int status = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (status == 0)
        status = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    for (size_t i = 0; status == 0 && i < kQueueLockSlots; ++i)
        status = pthread_mutex_init(&t.slots[i], &attributes);
    for (size_t i = 0; status == 0 && i < kUserLockSlots; ++i)
        status = pthread_mutex_init(&t.users[i], &attributes);
    for (size_t i = 0; status == 0 && i < kSchedulerTurns; ++i)
        status = pthread_mutex_init(&t.turns[i], &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (status != 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Queue locks cannot be set up: %s", strerror(status));
        return TOV_E_SYSCALL;
    }
    return TOV_OK;
}

} // namespace

int OpenQueueLocks()
{
    if (table)
        return TOV_OK;
    void* memory = mmap(nullptr, sizeof(LockTable), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Queue locks cannot be mapped: %s", strerror(errno));
        return TOV_E_SYSCALL;
    }
    auto* t = static_cast<LockTable*>(memory);
    if (getrandom(&t->key, sizeof(t->key), 0) != static_cast<ssize_t>(sizeof(t->key)))
        t->key = 0x9e3779b97f4a7c15u; // still correct, only predictable
    int status = InitSlots(*t);
    if (status != TOV_OK) {
        munmap(memory, sizeof(LockTable));
        return status;
    }
    table = t;
    return TOV_OK;
}

size_t QueueLockSlot(const char* name)
{
    // FNV-1a over the key's bytes and then the name folded to lower case as
    // the scheduler folds it (ASCII letters only).
    uint64_t hash = 0xcbf29ce484222325u;
    const uint64_t key = table ? table->key : 0;
    for (size_t i = 0; i < sizeof(key); ++i)
        hash = (hash ^ ((key >> (8 * i)) & 0xff)) * 0x100000001b3u;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; ++c) {
        unsigned char folded = *c >= 'A' && *c <= 'Z' ? static_cast<unsigned char>(*c - 'A' + 'a') : *c;
        hash = (hash ^ folded) * 0x100000001b3u;
    }
    return static_cast<size_t>(hash % kQueueLockSlots);
}

namespace {

// 0, or the error of taking it. A holder that died left what it guarded as
// its lpadmin left it; the next check asks the scheduler afresh, so the lock
// is simply taken over.
int Take(pthread_mutex_t* mutex, bool wait)
{
    int status = wait ? pthread_mutex_lock(mutex) : pthread_mutex_trylock(mutex);
    if (status == EOWNERDEAD)
        status = pthread_mutex_consistent(mutex);
    return status;
}

// Any free turn, else waits for one picked by the process id: with many
// waiters spread over all turns, every turn stays busy.
pthread_mutex_t* TakeTurn()
{
    for (size_t i = 0; i < kSchedulerTurns; ++i)
        if (Take(&table->turns[i], false) == 0)
            return &table->turns[i];
    pthread_mutex_t* turn = &table->turns[static_cast<size_t>(getpid()) % kSchedulerTurns];
    int status = Take(turn, true);
    if (status == 0)
        return turn;
    TOV_TRACE(kModPrintDaemon, kLevelError, "Scheduler turn not taken: %s", strerror(status));
    return nullptr;
}

} // namespace

QueueNameLock::QueueNameLock(const char* name)
{
    if (!table)
        return;
    pthread_mutex_t* slot = &table->slots[QueueLockSlot(name)];
    int status = Take(slot, true);
    if (status != 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Queue lock for \"%s\" not taken: %s", name, strerror(status));
        return;
    }
    held = slot;
}

SchedulerTurn::SchedulerTurn(uid_t uid, bool root)
{
    if (!table)
        return;
    if (!root) {
        pthread_mutex_t* mine = &table->users[static_cast<size_t>((uid ^ table->key) % kUserLockSlots)];
        int status = Take(mine, true);
        if (status != 0) {
            TOV_TRACE(kModPrintDaemon, kLevelError, "User lock for uid %u not taken: %s", static_cast<unsigned>(uid),
                      strerror(status));
            return;
        }
        user = mine;
    }
    turn = TakeTurn();
}

SchedulerTurn::~SchedulerTurn()
{
    if (turn)
        pthread_mutex_unlock(static_cast<pthread_mutex_t*>(turn));
    if (user)
        pthread_mutex_unlock(static_cast<pthread_mutex_t*>(user));
}

bool SchedulerTurn::ok() const
{
    return turn || !table;
}

QueueNameLock::~QueueNameLock()
{
    if (held)
        pthread_mutex_unlock(static_cast<pthread_mutex_t*>(held));
}

bool QueueNameLock::ok() const
{
    return held || !table;
}
