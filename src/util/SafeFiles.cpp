/*
 * Creates, replaces, reads and removes files below a base directory, working on open descriptors
 * so that a folder, once opened, is not looked up by path again. openBeneath resolves the names
 * relative to a base. Both replace functions run through replaceWith and differ only in the
 * callback that fills the temporary file. The two tree walkers recurse by descriptor, and each
 * level owns and closes the one it is given.
 */
#include "util/SafeFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "common.h"

// The restrictions cover `relative` only; `directory` is resolved in the normal way.
int openBeneath(const std::string& directory, const std::string& relative, int flags, mode_t mode) {
    int base = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base < 0)
        return -1;
    std::string path = relative;
    // RESOLVE_BENEATH refuses absolute paths, so "/a/b" is taken as "a/b". An empty rest becomes
    // "." and opens the base itself, which is what parentAndName's empty parent relies on.
    while (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    if (path.empty())
        path = ".";
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    // openat2 fails on a nonzero mode when the flags create nothing, where plain open would ignore
    // it.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, base, path.c_str(), &how, sizeof(how)));
    // close may change errno, and callers should see the reason openat2 gave.
    int error = errno;
    close(base);
    errno = error;
    return fd;
}

void giveToNrpUser(int fd) {
    static std::once_flag looked;
    static bool exists = false;
    static uid_t uid;
    static gid_t gid;
    // The account is looked up once per process, so a user added later is not noticed until a
    // restart.
    std::call_once(looked, [] {
        passwd entry;
        passwd* found = nullptr;
        char buffer[4096];
        // A missing user is no error to getpwnam_r: it returns 0 and leaves found null, so both
        // are tested.
        if (getpwnam_r("nrp", &entry, buffer, sizeof(buffer), &found) == 0 && found) {
            exists = true;
            uid = found->pw_uid;
            gid = found->pw_gid;
        }
    });
    if (exists)
        (void)!fchown(fd, uid, gid);
}

