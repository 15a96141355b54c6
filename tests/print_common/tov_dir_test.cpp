// Spool directory module: creation after the nearest ancestor, owner and
// mode changes, tree deletion, existence tests.
#include "private_log.h"
#include "tov_dir.h"
#include "tov_trace_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using tovtest::InChild;
using tovtest::TempDir;
using tovtest::TraceEntry;
using tovtest::TraceEntries;
using tovtest::SyslogTraceTexts;
using tovtest::TraceTexts;

namespace {

// Exercises the directory functions on real files below a temporary folder and checks return
// codes, the resulting owners and modes, and the trace records. The registration here runs before
// main, so the private /var/log is in place when the first test starts; it needs root, as do the
// ownership changes. The fixture gives each test an empty trace file, a fixed umask and a folder
// of its own. Where a call has to be refused for lack of rights, it runs in a forked child under a
// test user, and its records are then read through SyslogTraceTexts.
[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new tovtest::PrivateLogEnvironment);


class DirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tovtest::ResetTraces();
        // Modes of new files depend on the umask, so the tests fix it at 022 whatever the caller's
        // was.
        old_umask_ = umask(022);
    }
    // The umask belongs to the whole process and would carry over into later tests. TearDown also
    // runs after a failed ASSERT.
    void TearDown() override { umask(old_umask_); }

    std::string At(const std::string& relative) const { return tmp_.path + "/" + relative; }

    // Each test gets a new fixture object and so a new folder, which is deleted with the object.
    TempDir tmp_;
    mode_t old_umask_ = 0;
};

// Uses lstat, so a link is described itself and not its target. When the path is missing, a
// failure is recorded and the caller gets a zeroed struct, which passes for no directory.
struct stat StatOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A dangling link counts as existing too, because lstat does not follow it. A deletion test can
// therefore see links left behind.
bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The umask can be read only by setting it, so it is cleared for a moment and put back. Nothing
// may create files between the two calls.
mode_t CurrentUmask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The descriptor of the listing itself is counted as well. That adds one to each result, so two
// results can be compared with each other but not taken as exact.
int OpenDescriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

// ---- GenerateDir -----------------------------------------------------------

TEST_F(DirTest, GenerateDirRefusesNullRelativeAndOverlongPaths)
{
    // 1027 characters: one more than the work buffer holds.
    std::string overlong = At(std::string(255, 'a') + "/" + std::string(255, 'b') + "/" +
                              std::string(255, 'c') + "/");
    // The temporary path has 18 characters, and with the slash and three names of 255 plus their
    // slashes the path reaches 787. The last name thus gets 240 characters. No name exceeds the
    // 255 that Linux allows, so the total length alone is the reason for the refusal.
    overlong += std::string(1027 - overlong.size(), 'd');
    ASSERT_EQ(overlong.size(), 1027u);

    struct Case {
        const char* name;
        const char* path;
    } cases[] = {
        {"null", nullptr},
        {"relative", "relative/dir"},
        {"empty", ""},
        {"overlong", overlong.c_str()},
    };
    // From inside the temporary folder, a relative path that was wrongly accepted would create its
    // directory where the check after the loop looks for it.
    ASSERT_EQ(chdir(tmp_.path.c_str()), 0);
    for (const auto& c : cases) {
        tovtest::ResetTraces();
        EXPECT_EQ(GenerateDir(c.path), 70) << c.name;
        EXPECT_EQ(TraceEntries(), (std::vector<TraceEntry>{{kModSpoolDir, 4, "Generate dirname invalid."}}))
            << c.name;
    }
    // Leaves the folder before the fixture deletes it, so that later tests do not run in a removed
    // directory.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_FALSE(Exists(At("relative"))) << "nothing is created for a relative path";
    EXPECT_FALSE(Exists(At(std::string(255, 'a')))) << "nothing is created under a shortened name";
}

