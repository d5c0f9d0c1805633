// Table: one .dbf open through the library.  Values are read as the
// library's texts with the GIL released, then turned into Python values
// (pyshp's conversions) or NumPy columns with it held; writes check every
// value against its field before anything is stored.
#ifndef SHPIO_PYTHON_TABLE_H
#define SHPIO_PYTHON_TABLE_H

#include "native.h"

#include <shpio.h>

#include <memory>
#include <utility>
#include <string>

namespace shpio_python {

// How a field's texts become Python values.
enum class Kind { kText, kInteger, kWideInteger, kFloat, kDate, kLogical };

struct Field {
    std::string name; // as the file holds it (bytes)
    char type;        // the type letter
    int width;
    int decimals;
    Kind kind;
};

// How a table's texts become str: the library's decoder of a code page
// (to UTF-8, as the tool decodes them), or a Python codec and its error
// mode (pyshp's encoding= and encodingErrors=).
struct Codec {
    std::string encoding; // Python's codec (for writing, and reading when no decoder)
    std::string errors;
    std::string codePage; // the library's code page name
    bool utf8 = false;    // the code page is UTF-8: valid texts need no conversion
    std::shared_ptr<DBFTextDecoder> decoder;

    static Codec Python(std::string encoding, std::string errors);
    static Codec Library(const std::string &codePage);
};

// The code page of a table, as the library decides it: what the .cpg names
// (its bytes, or None without one), else the language driver byte's, else
// UTF-8.  Returns (code page, where it came from).
std::pair<std::string, std::string> ChooseCodePage(DBFHandle h, const std::string *cpg);

class Table {
  public:
    static std::unique_ptr<Table> Open(const std::string &path, bool update);
    static std::unique_ptr<Table> Create(const std::string &path);
    static std::unique_ptr<Table> OpenStream(py::object dbf, const std::string &name);
    ~Table();
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;

    py::list Fields();
    py::tuple CodePage(py::object cpg);
    int64_t Count();
    int AddField(const std::string &name, const std::string &type, int width, int decimals);

    // Records as `recordType(values)` objects with `_oid` and `_positions`
    // (field name -> index) set, pyshp's
    // value conversions; deleted ones skipped, or given as None.
    py::list ReadRecords(int64_t start, int64_t stop, py::object fields, const Codec &codec, py::object recordType,
                         py::object positions, bool skipDeleted);
    py::list ReadSelected(py::array_t<int64_t, py::array::c_style | py::array::forcecast> records, py::object fields,
                          const Codec &codec, py::object recordType, py::object positions, bool skipDeleted);
    // Columns [start, stop) as {index: (values, nulls)}, dtypes from the schema;
    // texts as object arrays of str, or with `fixedText` NumPy "U{width}"
    // arrays filled without a Python object per value.
    py::dict ReadColumns(int64_t start, int64_t stop, py::object fields, const Codec &codec, bool fixedText);
    py::array_t<bool> Deleted(int64_t start, int64_t stop);
    void MarkDeleted(int64_t id, bool deleted);

    // One record from one value per field (None for null); `id` -1 appends.
    int64_t WriteRecord(int64_t id, py::sequence values, const Codec &codec);
    // Some fields of an existing record: {field index: value}.
    void UpdateRecord(int64_t id, py::dict values, const Codec &codec);
    // Appends len(columns[0]) records from one array (or (values, nulls)
    // pair) per field.
    int64_t AppendColumns(py::list columns, const Codec &codec);

    void Close();
    bool Closed() const { return handle_ == nullptr; }
    const std::string &Path() const { return path_; }

    struct Chunk; // a run of records' fields, as the library's column reader gives them

  private:
    Table(DBFHandle handle, std::string path, bool update);
    DBFHandle Handle();
    void LoadSchema();
    std::vector<int> Selection(py::object fields);
    void RequireUpdate();
    DBFReader Reader(); // the table's reader, made on first use
    std::unique_ptr<Chunk> ReadChunk(int first, int count, const std::vector<int> &sel);
    void ReadChunkInto(Chunk &chunk, int first, int count);
    void AppendRecords(py::list &out, const Chunk &chunk, const Codec &codec, py::handle recordType,
                       py::handle positions, bool skipDeleted);
    std::pair<int64_t, int64_t> Clamp(int64_t start, int64_t stop);
    int ChunkRecords();

    DBFHandle handle_;
    DBFReader reader_ = nullptr;
    std::string path_;
    bool update_;
    std::vector<Field> fields_;
    std::mutex mutex_;
};

void BindTable(py::module_ &m);

} // namespace shpio_python

#endif
