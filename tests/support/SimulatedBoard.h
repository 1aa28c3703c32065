#pragma once
// A board's system files in a scratch tree: the process's system root points
// at it for the fixture's life, so hardware code reads and writes the tree.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/TestFiles.h"
#include "util/SystemRoot.h"

class SimulatedBoard {
public:
    // Enough of /dev/mem to map every peripheral block of the board.
    static constexpr off_t MEMORY_SIZE = 0x8F400000;

    SimulatedBoard() : tree("nrptest.board.") { setSystemRoot(tree.path()); }
    ~SimulatedBoard() { setSystemRoot(""); }
    SimulatedBoard(const SimulatedBoard&) = delete;
    SimulatedBoard& operator=(const SimulatedBoard&) = delete;

    const std::string& root() const { return tree.path(); }
    // `absolutePath` (beginning with '/') inside the tree.
    std::string path(const std::string& absolutePath) const { return tree.path() + absolutePath; }

    // Writes a file, making its folders.
    void write(const std::string& absolutePath, const std::string& contents) const {
        std::filesystem::create_directories(std::filesystem::path(path(absolutePath)).parent_path());
        std::ofstream(path(absolutePath), std::ios::binary | std::ios::trunc) << contents;
    }
    std::string read(const std::string& absolutePath) const { return readFile(path(absolutePath)); }
    bool exists(const std::string& absolutePath) const { return std::filesystem::exists(path(absolutePath)); }
    void makeDirectory(const std::string& absolutePath) const { std::filesystem::create_directories(path(absolutePath)); }

    // A sparse /dev/mem that maps like the real one; false when it cannot be made.
    bool makeMemory() const {
        makeDirectory("/dev");
        int fd = open(path("/dev/mem").c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0)
            return false;
        bool sized = ftruncate(fd, MEMORY_SIZE) == 0;
        close(fd);
        return sized;
    }
    // The 32-bit word at physical `address` of the simulated /dev/mem.
    uint32_t memoryWord(off_t address) const {
        uint32_t word = 0;
        int fd = open(path("/dev/mem").c_str(), O_RDONLY);
        if (fd >= 0) {
            if (pread(fd, &word, sizeof(word), address) != sizeof(word))
                word = 0;
            close(fd);
        }
        return word;
    }
    void setMemoryWord(off_t address, uint32_t word) const {
        int fd = open(path("/dev/mem").c_str(), O_WRONLY);
        if (fd >= 0) {
            (void)!pwrite(fd, &word, sizeof(word), address);
            close(fd);
        }
    }

private:
    ScratchDirectory tree;
};
