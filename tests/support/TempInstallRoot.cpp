// main() of the tests that need an installation root and media directory of
// their own (settings_tests, rooted_tests). The settings store finds its
// installation root from the program's own path, so the program places itself
// in a temporary root (<root>/src/<program>), runs again from there and cleans up.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Set in the copy's environment; also tells the tests where the root is.
static const char* const ROOT_MARKER = "NRP_TEST_INSTALL_ROOT";

static const char* const FIXTURE_SETTINGS_JSON = R"({
    "settings": {
        "nrpMode": { "type": "select", "default": "player" },
        "HostName": { "type": "text", "default": "FixtureHost" },
        "FixtureBrightness": { "type": "number", "default": 75 },
        "FixtureFlag": { "type": "checkbox" },
        "FixtureCount": { "type": "number" },
        "FixtureLabel": { "type": "text" },
        "MQTTPassword": { "type": "password", "default": "fixture-secret" }
    }
}
)";

static void writeFile(const fs::path& path, const std::string& contents) {
    std::ofstream out(path);
    out << contents;
}

// Hard-links the file into the root, or copies it when the root lies on
// another file system.
static bool placeFile(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_hard_link(from, to, error);
    if (error) {
        error.clear();
        if (!fs::copy_file(from, to, error)) {
            return false;
        }
        fs::permissions(to, fs::perms::owner_all, error);
    }
    return !error;
}

static bool buildRoot(const fs::path& root, fs::path& program) {
    std::error_code error;
    for (const char* dir : { "src", "www", "media", "scripts" }) {
        fs::create_directories(root / dir, error);
    }
    writeFile(root / "www" / "settings.json", FIXTURE_SETTINGS_JSON);
    // Blanks around the path: the store must trim them and leave the file alone.
    writeFile(root / "www" / "media_root.txt", "  " + (root / "media").string() + "\n");
    fs::path uuidScript = root / "scripts" / "get_uuid";
    writeFile(uuidScript, "#!/bin/sh\necho fixture-uuid-1234\necho second-line\n");
    fs::permissions(uuidScript, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, error);

    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return false;
    }
    program = root / "src" / self.filename();
    if (!placeFile(self, program)) {
        return false;
    }
    // The program finds nrpcore beside itself, as an installed program does,
    // and nrpcore the output plug-ins beside itself.
    for (const auto& entry : fs::directory_iterator(self.parent_path().parent_path() / "src", error)) {
        if (entry.path().extension() == ".so" && !placeFile(entry.path(), root / "src" / entry.path().filename())) {
            return false;
        }
    }
    return !error;
}

int main(int argc, char** argv) {
    if (getenv(ROOT_MARKER)) {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }

    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nrp_settings_root.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        fprintf(stderr, "Cannot create a temporary installation root: %s\n", strerror(errno));
        return 1;
    }
    fs::path root = pattern;
    fs::path program;
    int status = 1;
    if (!buildRoot(root, program)) {
        fprintf(stderr, "Cannot set up the temporary installation root %s\n", root.c_str());
    } else {
        setenv(ROOT_MARKER, root.c_str(), 1);
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            execv(program.c_str(), argv);
            fprintf(stderr, "Cannot run %s: %s\n", program.c_str(), strerror(errno));
            _exit(127);
        }
        int waitStatus = 0;
        if (child > 0 && waitpid(child, &waitStatus, 0) == child) {
            status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
        }
    }
    std::error_code error;
    fs::remove_all(root, error);
    return status;
}
