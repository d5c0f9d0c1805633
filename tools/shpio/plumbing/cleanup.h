// Files and folders the tool removes even when a signal stops it (Ctrl-C,
// a closed pipe as in "shpio geojson roads.zip -n | head"): temporary
// outputs and the private folder of unpacked layers.
#ifndef SHPIO_TOOL_CLEANUP_H
#define SHPIO_TOOL_CLEANUP_H

#include <string>

namespace shpio_tool {

// Catch SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE: remove what is
// registered, then die of the signal as before; ignore SIGXFSZ, so that a
// file size limit fails the write instead.  Called once, at start.
void InstallSignalCleanup();

// Register a path to remove on a signal; unregister it once it was
// removed or moved into place.  At most a few hundred paths are held;
// beyond that a path is not registered (it is still removed as usual).
void RemoveOnSignal(const std::string &path);
void ForgetOnSignal(const std::string &path);

} // namespace shpio_tool

#endif