// write may take fewer bytes than asked: if 100 of 250 go out, the next round sends 150 from
// offset 100. A count of 0 ends in failure, as retrying it could loop forever.
static bool writeAll(int fd, const char* bytes, size_t size) {
    for (size_t done = 0; done < size;) {
        ssize_t count = write(fd, bytes + done, size - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += size_t(count);
    }
    return true;
}

static bool writeAll(int fd, const std::string& bytes) {
    return writeAll(fd, bytes.data(), bytes.size());
}

bool writeOwnedFile(const std::string& directory, const std::string& relative, const std::string& bytes) {
    int fd = openBeneath(directory, relative, O_WRONLY | O_CREAT | O_TRUNC, 0664);
    if (fd < 0)
        return false;
    bool written = writeAll(fd, bytes);
    // The mode given at open is cut by the umask and ignored for an existing file; with umask 022
    // a new file would end up 0644.
    fchmod(fd, 0664);
    giveToNrpUser(fd);
    close(fd);
    return written;
}

// Splits off the last component after dropping trailing slashes: "a/b/" gives "a" and "b", "b"
// gives "" and "b". A lone "/" gives an empty name, which callers must check for.
static std::pair<std::string, std::string> parentAndName(const std::string& relative) {
    std::string path = relative;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return { "", path };
    return { path.substr(0, slash), path.substr(slash + 1) };
}

// A fresh file beside `name` in the open folder, never an existing entry
// (O_EXCL), so nothing planted there is opened; its name goes to `tempName`.
static int createTemporaryBeside(int folderFd, const std::string& name, std::string& tempName) {
    for (int attempt = 0; attempt < 16; attempt++) {
        unsigned int token = 0;
        if (getrandom(&token, sizeof(token), 0) != sizeof(token))
            return -1;
        char suffix[16];
        snprintf(suffix, sizeof(suffix), ".%08x", token);
        // For "list.json" and token 0x1a2b this is ".list.json.00001a2b".
        tempName = "." + name + suffix;
        int fd = openat(folderFd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name collision is worth another token; any other error would come back each time.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Creates a temporary beside `relative`, lets `fill` write it, then renames
// it over `relative`; the temporary goes again when any step fails.
static bool replaceWith(const std::string& directory, const std::string& relative,
                        const std::function<bool(int)>& fill) {
    auto [parent, name] = parentAndName(relative);
    // These names stand for folders, not for an entry that a rename could replace.
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return false;
    }
    int folderFd = openBeneath(directory, parent, O_PATH | O_DIRECTORY);
    if (folderFd < 0)
        return false;
    std::string tempName;
    int fd = createTemporaryBeside(folderFd, name, tempName);
    if (fd < 0) {
        int error = errno;
        close(folderFd);
        errno = error;
        return false;
    }
    // Mode and owner go on the descriptor before the file takes the target's
    // name, so it never shows there with other rights; the sync keeps a power
    // cut right after the rename from leaving an empty file in its place.
    bool done = fill(fd) && fchmod(fd, 0664) == 0 && fsync(fd) == 0;
    // Taken before the owner change and close below, either of which may overwrite errno.
    int error = errno;
    giveToNrpUser(fd);
    // close stands first so that it runs even after a failed step; an error it reports also stops
    // the rename.
    done = close(fd) == 0 && done;
    // Both names are relative to the same open folder, so the rename stays within one filesystem
    // and swaps the entry atomically.
    if (done && renameat(folderFd, tempName.c_str(), folderFd, name.c_str()) != 0) {
        error = errno;
        done = false;
    }
    if (!done)
        unlinkat(folderFd, tempName.c_str(), 0);
    close(folderFd);
    errno = done ? 0 : error;
    return done;
}

bool replaceOwnedFile(const std::string& directory, const std::string& relative, const std::string& bytes) {
    return replaceWith(directory, relative, [&](int fd) { return writeAll(fd, bytes); });
}

// Copying starts at the current offset of `source`, which is neither rewound nor closed here.
bool replaceOwnedFileFrom(const std::string& directory, const std::string& relative, int source) {
    return replaceWith(directory, relative, [source](int fd) {
        char block[16384];
        while (true) {
            ssize_t count = read(source, block, sizeof(block));
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                return false;
            if (count == 0)
                return true;
            if (!writeAll(fd, block, size_t(count)))
                return false;
        }
    });
}

bool makeOwnedDirectory(const std::string& directory, const std::string& relative) {
    auto [parent, name] = parentAndName(relative);
    if (!name.empty() && name != "." && name != "..") {
        int parentFd = openBeneath(directory, parent, O_PATH | O_DIRECTORY);
        if (parentFd < 0)
            return false;
        // EEXIST says only that the name is taken, perhaps by a file or link; the O_DIRECTORY open
        // below sorts those out.
        bool made = mkdirat(parentFd, name.c_str(), 0775) == 0 || errno == EEXIST;
        close(parentFd);
        if (!made)
            return false;
    }
    // A real read descriptor is needed here, because fchown fails on one opened with O_PATH.
    int fd = openBeneath(directory, relative, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    giveToNrpUser(fd);
    close(fd);
    return true;
}

// The names in an open listing, without "." and "..".
static std::vector<std::string> entryNames(DIR* listing) {
    // The list is complete before the callers delete anything, since readdir makes no promise
    // about entries that change during a walk.
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    return names;
}

// Empties the open folder `fd` (which it closes), depth first.
static void removeEntriesAt(int fd) {
    // On success the listing owns fd and closedir closes it; only a failure leaves that to this
    // function.
    DIR* listing = fdopendir(fd);
    if (!listing) {
        close(fd);
        return;
    }
    for (const std::string& name : entryNames(listing)) {
        // Plain unlinkat removes files and links but fails on folders. Trying it first means a
        // link to a folder goes as a link and is not entered.
        if (unlinkat(dirfd(listing), name.c_str(), 0) == 0)
            continue;
        int child = openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            removeEntriesAt(child);
            // Works only once the recursion has emptied the child; a folder that still holds
            // something stays.
            unlinkat(dirfd(listing), name.c_str(), AT_REMOVEDIR);
        }
    }
    closedir(listing);
}

bool removeEntriesOf(const std::string& directory) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    removeEntriesAt(fd);
    return true;
}

// Compares whole components, so "a/../b" and "a/.." match while "a..b" and "..." do not.
bool hasDotDotComponent(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2)
            return true;
        start = end + 1;
    }
    return false;
}

bool readBeneath(const std::string& directory, const std::string& relative, std::string& contents) {
    contents.clear();
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    int fd = openBeneath(directory, relative, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    return ReadOpenFileContents(fd, directory + "/" + relative, contents);
}

// Strips the open folder `fd` (which it closes) of everything but folders and
// regular files, depth first.
static void removeSpecialFilesAt(int fd) {
    DIR* listing = fdopendir(fd);
    if (!listing) {
        close(fd);
        return;
    }
    for (const std::string& name : entryNames(listing)) {
        struct stat info;
        // Describes a link itself rather than its target, so a link to a regular file is not taken
        // for one and gets removed.
        if (fstatat(dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            int child = openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0)
                removeSpecialFilesAt(child);
        } else if (!S_ISREG(info.st_mode)) {
            unlinkat(dirfd(listing), name.c_str(), 0);
        }
    }
    closedir(listing);
}

void removeSpecialFilesBelow(const std::string& directory) {
    // When `directory` is itself a link the open fails, and the function returns without changing
    // anything.
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        removeSpecialFilesAt(fd);
}
