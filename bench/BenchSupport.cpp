// Shell steps, CPU clocks, percentiles and the scratch installation roots of the benchmarks.

#include "BenchSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, size_t(std::ceil(fraction * values.size())) - 1);
    return values[index];
}

namespace {

// The program lives in <build>/bench, the installation's files in <build>/src and <build>/www.
fs::path buildDir() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

} // namespace

std::string buildProgram(const std::string& program) {
    return (buildDir() / "src" / program).string();
}

// nrpcore is tens of megabytes in a sanitizer build: a link where the file
// system allows one.
void placeFile(const std::string& from, const std::string& to) {
    std::error_code linkError;
    fs::create_hard_link(from, to, linkError);
    if (linkError)
        fs::copy_file(from, to);
}

std::string makeScratchRoot(const std::string& name, std::initializer_list<const char*> mediaFolders) {
    std::string pattern = "/var/tmp/nrp_" + name + ".XXXXXX";
    if (!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        return "";
    }
    fs::path root = pattern;
    for (const char* dir : { "src", "www", "media" })
        fs::create_directories(root / dir);
    for (const char* folder : mediaFolders)
        fs::create_directories(root / "media" / folder);
    std::ofstream(root / "www" / "media_root.txt") << (root / "media").string() << "\n";
    fs::path build = buildDir();
    // Settings the benchmark sets must be known to the settings description.
    placeFile(build / "www" / "settings.json", root / "www" / "settings.json");
    // nrpcore and the output plug-ins are found beside the program, as in <build>/src.
    for (const auto& entry : fs::directory_iterator(build / "src")) {
        if (entry.path().extension() == ".so")
            placeFile(entry.path(), root / "src" / entry.path().filename());
    }
    return root.string();
}

int runFromScratchRoot(char** argv, const std::string& marker, std::initializer_list<const char*> mediaFolders) {
    fs::path self = fs::read_symlink("/proc/self/exe");
    fs::path root = makeScratchRoot(self.filename().string(), mediaFolders);
    if (root.empty())
        return 1;
    placeFile(self, root / "src" / self.filename());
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
