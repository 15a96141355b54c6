// The backend's readers as the fuzz target reaches them (backend_entry.cpp).
#pragma once

#include <cstdint>

namespace backend_fuzz {

extern const char* queue_name; // the one active job's queue
extern int job_id;             // and its id
extern unsigned pauses;        // TovSleep calls of the stream copy

// FindSession for job id: true with the session of the job's queue name.
bool find_session(int id, uint32_t* session);
int read_copies(const char* text);

} // namespace backend_fuzz
