// Spool directory module: create directory trees shaped after their nearest
// existing ancestor, change owner and mode, delete trees, test existence.
// Compiled into tovcupsd and cups-tov.
#pragma once

#include <pwd.h>
#include <sys/stat.h>

int GenerateDirByStat(const char* path, const struct stat* st);
int GenerateDir(const char* path);
int ModifyDirOwner(const char* path, const struct passwd* pw);
int ModifyDirMode(const char* path, unsigned int mode);
int ModifyDir(const char* path, const struct passwd* pw, unsigned int mode);
// ModifyDir for a directory that root changes on behalf of a user: opened
// without following a symbolic link and changed through its descriptor, so
// a link in its place fails (77, "Failed to change directory owner.") and
// what it points to stays untouched.
int ModifyDirNoFollow(const char* path, const struct passwd* pw, unsigned int mode);
int TovPrnDirDelete(char* path);
bool IsFileExist(const char* path);
bool IsDirExist(const char* path);
