#pragma once
// A shell script that stands in for a program the code under test runs by
// name: it is placed first on PATH for the object's life. The script records
// each argument it gets on a line of its own in "<name>.args" beside it.

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/TestFiles.h"

class StubProgram {
public:
    StubProgram(const std::string& name, int exitStatus = 0) : argsFile(dir.path(name + ".args")) {
        std::string script = dir.path(name);
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << argsFile
                              << "'\nexit " << exitStatus << "\n";
        chmod(script.c_str(), 0755);
        const char* path = getenv("PATH");
        savedPath = path ? path : "";
        setenv("PATH", (dir.path() + ":" + savedPath).c_str(), 1);
    }
    ~StubProgram() { setenv("PATH", savedPath.c_str(), 1); }
    StubProgram(const StubProgram&) = delete;
    StubProgram& operator=(const StubProgram&) = delete;

    // The arguments of the last run; empty when it has not run.
    std::vector<std::string> lastArgs() const {
        std::vector<std::string> args;
        std::ifstream in(argsFile);
        for (std::string line; std::getline(in, line);)
            args.push_back(line);
        return args;
    }

private:
    ScratchDirectory dir{ "nrpstub." };
    std::string argsFile;
    std::string savedPath;
};
