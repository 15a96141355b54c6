// wcam-query's main.cpp, its main renamed.
#include "tools_seams.h"

#define main wcam_query_main_renamed
#include "wcam_query/main.cpp"
#undef main

int tools_fuzz::wcam_query_main(int argc, char** argv) { return wcam_query_main_renamed(argc, argv); }