TEST_F(DirTest, GenerateDirAcceptsAPathThatJustFitsTheBuffer)
{
    std::string path = At(std::string(255, 'a') + "/" + std::string(255, 'b') + "/" +
                          std::string(255, 'c') + "/");
    // One character less than the refused length: the last name gets 239 characters, and all four
    // levels have to be created.
    path += std::string(1026 - path.size(), 'd');
    ASSERT_EQ(path.size(), 1026u);
    EXPECT_EQ(GenerateDir(path.c_str()), 0);
    EXPECT_TRUE(S_ISDIR(StatOf(path).st_mode));
}

TEST_F(DirTest, GenerateDirOfAnExistingPathOnlyTracesTheRequest)
{
    ASSERT_EQ(mkdir(At("a").c_str(), 0755), 0);
    // The path is traced as it was given, with its trailing slash, and no "Create dir" record
    // follows because there is no level to make.
    for (const std::string& path : {At("a"), At("a/"), tmp_.path, std::string("/")}) {
        tovtest::ResetTraces();
        EXPECT_EQ(GenerateDir(path.c_str()), 0) << path;
        EXPECT_EQ(TraceEntries(), (std::vector<TraceEntry>{{kModSpoolDir, 2, "Generate dir: " + path}}));
    }
}

TEST_F(DirTest, NewLevelsTakeModeOwnerAndGroupOfTheDeepestExistingAncestor)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    // Bits the umask (022) would take away, and a group other than the owner's.
    std::string base = At("base");
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    // chmod is not subject to the umask. mkdir with 0773 would leave 0751 under 022, and then
    // copying the mode could not be told from letting the umask cut it.
    ASSERT_EQ(chmod(base.c_str(), 0773), 0);
    ASSERT_EQ(chown(base.c_str(), user.uid, 0), 0);

    // One path without and one with a trailing slash. The names differ, so the second path also
    // finds base as its deepest existing ancestor.
    for (const char* tail : {"/x/y/z", "/p/q/r/"}) {
        tovtest::ResetTraces();
        std::string path = base + tail;
        ASSERT_EQ(GenerateDir(path.c_str()), 0) << path;

        // For "/x/y/z" the records after the request name base/x/, base/x/y/ and base/x/y/z; for
        // "/p/q/r/" the last one ends in a slash too. The list is compared in order, so levels
        // have to be made from the top down.
        std::vector<std::string> expected_traces = {"Generate dir: " + path};
        std::string level = base;
        for (const char* name : {tail[1] == 'x' ? "x" : "p", tail[1] == 'x' ? "y" : "q",
                                 tail[1] == 'x' ? "z" : "r"}) {
            level += std::string("/") + name;
            struct stat st = StatOf(level);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
            EXPECT_EQ(st.st_mode & 07777, 0773u) << level;
            EXPECT_EQ(st.st_uid, user.uid) << level;
            EXPECT_EQ(st.st_gid, 0u) << level;
            // The prefixes end in the slash behind them; the last level of a
            // path without a trailing slash is made whole.
            bool last = name[0] == 'z';
            expected_traces.push_back("Create dir: " + level + (last ? "" : "/"));
        }
        EXPECT_EQ(TraceTexts(kModSpoolDir), expected_traces);
        EXPECT_EQ(CurrentUmask(), 022u) << "the umask is restored";
    }
}

TEST_F(DirTest, AFileInTheWayGives77AndNothingBelowIt)
{
    ASSERT_TRUE(tovtest::write_file(At("file"), "x"));
    // The file stands once in the middle of the path and once at its end. That "file" exists is
    // not enough for success, since it is no directory.
    for (const std::string& path : {At("file/sub/deeper"), At("file")}) {
        tovtest::ResetTraces();
        EXPECT_EQ(GenerateDir(path.c_str()), 77) << path;
        // The request is traced before the failure, so the last record is the one to compare.
        EXPECT_EQ(TraceTexts(kModSpoolDir).back(), "Failed to create directory.");
        EXPECT_EQ(CurrentUmask(), 022u);
    }
    EXPECT_EQ(tovtest::read_file(At("file")), "x");
}

