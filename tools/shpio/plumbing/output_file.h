// The one way the tool writes a file: to a temporary name in the target's
// folder, moved into place only when complete, and never over one of the
// command's inputs.
#ifndef SHPIO_TOOL_OUTPUT_FILE_H
#define SHPIO_TOOL_OUTPUT_FILE_H

#include <cstdio>
#include <string>
#include <vector>

namespace shpio_tool {

// The files of a layer that a command reads, for OutputFile's refusal to
// write over them: .shp, .shx, .dbf, .prj and .cpg, in both cases.
std::vector<std::string> LayerInputs(const std::string &base);

// An output file under construction.
//
// The constructor refuses (ToolError) a target that is one of the inputs:
// the same device and inode, so that hard links, symbolic links and other
// spellings of an input are caught, whatever the name.  It then creates a
// temporary file beside the target (in the folder a symbolic link points
// into, so that the link stays).  Commit flushes, syncs and closes it and
// renames it over the target; until then the target is untouched.  A
// failure, an exception or the end of the object without Commit removes
// the temporary file; so does SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE
// once InstallSignalCleanup (cleanup.h) has run, after which the signal
// ends the process as it would have.
//
// An empty path or "-" is standard output, written in place (and refused
// when it is redirected into one of the inputs).
class OutputFile {
  public:
    OutputFile(const std::string &path, const std::vector<std::string> &inputs);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    FILE *Stream() const { return fp_; }
    // The name to show in messages: the target, or "standard output".
    const std::string &Name() const { return name_; }
    bool IsStdout() const { return !owned_; }

    // Flush, sync and close the temporary file (without renaming it yet).
    // Throws ToolError when any of it fails.
    void Finish();
    // Finish, then put the file in the target's place.  Throws ToolError.
    void Commit();

  private:
    void Discard();
    void Forget(); // the signal handler no longer removes temp_
    std::string name_;
    std::string target_; // the path renamed over (a link's destination)
    std::string temp_;
    FILE *fp_ = nullptr;
    bool owned_ = false;
    bool finished_ = false;
    bool committed_ = false;
    bool bNoted_ = false; // temp_ is on the signal handler's list (cleanup.h)
};

} // namespace shpio_tool

#endif
