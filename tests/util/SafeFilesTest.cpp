/*
 * Tests file helpers that take a base folder and a relative path and must stay inside that folder,
 * whatever links lie on the way. Each fixture test starts from the same scratch tree, in which
 * links lead out of the base to a file holding "untouched"; reading that file afterwards tells
 * whether a helper followed one. The helpers differ on a link in the last place: writing in place
 * refuses it, while replacing swaps the link itself for a new file. Failed replacements must also
 * leave no temporary file behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/TestFiles.h"
#include "util/SafeFiles.h"

namespace fs = std::filesystem;

namespace {
class SafeFilesTest : public ::testing::Test {
protected:
    // Two links lead out of the base: "linked" names the outside folder and "sub/link.txt" the
    // victim file. Tests that list what is left in a folder count on exactly these entries.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        fs::create_directories(base() + "/sub");
        fs::create_directories(outside());
        std::ofstream(victim()) << "untouched";
        fs::create_symlink(outside(), base() + "/linked");
        fs::create_symlink(victim(), base() + "/sub/link.txt");
    }
    std::string base() const { return dir.path("base"); }
    std::string outside() const { return dir.path("outside"); }
    std::string victim() const { return dir.path("outside/victim.txt"); }

    ScratchDirectory dir{ "nrptest.safe." };
};
}

TEST_F(SafeFilesTest, OpeningBeneathFollowsNoLinkAndNeverClimbsOut) {
    // A leading slash is taken as relative to the base, and ".." is accepted as long as the path
    // stays inside. A link is refused both as the last component and on the way to it.
    const struct {
        const char* relative;
        bool opens;
    } cases[] = {
        { "sub", true },           { "/sub", true },       { "sub/../sub", true },   { "linked", false },
        { "linked/victim.txt", false }, { "sub/link.txt", false }, { "../outside/victim.txt", false },
    };
    for (const auto& c : cases) {
        int fd = openBeneath(base(), c.relative, O_RDONLY);
        EXPECT_EQ(fd >= 0, c.opens) << c.relative;
        if (fd >= 0)
            close(fd);
    }
}

TEST_F(SafeFilesTest, OwnedFilesAreCreatedOrReplacedWithTheirModeButNeverThroughALink) {
    // Under this umask a file created with mode 0664 would end up as 0600, so the check below
    // passes only if the mode is set separately from creation.
    umask(0077);
    ASSERT_TRUE(writeOwnedFile(base(), "sub/new.txt", "first"));
    ASSERT_TRUE(writeOwnedFile(base(), "sub/new.txt", "second"));
    EXPECT_EQ(readFile(base() + "/sub/new.txt"), "second");
    struct stat info;
    ASSERT_EQ(stat((base() + "/sub/new.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0664u);
    // The owner can be checked only where the machine has this account.
    if (passwd* nrp = getpwnam("nrp")) {
        EXPECT_EQ(info.st_uid, nrp->pw_uid);
        EXPECT_EQ(info.st_gid, nrp->pw_gid);
    }
    umask(0022);

    // The link is the last component here; in the next two calls it is a folder on the way.
    EXPECT_FALSE(writeOwnedFile(base(), "sub/link.txt", "planted"));
    EXPECT_FALSE(writeOwnedFile(base(), "linked/victim.txt", "planted"));
    EXPECT_FALSE(makeOwnedDirectory(base(), "linked/made"));
    EXPECT_EQ(readFile(victim()), "untouched");
    EXPECT_FALSE(fs::exists(outside() + "/made"));

    // A trailing slash is tolerated, and a folder that already exists counts as success.
    EXPECT_TRUE(makeOwnedDirectory(base(), "sub/made/"));
    EXPECT_TRUE(makeOwnedDirectory(base(), "sub/made"));
    EXPECT_TRUE(fs::is_directory(base() + "/sub/made"));
}

TEST_F(SafeFilesTest, ReplacedFilesTakeTheNameWholeAndReplaceAPlantedLinkInsteadOfFollowingIt) {
    umask(0077);
    ASSERT_TRUE(replaceOwnedFile(base(), "sub/new.txt", "first"));
    ASSERT_TRUE(replaceOwnedFile(base(), "sub/new.txt", "second"));
    EXPECT_EQ(readFile(base() + "/sub/new.txt"), "second");
    struct stat info;
    ASSERT_EQ(stat((base() + "/sub/new.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0664u);
    umask(0022);

    // The new file takes over the link's name, so the link vanishes and its target keeps its text.
    // A link in the folder part of the path is still refused.
    ASSERT_TRUE(replaceOwnedFile(base(), "sub/link.txt", "mine"));
    EXPECT_FALSE(fs::is_symlink(base() + "/sub/link.txt"));
    EXPECT_EQ(readFile(base() + "/sub/link.txt"), "mine");
    EXPECT_FALSE(replaceOwnedFile(base(), "linked/victim.txt", "planted"));
    EXPECT_EQ(readFile(victim()), "untouched");

    // A folder in the way cannot be replaced; the temporary file goes again.
    fs::create_directories(base() + "/sub/folder");
    EXPECT_FALSE(replaceOwnedFile(base(), "sub/folder", "text"));
    // The whole folder is listed because a leftover temporary would show up under a name the test
    // does not know. Sorting is needed since directory order is unspecified.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(base() + "/sub"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{ "folder", "link.txt", "new.txt" }));
}

TEST_F(SafeFilesTest, AFileReplacedFromAnOpenSourceIsCopiedWholeOrNotAtAll) {
    // More than one block of the copy, so the end of the source is found by reading.
    std::string bytes;
    // Running numbers make the content depend on its position, so a block copied twice or left out
    // changes the result.
    for (int i = 0; bytes.size() < 100000; i++)
        bytes += std::to_string(i) + ",";
    std::ofstream(base() + "/source.bin", std::ios::binary) << bytes;
    std::ofstream(base() + "/sub/target.bin") << "old";
    int source = open((base() + "/source.bin").c_str(), O_RDONLY);
    ASSERT_GE(source, 0);
    ASSERT_TRUE(replaceOwnedFileFrom(base(), "sub/target.bin", source));
    close(source);
    EXPECT_EQ(readFile(base() + "/sub/target.bin"), bytes);

    // A source that fails to read leaves the old file and no temporary beside it.
    int folder = open(base().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    EXPECT_FALSE(replaceOwnedFileFrom(base(), "sub/target.bin", folder));
    EXPECT_EQ(errno, EISDIR);
    close(folder);
    EXPECT_EQ(readFile(base() + "/sub/target.bin"), bytes);
    // The two entries are link.txt from the fixture and target.bin.
    EXPECT_EQ(std::distance(fs::directory_iterator(base() + "/sub"), fs::directory_iterator()), 2);
}

TEST_F(SafeFilesTest, ReadingBeneathRefusesLinksAndSpecialFiles) {
    std::ofstream(base() + "/sub/plain.txt") << "plain";
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a helper
    // that waited would hang the test.
    ASSERT_EQ(mkfifo((base() + "/sub/fifo").c_str(), 0600), 0);
    std::string text;
    EXPECT_TRUE(readBeneath(base(), "sub/plain.txt", text));
    EXPECT_EQ(text, "plain");
    EXPECT_FALSE(readBeneath(base(), "sub/link.txt", text));
    EXPECT_FALSE(readBeneath(base(), "sub/fifo", text));
}

TEST_F(SafeFilesTest, EmptyingAFolderRemovesLinksNotWhatTheyNameAndRefusesALinkedFolder) {
    fs::create_directories(base() + "/sub/deep/er");
    std::ofstream(base() + "/sub/deep/er/file") << "x";
    // The folder to empty may not itself be a link, or the victim's folder would be emptied.
    EXPECT_FALSE(removeEntriesOf(base() + "/linked"));
    EXPECT_TRUE(removeEntriesOf(base()));
    EXPECT_TRUE(fs::is_directory(base()));
    EXPECT_TRUE(fs::is_empty(base()));
    EXPECT_EQ(readFile(victim()), "untouched");
}

TEST_F(SafeFilesTest, OnlyFoldersAndRegularFilesStayBelowATree) {
    fs::create_directories(base() + "/sub/deep");
    std::ofstream(base() + "/sub/deep/file") << "x";
    // Together with the two links of the fixture, this makes four entries that must go.
    ASSERT_EQ(mkfifo((base() + "/sub/deep/fifo").c_str(), 0600), 0);
    fs::create_symlink(outside(), base() + "/sub/deep/dirlink");
    removeSpecialFilesBelow(base());
    std::vector<std::string> left;
    // This iterator does not descend into linked folders by default, so a surviving link would
    // appear as one extra entry.
    for (const auto& entry : fs::recursive_directory_iterator(base()))
        left.push_back(entry.path().string().substr(base().size()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{ "/sub", "/sub/deep", "/sub/deep/file" }));
    EXPECT_EQ(readFile(victim()), "untouched");
}

TEST(SafeFilesNamesTest, DotDotComponents) {
    // Only a component that is exactly ".." counts, wherever it stands and however many slashes
    // surround it; dots within a longer name do not.
    for (const char* path : { "..", "../x", "a/../b", "a/..", "/..", "a//../b" })
        EXPECT_TRUE(hasDotDotComponent(path)) << path;
    for (const char* path : { "", "a", "a..b", "...", "a/..b/c", "..a", "/a/b/" })
        EXPECT_FALSE(hasDotDotComponent(path)) << path;
}