TEST_F(DirTest, GenerateDirStopsAtTheFirstLevelItCannotCreateAndKeepsTheOthers)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    // The test user may create "a" in its own directory, but the new "a"
    // copies root's ownership from "top" and chown is refused to a non-root
    // caller: the chain stops there, with "a" left in place.
    std::string top = At("top");
    ASSERT_EQ(mkdir(top.c_str(), 0777), 0);
    // mkdir leaves 0755 under the umask 022. Without this chmod the user could not create "a", and
    // the chain would stop one step too early.
    ASSERT_EQ(chmod(top.c_str(), 0777), 0);
    std::string path = top + "/a/b";
    int status = InChild([&] { return GenerateDir(path.c_str()); }, user.uid, user.gid);
    // The return value travels as the child's exit status. 77 cannot be confused with 250 or 251,
    // which InChild uses for a failed change of group or user.
    EXPECT_EQ(status, 77);
    EXPECT_TRUE(Exists(top + "/a"));
    EXPECT_FALSE(Exists(top + "/a/b"));
    EXPECT_TRUE(TraceTexts(kModSpoolDir).empty()) << "the user may not write the trace file";
    auto texts = SyslogTraceTexts(kModSpoolDir);
    ASSERT_FALSE(texts.empty());
    // The last record names the owner and not the creation, which shows that mkdir of "a"
    // succeeded and the chown after it ended the chain.
    EXPECT_EQ(texts.back(), "Failed to change directory owner.");
}

// ---- GenerateDirByStat -------------------------------------------------------

TEST_F(DirTest, GenerateDirByStatRefusesNullArguments)
{
    // Taken from a real directory, so that the null path is the only thing to refuse in the first
    // call.
    struct stat st = StatOf(tmp_.path);
    std::string path = At("n");
    EXPECT_EQ(GenerateDirByStat(nullptr, &st), 70);
    EXPECT_EQ(GenerateDirByStat(path.c_str(), nullptr), 70);
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(TraceEntries(), (std::vector<TraceEntry>{{kModSpoolDir, 4, "Parameter invalid."},
                                                       {kModSpoolDir, 4, "Parameter invalid."}}));
}

TEST_F(DirTest, GenerateDirByStatRestoresTheUmaskOnEveryPath)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    // Filled by hand instead of copied from a directory: type and mode, owner and group are set
    // and the rest stays zero.
    struct stat shape {};
    shape.st_mode = S_IFDIR | 0777;
    shape.st_uid = user.uid;
    shape.st_gid = user.gid;

    EXPECT_EQ(GenerateDirByStat(At("ok").c_str(), &shape), 0);
    EXPECT_EQ(StatOf(At("ok")).st_mode & 07777, 0777u) << "the umask takes nothing away";
    EXPECT_EQ(StatOf(At("ok")).st_uid, user.uid);
    EXPECT_EQ(CurrentUmask(), 022u);

    // The same path again makes mkdir fail, which takes the function through its failure branch.
    // The umask must come back there as well.
    EXPECT_EQ(GenerateDirByStat(At("ok").c_str(), &shape), 77) << "mkdir of an existing path";
    EXPECT_EQ(CurrentUmask(), 022u);

    // Two calls leave two records: the failed one adds no "Create dir", so that text stands for a
    // directory that was really made.
    EXPECT_EQ(TraceEntries(), (std::vector<TraceEntry>{{kModSpoolDir, 2, "Create dir: " + At("ok")},
                                                       {kModSpoolDir, 4, "Failed to create directory."}}));
}

// ---- ModifyDirOwner, ModifyDirMode, ModifyDir -------------------------------

