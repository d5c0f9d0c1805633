// Files written under temporary names beside their final place and moved
// there only when every one of them is complete, so that a failure leaves
// nothing behind and an old layer of the same name stays as it was until
// the new one is whole.
#ifndef SHPIO_TOOL_STAGED_FILES_H
#define SHPIO_TOOL_STAGED_FILES_H

#include <string>
#include <vector>

namespace shpio_tool {

class StagedLayer {
  public:
    // finalBase is the layer's base name (no extension); the temporary
    // base lies in the same folder, so the move is a rename.
    explicit StagedLayer(std::string finalBase);
    ~StagedLayer(); // removes the temporary files unless committed
    StagedLayer(const StagedLayer &) = delete;
    StagedLayer &operator=(const StagedLayer &) = delete;

    const std::string &FinalBase() const { return final_; }
    const std::string &TempBase() const { return temp_; }
    // Note that the file with this extension (".shp", ...) was written.
    void Wrote(const std::string &ext);
    // Write a small side file (.prj, .cpg).  Throws ToolError on failure.
    void WriteSideFile(const std::string &ext, const std::string &text);
    // At Commit, remove the final file with this extension (a side file of
    // an older layer that the new one does not have).
    void RemoveAtCommit(const std::string &ext) { stale_.push_back(ext); }
    // Rename every file into place.  Throws ToolError on failure.
    void Commit();
    // Rename the file with this extension to target now (a layer file
    // whose name is spelt otherwise than FinalBase() + ext).  Throws
    // ToolError on failure.
    void CommitAs(const std::string &ext, const std::string &target);
    // Remove the file with this extension now: it is not wanted after all.
    void Discard(const std::string &ext);

  private:
    std::string final_;
    std::string temp_;
    std::vector<std::string> exts_;
    std::vector<std::string> stale_;
    bool committed_ = false;
};

// Throws ToolError when path exists and is the same file as any of inputs
// (by device and inode), or when it exists and bOverwrite is false.
void CheckOutputPath(const std::string &path, const std::vector<std::string> &inputs, bool bOverwrite);

} // namespace shpio_tool

#endif
