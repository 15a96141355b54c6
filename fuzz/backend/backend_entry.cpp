// cups-tov's job readers compiled for the backend's fuzz target: main.cpp
// with its main renamed, the stream copy and the string functions, with the
// scheduler's job list, the pause and the trace records replaced. The system
// headers come first, so only the backend's own calls are renamed.
#include "backend_seams.h"
#include "../fake_trace.h"

#include "tovbase.h"

#include <cups/cups.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace backend_fuzz {

const char* queue_name = nullptr;
int job_id = 0;
unsigned pauses = 0;

namespace {

// One active job, the run's, on the run's queue.
int fake_get_jobs(cups_job_t** jobs, const char*, int, int)
{
    auto* list = static_cast<cups_job_t*>(calloc(1, sizeof(cups_job_t)));
    list->id = job_id;
    list->dest = strdup(queue_name);
    *jobs = list;
    return 1;
}

void fake_free_jobs(int count, cups_job_t* jobs)
{
    for (int i = 0; i < count; ++i)
        free(jobs[i].dest);
    free(jobs);
}

void fake_sleep(unsigned int) { ++pauses; }

} // namespace
} // namespace backend_fuzz

#define cupsGetJobs backend_fuzz::fake_get_jobs
#define cupsFreeJobs backend_fuzz::fake_free_jobs
#define TovSleep backend_fuzz::fake_sleep
#define __TovTrace tov_fuzz::fake_trace
#define main cups_tov_main
#include "main.cpp"
#undef main
#include "copy_stream.cpp"
#include "tov_prn_str.cpp"

namespace backend_fuzz {

bool find_session(int id, uint32_t* session)
{
    Job job;
    job.id = id;
    bool found = FindSession(&job);
    *session = job.session;
    return found;
}

int read_copies(const char* text) { return ReadCopies(text); }

} // namespace backend_fuzz