TEST_F(DirTest, ModifyFunctionsRefuseNullsAndReportFailedCalls)
{
    passwd* root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    std::string missing = At("missing");
    struct Case {
        const char* name;
        int status;
        const char* trace;
        // The functions take different parameters. Lambdas without captures convert to this one
        // pointer type, so all of them fit into one table, and each ignores what it does not need.
        int (*call)(const char*, const passwd*);
        const char* path;
    } cases[] = {
        {"owner null path", 70, "Parameter invalid.", [](const char* p, const passwd* pw) { return ModifyDirOwner(p, pw); }, nullptr},
        {"owner null pw", 70, "Parameter invalid.", [](const char* p, const passwd*) { return ModifyDirOwner(p, nullptr); }, "/tmp"},
        {"mode null path", 70, "Parameter invalid.", [](const char* p, const passwd*) { return ModifyDirMode(p, 0700); }, nullptr},
        {"dir null pw", 70, "Parameter invalid.", [](const char* p, const passwd*) { return ModifyDir(p, nullptr, 0700); }, "/tmp"},
        {"owner missing", 77, "Failed to change directory owner.", [](const char* p, const passwd* pw) { return ModifyDirOwner(p, pw); }, missing.c_str()},
        {"mode missing", 77, "Failed to change directory mode.", [](const char* p, const passwd*) { return ModifyDirMode(p, 0700); }, missing.c_str()},
        {"dir missing", 77, "Failed to change directory owner.", [](const char* p, const passwd* pw) { return ModifyDir(p, pw, 0700); }, missing.c_str()},
    };
    for (const auto& c : cases) {
        tovtest::ResetTraces();
        EXPECT_EQ(c.call(c.path, root), c.status) << c.name;
        // Exactly one record per call. For "dir missing" this shows that ModifyDir gives up after
        // the failed owner change, because trying the mode as well would add a second record.
        EXPECT_EQ(TraceEntries(), (std::vector<TraceEntry>{{kModSpoolDir, 4, c.trace}})) << c.name;
    }
}

TEST_F(DirTest, ModifyDirSetsOwnerGroupAndModeOfAnyPath)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    passwd* pw = getpwnam(user.name.c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(mkdir(At("d").c_str(), 0755), 0);
    ASSERT_TRUE(tovtest::write_file(At("f"), "", 0644));
    // A directory and a plain file get the same treatment: both end with mode 0700, although they
    // start with 0755 and 0644.
    for (const std::string& path : {At("d"), At("f")}) {
        EXPECT_EQ(ModifyDir(path.c_str(), pw, 0700), 0) << path;
        struct stat st = StatOf(path);
        EXPECT_EQ(st.st_uid, user.uid);
        EXPECT_EQ(st.st_gid, user.gid);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    EXPECT_TRUE(TraceEntries().empty()) << "success is silent";
}

TEST_F(DirTest, ModifyDirLeavesTheModeAloneAfterAFailedChown)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    std::string path = At("own");
    ASSERT_TRUE(tovtest::write_file(path, "", 0644));
    ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
    // Copied by value, because getpwuid returns a record in static storage that a later lookup may
    // overwrite.
    passwd root = *getpwuid(0);

    // The user may change the mode of its own file, but not give it to root.
    int status = InChild([&] { return ModifyDir(path.c_str(), &root, 0600); }, user.uid, user.gid);
    EXPECT_EQ(status, 77);
    // The owner is changed before the mode, and a failure returns at once. The old 0644 would be
    // 0600 if the order were reversed.
    EXPECT_EQ(StatOf(path).st_mode & 07777, 0644u);
    EXPECT_EQ(SyslogTraceTexts(kModSpoolDir), std::vector<std::string>{"Failed to change directory owner."});

    // The counter-check: the same user can set the same mode on the same file, so above it was the
    // failed chown that kept the mode from changing and not a lack of rights.
    status = InChild([&] { return ModifyDirMode(path.c_str(), 0600); }, user.uid, user.gid);
    EXPECT_EQ(status, 0) << "the mode alone could have been changed";
    EXPECT_EQ(StatOf(path).st_mode & 07777, 0600u);
}

