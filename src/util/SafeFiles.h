#pragma once
// Files that a root process creates in folders other users can write (the
// media directory, scratch trees unpacked from outside images): no link is
// ever followed, and owner and mode are set on the open descriptor, so a
// planted link cannot turn a write into one somewhere else.

#include <sys/types.h>

#include <string>

// `relative` opened below `directory` without following any link and without
// leaving it (".." that would climb out is refused); -1 with errno set.
int openBeneath(const std::string& directory, const std::string& relative, int flags, mode_t mode = 0);

// Creates or replaces `relative` below `directory` with `bytes`, mode 0664,
// owned by the system user "nrp" when it exists. False when it cannot.
bool writeOwnedFile(const std::string& directory, const std::string& relative, const std::string& bytes);

// As writeOwnedFile, but the bytes go to a new file in the same folder that
// is then renamed over `relative`: readers see the old file or the new one,
// never a half-written one, and a link planted at `relative` is replaced, not
// followed. False (the old file kept) when any step fails.
bool replaceOwnedFile(const std::string& directory, const std::string& relative, const std::string& bytes);
// As replaceOwnedFile, with the bytes read from the open file `source` to its
// end a block at a time, so a large file is never held in memory. False (the
// old file kept, errno set) when reading or writing fails.
bool replaceOwnedFileFrom(const std::string& directory, const std::string& relative, int source);

// Makes the folder `relative` below `directory` (its parent must exist),
// mode 0775 when new, and gives it to the system user "nrp". An existing
// folder is kept. False when it is no folder or cannot be made.
bool makeOwnedDirectory(const std::string& directory, const std::string& relative);

// Gives an open file to the system user "nrp" and its group, when that user exists.
void giveToNrpUser(int fd);

// Removes everything inside `directory`, following no link; false (nothing
// removed) when `directory` is a link or no folder.
bool removeEntriesOf(const std::string& directory);

// Whether any '/'-separated component of `path` is "..".
bool hasDotDotComponent(const std::string& path);

// The whole regular file `relative` below `directory`, read as
// ReadFileContents does but following no link. False when it cannot be.
bool readBeneath(const std::string& directory, const std::string& relative, std::string& contents);

// Removes every link, device, FIFO and socket below `directory`, following
// no link, so only folders and regular files stay.
void removeSpecialFilesBelow(const std::string& directory);
