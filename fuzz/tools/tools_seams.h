// The transport and the four service request tools compiled for the tools'
// fuzz target: each tool's main is renamed, the transport's connect is given
// the run's prepared socket, and pauses and trace records cost nothing.
#pragma once

namespace tools_fuzz {

// The endpoint the last connect asked for, and how many connects there were.
struct Connects {
    const char* path;
    unsigned count;
};

// The next connect gets fd; later ones find no service (ECONNREFUSED).
void offer_connection(int fd);
const Connects& connects();
unsigned pauses();

int sdcutil_main(int argc, char** argv);
int usb_notify_main(int argc, char** argv);
int cdm_dump_main();
int wcam_query_main(int argc, char** argv);
void reset_sdcutil(); // its options live on between calls of its main

} // namespace tools_fuzz