// ---- TovPrnDirDelete ----------------------------------------------------------

TEST_F(DirTest, DeleteRemovesTheTreeAndLinksButNothingOutsideIt)
{
    std::string outside = At("outside");
    // Lies beside the tree and is reachable from it through links alone. A deletion that followed
    // them would take "keep" with it.
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(tovtest::write_file(outside + "/keep", "keep"));

    std::string tree = At("tree");
    // Parents come before their children, because mkdir makes one level at a time. The empty
    // string stands for the tree itself.
    for (const char* dir : {"", "/a", "/a/b", "/a/b/c", "/empty"})
        ASSERT_EQ(mkdir((tree + dir).c_str(), 0755), 0);
    for (const char* file : {"/top", "/a/one", "/a/b/two", "/a/b/c/three"})
        ASSERT_TRUE(tovtest::write_file(tree + file, "data"));
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (tree + "/link-to-file").c_str()), 0);
    // The target does not exist, so a deletion that looked through the link would find nothing
    // there and might leave the link, and with it the tree, behind.
    ASSERT_EQ(symlink("/nowhere", (tree + "/dangling").c_str()), 0);
    // Opening a fifo for reading blocks until a writer comes, so it has to be removed by name
    // without being opened.
    ASSERT_EQ(mkfifo((tree + "/a/fifo").c_str(), 0644), 0);

    // TovPrnDirDelete takes a writable char*, so it gets a copy and tree stays as it is for the
    // checks below.
    std::string path = tree;
    EXPECT_EQ(TovPrnDirDelete(path.data()), 0);
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ(tovtest::read_file(outside + "/keep"), "keep");

    auto texts = TraceTexts(kModPrintUtil);
    // readdir promises no order, so single records are looked up instead of comparing the whole
    // list.
    auto has = [&](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    };
    EXPECT_TRUE(has("file name is " + tree + "/a"));
    EXPECT_TRUE(has(tree + "/a directory"));
    EXPECT_TRUE(has(tree + "/a/link-to-dir file")) << "a link is removed as a link";
    EXPECT_TRUE(has(tree + "/a/b/c/three file"));
    // The entry "." must be passed over. Treated as a subdirectory, it would lead back into the
    // same folder again and again.
    EXPECT_FALSE(has(tree + "/. directory"));
    EXPECT_TRUE(TraceTexts(kModPrintClient).empty());
}

TEST_F(DirTest, DeleteOfAPlainFileOrAMissingPath)
{
    std::string file = At("plain");
    ASSERT_TRUE(tovtest::write_file(file, "x"));
    // 48 means that the path could not be opened as a directory but was removed all the same. One
    // record is left, for the failed opening.
    EXPECT_EQ(TovPrnDirDelete(file.data()), 48);
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(TraceEntries(),
              (std::vector<TraceEntry>{{kModPrintClient, 4, "Couldn't open the directory. errno Not a directory"}}));

    tovtest::ResetTraces();
    std::string missing = At("missing");
    // Here the removal fails as well, which gives 43 and a second record. A null path below gives
    // the same 43.
    EXPECT_EQ(TovPrnDirDelete(missing.data()), 43);
    EXPECT_EQ(TraceEntries(),
              (std::vector<TraceEntry>{
                  {kModPrintClient, 4, "Couldn't open the directory. errno No such file or directory"},
                  {kModPrintClient, 4, "Couldn't delete the directory. errno No such file or directory"}}));

    EXPECT_EQ(TovPrnDirDelete(nullptr), 43);
}

