// Shell steps, CPU clocks and the scratch installation root of the benchmarks.

#include "BenchSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

bool runShell(const std::string& command) {
    return system(command.c_str()) == 0;
}

double cpuSeconds(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

namespace {

// nrpcore is tens of megabytes in a sanitizer build: a link where the file
// system allows one.
void place(const fs::path& from, const fs::path& to) {
    std::error_code linkError;
    fs::create_hard_link(from, to, linkError);
    if (linkError)
        fs::copy_file(from, to);
}

} // namespace

int runFromScratchRoot(char** argv, const std::string& marker, std::initializer_list<const char*> mediaFolders) {
    fs::path self = fs::read_symlink("/proc/self/exe");
    std::string pattern = "/var/tmp/nrp_" + self.filename().string() + ".XXXXXX";
    if (!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        return 1;
    }
    fs::path root = pattern;
    for (const char* dir : { "src", "www", "media" })
        fs::create_directories(root / dir);
    for (const char* folder : mediaFolders)
        fs::create_directories(root / "media" / folder);
    std::ofstream(root / "www" / "media_root.txt") << (root / "media").string() << "\n";
    // The program lives in <build>/bench, the installation's files in <build>/src and <build>/www.
    fs::path build = self.parent_path().parent_path();
    place(self, root / "src" / self.filename());
    // Settings the benchmark sets must be known to the settings description.
    place(build / "www" / "settings.json", root / "www" / "settings.json");
    // nrpcore and the output plug-ins are found beside the program, as in <build>/src.
    for (const auto& entry : fs::directory_iterator(build / "src")) {
        if (entry.path().extension() == ".so")
            place(entry.path(), root / "src" / entry.path().filename());
    }
    setenv(marker.c_str(), root.c_str(), 1);
    int status = 1;
    pid_t child = fork();
    if (child == 0) {
        execv((root / "src" / self.filename()).c_str(), argv);
        perror("execv");
        _exit(127);
    }
    int waitStatus = 0;
    if (child > 0 && waitpid(child, &waitStatus, 0) == child && WIFEXITED(waitStatus))
        status = WEXITSTATUS(waitStatus);
    fs::remove_all(root);
    return status;
}
