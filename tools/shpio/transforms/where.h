// --where EXPR: which records a command keeps, by their attribute values.
//
// The grammar (keywords in any letter case):
//
//   expr       := or
//   or         := and ("or" and)*
//   and        := not ("and" not)*
//   not        := "not" not | "(" expr ")" | predicate
//   predicate  := operand [ op operand
//                         | "is" ["not"] "null"
//                         | ["not"] "in" "(" literal ("," literal)* ")"
//                         | ["not"] ("like" | "ilike") text
//                         | ["not"] "between" operand "and" operand ]
//   op         := "=" | "==" | "!=" | "<>" | "<" | "<=" | ">" | ">="
//   operand    := literal | field
//   literal    := number | text | "date" text | "true" | "false"
//   field      := NAME | "NAME"        (double quotes for any other name)
//   text       := 'single quoted'      ('' stands for one quote)
//
// A predicate that is an operand alone must be a logical field.  Values
// are typed by their field: numbers (N, F), text (C and the rest), dates
// (D, compared with date '2020-01-31' or with a text written so) and
// logicals (L, compared with true and false).  A comparison with a null
// value, or a value its field's type cannot hold, is unknown, and a record
// is kept only when the whole expression is true (as in SQL).  Integers
// compare exactly, however many digits they have.  like matches % (any
// run of characters) and _ (one character), case-sensitively; ilike
// ignores the case of the letters A to Z.
#ifndef SHPIO_TOOL_WHERE_H
#define SHPIO_TOOL_WHERE_H

#include <shpio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sinks/table.h"
#include "sources/text_encoding.h"

namespace shpio_tool {

// A value as the filter sees it.
struct WhereValue {
    enum Kind : uint8_t { kNull, kNumber, kText, kDate, kBool, kAny };
    Kind kind = kNull;
    double number = 0;     // kNumber
    std::string_view text; // kNumber: as written (for exact integers); kText
    int32_t date = 0;      // kDate: YYYYMMDD
    bool boolean = false;  // kBool
};

// The values of one record, by the slots the filter's fields were bound to.
class WhereRow {
  public:
    virtual ~WhereRow() = default;
    virtual WhereValue Field(int slot) = 0;
};

// How a field name is found: its slot and its kind (kAny when the kind is
// known only value by value); nullopt for a name there is no such field.
struct WhereField {
    int slot = 0;
    WhereValue::Kind kind = WhereValue::kAny;
};
using WhereResolver = std::function<std::optional<WhereField>(const std::string &name)>;

class WhereFilter {
  public:
    // Parse and bind.  Throws ToolError for an expression that does not
    // follow the grammar (with its column), a field that cannot be found
    // (fieldsList names those there are), or a comparison of kinds that
    // can never meet.
    WhereFilter(const std::string &text, const WhereResolver &resolve, const std::string &fieldsList);
    ~WhereFilter();
    WhereFilter(const WhereFilter &) = delete;
    WhereFilter &operator=(const WhereFilter &) = delete;

    bool Keeps(WhereRow &row) const;

    struct Node;

  private:
    std::unique_ptr<Node> root_;
};

// A filter over a table's fields, by their names in UTF-8 (exactly, or
// else without regard to letter case); null when text is empty.
std::unique_ptr<WhereFilter> MakeTableFilter(const std::string &text, const std::vector<FieldInfo> &fields,
                                             const std::vector<std::string> &names);

// A table record as the filter reads it; texts decoded to UTF-8.  A record
// that cannot be read has every value null.
class TableRow : public WhereRow {
  public:
    TableRow(DBFHandle hDBF, const std::vector<FieldInfo> &fields, TextDecoder *decoder)
        : hDBF_(hDBF), fields_(fields), decoder_(decoder), texts_(fields.size()), values_(fields.size()),
          read_(fields.size()) {}
    void Seek(int iRecord);
    WhereValue Field(int slot) override;

  private:
    WhereValue Read(int slot);
    DBFHandle hDBF_;
    const std::vector<FieldInfo> &fields_;
    TextDecoder *decoder_;
    int iRecord_ = -1;
    std::vector<std::string> texts_;
    std::vector<WhereValue> values_; // views into texts_
    std::vector<char> read_;
};

// --where over a layer's table, as the commands that write use it.
class TableWhere {
  public:
    // An empty text keeps every record.  Throws ToolError as WhereFilter
    // does, and for a filter on a layer without a table (hDBF null; dbfName
    // names the file it lacks).
    TableWhere(const std::string &text, DBFHandle hDBF, const std::vector<FieldInfo> &fields,
               const std::vector<std::string> &names, TextDecoder *decoder, const std::string &dbfName);
    bool Active() const { return filter_ != nullptr; }
    bool Keeps(int iRecord) {
        if (!filter_)
            return true;
        row_.Seek(iRecord);
        return filter_->Keeps(row_);
    }

  private:
    std::unique_ptr<WhereFilter> filter_;
    TableRow row_;
};

} // namespace shpio_tool

#endif