TEST_F(DirTest, DeleteNeverActsOnAShortenedEntryPath)
{
    // The tree's own path leaves less room than a long entry name needs in
    // 455 characters: the entry stays, and so does the tree.
    std::string tree = At(std::string(200, 't'));
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    std::string long_name(250, 'L');
    ASSERT_TRUE(tovtest::write_file(tree + "/" + long_name, "long"));
    ASSERT_TRUE(tovtest::write_file(tree + "/short", "short"));
    // The tree's path has 18 + 1 + 200 = 219 characters, and the slash with the 250 of the long
    // name makes 470. "/short" comes to just 225 and fits, so one entry is skipped and the other
    // deleted.
    ASSERT_GT((tree + "/" + long_name).size(), 455u);

    std::string path = tree;
    EXPECT_EQ(TovPrnDirDelete(path.data()), 43);
    EXPECT_EQ(tovtest::read_file(tree + "/" + long_name), "long");
    // The loop goes on after the skipped entry, whichever of the two it meets first.
    EXPECT_FALSE(Exists(tree + "/short"));
    auto errors = TraceTexts(kModPrintClient);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Path too long, entry skipped: " + tree + "/" + long_name);
    EXPECT_EQ(errors[1], "Couldn't delete the directory. errno Directory not empty");
}

TEST_F(DirTest, DeleteReportsATreeItCouldNotEmpty)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    // A sticky directory of root's: the test user cannot remove root's file in it.
    std::string tree = At("tree");
    ASSERT_EQ(mkdir(tree.c_str(), 0777), 0);
    // The sticky bit lets a file be removed just by its owner, the directory's owner or root.
    // mkdir's mode was also cut by the umask, so chmod sets all the bits.
    ASSERT_EQ(chmod(tree.c_str(), 01777), 0);
    ASSERT_TRUE(tovtest::write_file(tree + "/roots", "r"));
    // Lets the user remove entries of the parent folder. An empty tree could then be deleted, so
    // the expected error is "Directory not empty" and not one about permission.
    ASSERT_EQ(chmod(tmp_.path.c_str(), 0777), 0);

    int status = InChild([&] { return TovPrnDirDelete(tree.data()); }, user.uid, user.gid);
    EXPECT_EQ(status, 43);
    EXPECT_EQ(tovtest::read_file(tree + "/roots"), "r");
    auto errors = SyslogTraceTexts(kModPrintClient);
    // The entry that could not be removed adds no record of its own under this module; the final
    // failure to delete the tree reports it.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Couldn't delete the directory. errno Directory not empty");
}

// ---- IsFileExist, IsDirExist ----------------------------------------------------

TEST_F(DirTest, ExistenceTests)
{
    ASSERT_TRUE(tovtest::write_file(At("file"), ""));
    ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink(At("dir").c_str(), At("link").c_str()), 0);
    struct Case {
        const char* name;
        const char* path;
        bool file, dir;
    };
    // Named strings keep the pointers in the table valid for the whole loop.
    std::string file = At("file"), dir = At("dir"), link = At("link"), missing = At("missing");
    // IsFileExist accepts whatever exists, directories included, while IsDirExist wants a
    // directory. Both follow links, so a link to a directory counts as one.
    for (const Case& c : {Case{"null", nullptr, false, false}, Case{"file", file.c_str(), true, false},
                          Case{"dir", dir.c_str(), true, true}, Case{"link to dir", link.c_str(), true, true},
                          Case{"missing", missing.c_str(), false, false}}) {
        EXPECT_EQ(IsFileExist(c.path), c.file) << c.name;
        EXPECT_EQ(IsDirExist(c.path), c.dir) << c.name;
    }
}

TEST_F(DirTest, IsDirExistLeavesNoDescriptorOpen)
{
    int before = OpenDescriptors();
    // 2000 rounds exceed the usual soft limit of 1024 open files. A descriptor left behind by each
    // call would make the calls themselves fail before the final count is compared.
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(IsDirExist(tmp_.path.c_str()));
    EXPECT_EQ(OpenDescriptors(), before);
}

} // namespace
