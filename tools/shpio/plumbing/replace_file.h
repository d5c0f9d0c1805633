// Putting a repaired file in place of a layer file: the new contents go to
// a temporary file beside it, the old file is kept as a backup, and the new
// one is renamed into place, so that nothing is lost whatever fails.
#ifndef SHPIO_TOOL_REPLACE_FILE_H
#define SHPIO_TOOL_REPLACE_FILE_H

#include <functional>
#include <string>

namespace shpio_tool {

// Whether a program holds path open for update through the library (or
// any program that takes the same lock): replacing the file under it would
// send its later writes into the backup.
bool OpenForUpdateElsewhere(const std::string &path);

// Write a new version of path through writeNew (which writes every byte to
// the file descriptor it is given and returns false, errno set, on
// failure), keep the old file as bak when there is one, and rename the new
// one into place with the old one's permissions.  what names the file in
// messages ("index", "table").  Throws ToolError on failure; the old file
// is then where it was, or at bak.
void ReplaceKeepingBackup(const std::string &path, const std::string &bak, const std::string &what,
                          const std::function<bool(int fd)> &writeNew);

// Write all n bytes to fd, retrying after interruptions; false on failure.
bool WriteAll(int fd, const unsigned char *p, size_t n);

} // namespace shpio_tool

#endif
