/*
 * Prepares and runs the scripts that build PRU programs, and checks the names and pins that go
 * into them. writeBuildFile puts a fresh input file in place, and buildPRUProgram then clears old
 * images, runs the script and confirms the new images exist. isLayoutName and layoutPin are
 * independent helpers for reading a layout. Failures are reported through the return value, except
 * in layoutPin, which falls back to an empty pin name.
 */
#include "channeloutput/PRUProgramBuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <json/json.h>

#include "common.h"
#include "log.h"
#include "util/GPIOUtils.h"

bool writeBuildFile(const std::string& path, const std::string& contents) {
    // A name that does not exist yet is fine; any other failure would make the exclusive create
    // below fail too.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        LogErr(LOG_CHANNELOUT, "Cannot replace %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        LogErr(LOG_CHANNELOUT, "Cannot create %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    size_t written = 0;
    // A write may take only part of the data, so the loop continues from the bytes already
    // written. An interrupted call is repeated, and a result of 0 ends the loop instead of
    // spinning.
    while (written < contents.size()) {
        ssize_t count = write(fd, contents.data() + written, contents.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += size_t(count);
    }
    bool complete = written == contents.size();
    // close stands first in the condition so that the descriptor is released even after a short
    // write, and an error it reports counts as a failed write.
    if (close(fd) != 0 || !complete) {
        LogErr(LOG_CHANNELOUT, "Cannot write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool buildPRUProgram(const std::string& caller, const std::string& script, const std::vector<std::string>& options,
                     const std::vector<std::string>& images) {
    for (const std::string& image : images) {
        if (unlink(image.c_str()) != 0 && errno != ENOENT) {
            LogErr(LOG_CHANNELOUT, "Cannot remove the old PRU program %s: %s\n", image.c_str(), strerror(errno));
            return false;
        }
    }
    std::vector<std::string> command = { "/bin/bash", script };
    command.insert(command.end(), options.begin(), options.end());
    // The joined text serves only the log; the script gets each option as its own argument, so
    // spaces in one do not split it.
    std::string args = script;
    for (const std::string& option : options)
        args += " " + option;
    LogDebug(LOG_CHANNELOUT, "%s::compilePRUCode() args: %s\n", caller.c_str(), args.c_str());

    SpawnOptions spawn;
    spawn.program = "/bin/bash";
    int status = runProgram(command, spawn);
    // This is not a wait status, so it must be caught before the macros below decode it.
    if (status == -1)
        return false;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        LogErr(LOG_CHANNELOUT, "Building the PRU program with %s failed (%s %d)\n", script.c_str(),
               WIFEXITED(status) ? "exit status" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        return false;
    }
    for (const std::string& image : images) {
        struct stat info;
        // lstat looks at the name itself, so a link is refused even when it points to a regular
        // file.
        if (lstat(image.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            LogErr(LOG_CHANNELOUT, "%s does not exist!\n", image.c_str());
            return false;
        }
    }
    return true;
}

bool isLayoutName(const std::string& key, const std::string& name) {
    // Any two dots in a row are refused, so "a..b" fails as well, while an empty name passes.
    if (name.find('/') == std::string::npos && name.find("..") == std::string::npos)
        return true;
    LogErr(LOG_CHANNELOUT, "Refusing the layout name \"%s\" of \"%s\": it may not hold \"/\" or \"..\"\n",
           ShortForLog(name, 64).c_str(), key.c_str());
    return false;
}

const PinCapabilities& layoutPin(const Json::Value& pins, unsigned int index) {
    std::string name;
    // The order matters: the type and index are checked before the element is read, and the
    // element must be an object before "pin" is looked up.
    if (pins.isArray() && index < pins.size() && pins[index].isObject() && pins[index]["pin"].isString())
        name = pins[index]["pin"].asString();
    return PinCapabilities::getPinByName(name);
}
