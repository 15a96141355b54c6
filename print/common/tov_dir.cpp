#include "tov_dir.h"

#include "tov_trace_ids.h"
#include "tovbase.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Traces go to three modules: kModSpoolDir for creation, ownership and mode,
// kModPrintUtil for tree deletion progress, kModPrintClient for its errors.

// GenerateDir works on a copy of at most 1026 characters; TovPrnDirDelete
// forms every entry's path in 456 bytes.
constexpr size_t kGenerateBufferSize = 1027;
constexpr size_t kEntryPathSize = 456;

constexpr mode_t kPermissionBits = 07777;

// Sets the umask to 0 and puts the old one back on scope exit.
class UmaskCleared {
public:
    UmaskCleared() : old_(umask(0)) {}
    ~UmaskCleared() { umask(old_); }
    UmaskCleared(const UmaskCleared&) = delete;
    UmaskCleared& operator=(const UmaskCleared&) = delete;

private:
    mode_t old_;
};

enum ExistingDir { kExistingDirFails, kExistingDirIsSuccess };

bool IsRealDir(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir and chown of GenerateDirByStat. Several backend runs may create the
// same user directory at once: for GenerateDir, a directory that another run
// made between the stat and the mkdir is there as asked, and that run gives it
// its owner. A symbolic link standing there still fails the mkdir step.
int CreateDirShapedAfter(const char* path, const struct stat* st, ExistingDir existing)
{
    if (!path || !st) {
        TOV_TRACE(kModSpoolDir, kLevelError, "Parameter invalid.");
        return TOV_E_INVALID;
    }
    UmaskCleared cleared;
    if (mkdir(path, st->st_mode & kPermissionBits) != 0) {
        if (errno == EEXIST && existing == kExistingDirIsSuccess && IsRealDir(path))
            return TOV_OK;
        TOV_TRACE(kModSpoolDir, kLevelError, "Failed to create directory.");
        return TOV_E_SYSCALL;
    }
    // lchown: should the new name have been swapped for a link meanwhile,
    // root re-owns the link, never what it points to.
    if (lchown(path, st->st_uid, st->st_gid) != 0) {
        TOV_TRACE(kModSpoolDir, kLevelError, "Failed to change directory owner.");
        return TOV_E_SYSCALL;
    }
    TOV_TRACE(kModSpoolDir, kLevelProgress, "Create dir: %s", path);
    return TOV_OK;
}

// One step of GenerateDir: the prefix in buffer exists as a directory, or is
// created after the deepest ancestor seen so far. A successful stat replaces
// the current record; a failed one leaves it as it was.
int EnsureDirShapedAfter(const char* prefix, struct stat* current, bool* have_current)
{
    struct stat st;
    if (stat(prefix, &st) == 0) {
        *current = st;
        *have_current = true;
        if (S_ISDIR(st.st_mode))
            return TOV_OK;
    }
    return CreateDirShapedAfter(prefix, *have_current ? current : nullptr, kExistingDirIsSuccess);
}

// Removes one entry of a tree; the directory's own final removal tells
// whether everything inside went.
void DeleteEntry(const char* dir_path, const char* name)
{
    char full[kEntryPathSize];
    int needed = snprintf(full, sizeof full, "%s/%s", dir_path, name);
    if (needed < 0 || static_cast<size_t>(needed) >= sizeof full) {
        // A shortened path could name another file: leave the entry alone.
        TOV_TRACE(kModPrintClient, kLevelError, "Path too long, entry skipped: %s/%s", dir_path, name);
        return;
    }
    TOV_TRACE(kModPrintUtil, kLevelProgress, "file name is %s", full);

    struct stat st;
    if (lstat(full, &st) != 0) {
        perror(full);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            return;
        TOV_TRACE(kModPrintUtil, kLevelProgress, "%s directory", full);
        TovPrnDirDelete(full);
        return;
    }
    TOV_TRACE(kModPrintUtil, kLevelProgress, "%s file", full);
    remove(full);
}

} // namespace

int GenerateDirByStat(const char* path, const struct stat* st)
{
    return CreateDirShapedAfter(path, st, kExistingDirFails);
}

