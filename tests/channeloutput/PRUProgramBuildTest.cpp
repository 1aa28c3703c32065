// Building PRU programs: the fixed-name files the scripts read are made anew
// without following links, and a build counts only when its script exited
// with 0 and left a regular image, never an image of an earlier build.

#include "channeloutput/PRUProgramBuild.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TestFiles.h"

namespace {

class PRUProgramBuildTest : public LoggedTest {
protected:
    // A script that records its arguments, runs `body` and ends with `status`.
    std::string script(const std::string& body, int status = 0) const {
        std::string path = Path("build.sh");
        std::ofstream(path, std::ios::trunc) << "printf '%s\\n' \"$0\" \"$@\" > '" << Path("argv") << "'\n"
                                             << body << "\nexit " << status << "\n";
        return path;
    }
    std::string image() const { return Path("program.out"); }
};

TEST_F(PRUProgramBuildTest, BuildFilesReplaceWhatHeldTheirNameAndNeverWriteThroughALink) {
    std::string victim = Path("victim");
    std::ofstream(victim) << "keep";
    std::string header = Path("header.hp");
    std::filesystem::create_symlink(victim, header);
    ASSERT_TRUE(writeBuildFile(header, "#define o1_gpio  1\n"));
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(header));
    EXPECT_EQ(readFile(header), "#define o1_gpio  1\n");
    struct stat info;
    ASSERT_EQ(stat(header.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    ASSERT_TRUE(writeBuildFile(header, "shorter"));
    EXPECT_EQ(readFile(header), "shorter");

    // A name that cannot be removed (a folder) is an error, not a silent skip.
    std::filesystem::create_directory(Path("folder.hp"));
    EXPECT_FALSE(writeBuildFile(Path("folder.hp"), "x"));
    EXPECT_NE(LogText().find("folder.hp"), std::string::npos) << LogText();
    EXPECT_FALSE(writeBuildFile(Path("missing/x.hp"), "x"));
}

TEST_F(PRUProgramBuildTest, TheScriptGetsItsOptionsInOrderAndOnlyANewRegularImageCounts) {
    std::string good = "printf 'image' > '" + image() + "'";
    LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
    ASSERT_TRUE(buildPRUProgram("Output", script(good), { "-DA", "-DB=2" }, { image() })) << LogText();
    LOG_CHANNELOUT.level = LOG_LEVEL_INFO;
    EXPECT_EQ(readFile(Path("argv")), Path("build.sh") + "\n-DA\n-DB=2\n");
    EXPECT_NE(LogText().find("Output::compilePRUCode() args: " + Path("build.sh") + " -DA -DB=2\n"), std::string::npos)
        << LogText();

    struct Case {
        const char* what;
        std::string body;
        int status;
        const char* logText;
    };
    std::string other = Path("other.out");
    const std::vector<Case> cases = {
        { "a non-zero exit", good, 3, "exit status 3" },
        { "killed by a signal", good + "; kill -9 $$", 0, "signal 9" },
        { "no image: the old one is gone", "true", 0, "does not exist!" },
        { "a folder as image", "mkdir '" + image() + "'", 0, "does not exist!" },
        { "a link as image", "printf x > '" + other + "'; ln -s '" + other + "' '" + image() + "'", 0,
          "does not exist!" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(image());
        std::ofstream(image()) << "an earlier build";
        EXPECT_FALSE(buildPRUProgram("Output", script(c.body, c.status), {}, { image() }));
        EXPECT_NE(LogText().find(c.logText), std::string::npos) << LogText();
    }
    std::filesystem::remove_all(image());
    EXPECT_FALSE(buildPRUProgram("Output", Path("no-such-script.sh"), {}, { image() }));
}

} // namespace
