// ShapeFile: one .shp/.shx pair open through the library, read in blocks
// of records into flat arrays and written from coordinates or arrays.
#ifndef SHPIO_PYTHON_SHAPE_FILE_H
#define SHPIO_PYTHON_SHAPE_FILE_H

#include "native.h"

#include <shpio.h>

#include <memory>
#include <string>

namespace shpio_python {

class ShapeFile {
  public:
    static std::unique_ptr<ShapeFile> Open(const std::string &path, bool update);
    static std::unique_ptr<ShapeFile> Create(const std::string &path, int shapeType);
    // Read-only, from bytes or binary file-like objects (the library's
    // caller-supplied streams); `name` names them in failure reasons.
    static std::unique_ptr<ShapeFile> OpenStreams(py::object shp, py::object shx, const std::string &name);
    // Read-only on records [start, start + count) alone (the library's
    // SHPOpenRange): only their index entries are read, and the handle's
    // record k is the layer's record start + k.
    static std::unique_ptr<ShapeFile> OpenRange(const std::string &path, int64_t start, int64_t count);
    // The layer's record count: the handle's, or for a range the layer's.
    int64_t LayerRecords() const { return layerRecords_; }
    ~ShapeFile();
    ShapeFile(const ShapeFile &) = delete;
    ShapeFile &operator=(const ShapeFile &) = delete;

    // (record count, shape type, (xmin, ymin, zmin, mmin), (xmax, ymax, zmax, mmax))
    py::tuple Info();
    int64_t Count();

    // Records [start, stop) (or the listed ones) as one block of flat arrays:
    // a dict, see ReadBlock in shape_file.cpp.
    py::dict ReadRange(int64_t start, int64_t stop);
    py::dict ReadSelected(py::array_t<int64_t, py::array::c_style | py::array::forcecast> records);

    // Record numbers (ascending) whose extents meet the box, from the
    // layer's spatial index (its .rtx when that matches the layer, else
    // made on first use); with `exact`, only those whose geometry meets it.
    py::array_t<int64_t> Search(double xmin, double ymin, double xmax, double ymax, bool exact);
    // Why an .rtx beside the layer was not used ("" when it was, or none).
    std::string IndexNote();
    // Writes the index beside the layer as LAYER.rtx.
    void WriteIndex();

    // One shape from nested Python sequences (pyshp's forms) or arrays;
    // `id` -1 appends.  Returns the record number written.
    int WriteParts(int64_t id, int shapeType, py::object parts, py::object partTypes, bool closeRings, bool rewind);
    int WritePoints(int64_t id, int shapeType, py::object points);
    int WritePoint(int64_t id, int shapeType, double x, double y, double z, double m);
    int WriteNull(int64_t id);
    // Many shapes from flat arrays (the layout ReadRange gives), appended.
    int64_t WriteArrays(py::object types, py::object x, py::object y, py::object z, py::object m,
                        py::object recordVertex, py::object recordPart, py::object partVertex,
                        py::object partTypes, bool rewind);

    // Writes the headers and the index when anything was written, closes.
    void Close();
    bool Closed() const { return handle_ == nullptr; }
    const std::string &Path() const { return path_; }

  private:
    ShapeFile(SHPHandle handle, std::string path, bool update);
    SHPHandle Handle(); // the open handle, or a failure when closed
    SHPReader Reader(); // the handle's reader, made on first use
    const SHPSpatialIndex *Index(); // the index, made on first use
    void Changed(); // a write: the index no longer describes the layer
    int WriteObject(int64_t id, SHPObject *object);
    void Release(); // the reader, then the handle

    SHPHandle handle_;
    SHPReader reader_ = nullptr;
    SHPSpatialIndex *index_ = nullptr;
    std::string path_;
    bool update_;
    int64_t layerRecords_ = -1;
    std::mutex mutex_;
};

void BindShapeFile(py::module_ &m);

} // namespace shpio_python

#endif
