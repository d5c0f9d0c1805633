// The table schema of an import, inferred from the property values of all
// features: what each property holds decides its field's type and width,
// and property names become unique field names of at most 10 bytes.
#ifndef SHPIO_TOOL_SCHEMA_H
#define SHPIO_TOOL_SCHEMA_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sinks/field_names.h"
#include "sources/geojson_reader.h"

namespace shpio_tool {

// Widest values a field can hold: text fields up to 254 bytes (what
// dBase readers accept), numbers up to the 255 characters a field
// descriptor's width byte can give.
constexpr int kMaxTextWidth = 254;
constexpr int kMaxNumberWidth = 255;

// What the values of one property have held so far.
struct PropertyStats {
    std::string key;         // the property name in the input
    int64_t nFirstSeen = 0;  // order of first appearance, over all features
    bool bBool = false, bInteger = false, bNumber = false, bDate = false, bText = false, bJson = false;
    int nIntChars = 0;       // numbers: widest part before the point, sign included
    int nDecimals = 0;       // numbers: most digits after the point
    size_t nTextBytes = 0;   // widest value as text

    void Add(const PropertyValue &v);
    void Merge(const PropertyStats &other);
};

// The properties of a set of features, by name.
class SchemaSurvey {
  public:
    void Add(const std::vector<Property> &properties, int64_t &nextOrder,
             std::unordered_map<std::string, int64_t> &order);
    void Merge(const SchemaSurvey &other);
    const std::vector<PropertyStats> &Stats() const { return stats_; }

  private:
    std::vector<PropertyStats> stats_;
    std::unordered_map<std::string, size_t> byKey_;
};

// One field of the table to write.
struct FieldPlan {
    std::string key;   // the property it holds
    std::string name;  // its field name (unique, at most 10 bytes)
    char chType = 'C'; // 'C', 'N', 'L' or 'D'
    int nWidth = 1;
    int nDecimals = 0;
    std::string note;  // a choice worth telling (numbers as text, ...)
};

// The fields for these properties, in order of first appearance.
std::vector<FieldPlan> PlanFields(const SchemaSurvey &survey);


// The shortest fixed-point text that reads back as v ("0.1", "1000").
std::string ShortestFixed(double v);

// The text to store for a value in a field of this plan: exactly nWidth
// bytes for 'N' (right-aligned) and at most nWidth for 'C'.  problem
// receives what was lost, if anything ("rounded to 3 decimals", "cut to
// 254 bytes"), and is empty otherwise.  A null value gives an empty text.
std::string FieldText(const FieldPlan &field, const PropertyValue &v, std::string &problem);

} // namespace shpio_tool

#endif