int GenerateDir(const char* path)
{
    // A path that does not fit the work buffer is refused whole rather than
    // created under a shortened name.
    if (!path || path[0] != '/' || strlen(path) >= kGenerateBufferSize) {
        TOV_TRACE(kModSpoolDir, kLevelError, "Generate dirname invalid.");
        return TOV_E_INVALID;
    }
    TOV_TRACE(kModSpoolDir, kLevelProgress, "Generate dir: %s", path);

    char buffer[kGenerateBufferSize];
    tov_strncpy_s(buffer, sizeof buffer, path, static_cast<size_t>(-1));
    struct stat current {};
    bool have_current = false;

    for (const char* slash = strchr(path, '/'); slash; slash = strchr(slash + 1, '/')) {
        size_t prefix_length = static_cast<size_t>(slash - path) + 1;
        buffer[prefix_length] = '\0';
        int status = EnsureDirShapedAfter(buffer, &current, &have_current);
        if (status != TOV_OK)
            return status;
        tov_strncpy_s(buffer, sizeof buffer, path, static_cast<size_t>(-1));
    }
    return EnsureDirShapedAfter(buffer, &current, &have_current);
}

int ModifyDirOwner(const char* path, const struct passwd* pw)
{
    if (!path || !pw) {
        TOV_TRACE(kModSpoolDir, kLevelError, "Parameter invalid.");
        return TOV_E_INVALID;
    }
    if (chown(path, pw->pw_uid, pw->pw_gid) != 0) {
        TOV_TRACE(kModSpoolDir, kLevelError, "Failed to change directory owner.");
        return TOV_E_SYSCALL;
    }
    return TOV_OK;
}

int ModifyDirMode(const char* path, unsigned int mode)
{
    if (!path) {
        TOV_TRACE(kModSpoolDir, kLevelError, "Parameter invalid.");
        return TOV_E_INVALID;
    }
    if (chmod(path, static_cast<mode_t>(mode)) != 0) {
        TOV_TRACE(kModSpoolDir, kLevelError, "Failed to change directory mode.");
        return TOV_E_SYSCALL;
    }
    return TOV_OK;
}

int ModifyDir(const char* path, const struct passwd* pw, unsigned int mode)
{
    int status = ModifyDirOwner(path, pw);
    if (status != TOV_OK)
        return status;
    return ModifyDirMode(path, mode);
}

int ModifyDirNoFollow(const char* path, const struct passwd* pw, unsigned int mode)
{
    if (!path || !pw) {
        TOV_TRACE(kModSpoolDir, kLevelError, "Parameter invalid.");
        return TOV_E_INVALID;
    }
    // A link or anything but a directory fails like a refused chown.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int status = TOV_OK;
    if (fd < 0 || fchown(fd, pw->pw_uid, pw->pw_gid) != 0) {
        TOV_TRACE(kModSpoolDir, kLevelError, "Failed to change directory owner.");
        status = TOV_E_SYSCALL;
    } else if (fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        TOV_TRACE(kModSpoolDir, kLevelError, "Failed to change directory mode.");
        status = TOV_E_SYSCALL;
    }
    if (fd >= 0)
        close(fd);
    return status;
}

int TovPrnDirDelete(char* path)
{
    if (!path) {
        TOV_TRACE(kModPrintClient, kLevelError, "Parameter invalid.");
        return TOV_E_DISPATCH;
    }
    DIR* dir = opendir(path);
    if (!dir) {
        TOV_TRACE(kModPrintClient, kLevelError, "Couldn't open the directory. errno %s", strerror(errno));
        if (remove(path) == 0)
            return TOV_E_NOT_DIR;
        TOV_TRACE(kModPrintClient, kLevelError, "Couldn't delete the directory. errno %s", strerror(errno));
        return TOV_E_DISPATCH;
    }
    while (struct dirent* entry = readdir(dir))
        DeleteEntry(path, entry->d_name);
    closedir(dir);

    if (remove(path) == 0)
        return TOV_OK;
    TOV_TRACE(kModPrintClient, kLevelError, "Couldn't delete the directory. errno %s", strerror(errno));
    return TOV_E_DISPATCH;
}

bool IsFileExist(const char* path)
{
    return path && access(path, F_OK) == 0;
}

bool IsDirExist(const char* path)
{
    if (!path)
        return false;
    DIR* dir = opendir(path);
    if (!dir)
        return false;
    closedir(dir);
    return true;
}
