// Spool directory module: not written yet.
#include "tov_dir.h"
