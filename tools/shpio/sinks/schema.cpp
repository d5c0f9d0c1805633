/*
 * Chooses a table field for each property from the values it holds, then formats values to fit
 * that field. PropertyStats gathers the kinds and sizes seen, and SchemaSurvey keeps one per key;
 * surveys can be filled apart and merged. PlanFields turns the finished survey into names, types
 * and widths, which FieldText follows. FieldText goes by the plan's type before the value's kind,
 * so a plan has to come from a survey that saw the same values.
 */
#include "sinks/schema.h"

#include <algorithm>
#include <charconv>

namespace shpio_tool {

namespace {

const char *BoolText(bool b) { return b ? "true" : "false"; }

// Characters before the point, and digits after it, of a number's text.
void NumberShape(std::string_view text, int &nInt, int &nDecimals) {
    // A minus sign counts as a character before the point: "-12.5" gives 3 and 1. The cap keeps a
    // very long text within the range of int.
    const size_t nDot = text.find('.');
    if (nDot == std::string_view::npos) {
        nInt = static_cast<int>(std::min<size_t>(text.size(), 100000));
        nDecimals = 0;
    } else {
        nInt = static_cast<int>(std::min<size_t>(nDot, 100000));
        nDecimals = static_cast<int>(std::min<size_t>(text.size() - nDot - 1, 100000));
    }
}

} // namespace

std::string ShortestFixed(double v) {
    // The largest doubles take 309 digits in fixed form and the smallest well over 300 decimals,
    // so 400 bytes hold either.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (res.ec != std::errc())
        return "0";
    return std::string(buf, static_cast<size_t>(res.ptr - buf));
}

void PropertyStats::Add(const PropertyValue &v) {
    size_t nText = 0;
    switch (v.kind) {
    case PropertyValue::kNull:
        // A null sets no flag, so it does not keep a column from being logical, date or number.
        return;
    case PropertyValue::kBool:
        bBool = true;
        // The length of "true" or "false", needed when other kinds in the column turn it into
        // text.
        nText = v.bValue ? 4 : 5;
        break;
    case PropertyValue::kInteger:
    case PropertyValue::kNumber: {
        int nInt = 0, nDec = 0;
        if (v.kind == PropertyValue::kInteger) {
            bInteger = true;
            NumberShape(v.text, nInt, nDec);
        } else {
            bNumber = true;
            // Measured in the fixed form that FieldText writes to a number field: 1.5e-3 counts as
            // 0.0015, with 1 character before the point and 4 decimals. The text width below comes
            // from v.text, which is what a text field receives.
            NumberShape(ShortestFixed(v.dfValue), nInt, nDec);
        }
        // The two maxima may come from different values: 1234 and 0.125 give 4 and 3, hence a
        // field 8 wide that fits both.
        nIntChars = std::max(nIntChars, nInt);
        nDecimals = std::max(nDecimals, nDec);
        nText = v.text.size();
        break;
    }
    case PropertyValue::kString:
        if (IsIsoDate(v.text))
            bDate = true;
        else
            bText = true;
        nText = v.text.size();
        break;
    case PropertyValue::kJson:
        bJson = true;
        nText = v.text.size();
        break;
    }
    nTextBytes = std::max(nTextBytes, nText);
}

// Or, maximum and minimum do not depend on order, so merged parts give the same figures as one
// pass over all the values.
void PropertyStats::Merge(const PropertyStats &o) {
    bBool |= o.bBool;
    bInteger |= o.bInteger;
    bNumber |= o.bNumber;
    bDate |= o.bDate;
    bText |= o.bText;
    bJson |= o.bJson;
    nIntChars = std::max(nIntChars, o.nIntChars);
    nDecimals = std::max(nDecimals, o.nDecimals);
    nTextBytes = std::max(nTextBytes, o.nTextBytes);
    nFirstSeen = std::min(nFirstSeen, o.nFirstSeen);
}

void SchemaSurvey::Add(const std::vector<Property> &properties, int64_t &nextOrder,
                       std::unordered_map<std::string, int64_t> &order) {
    for (const Property &p : properties) {
        std::string key(p.key);
        auto it = byKey_.find(key);
        if (it == byKey_.end()) {
            // order and nextOrder belong to the caller and can serve several surveys: a key that
            // is new here but already known there keeps its earlier number.
            auto o = order.find(key);
            if (o == order.end())
                o = order.emplace(key, nextOrder++).first;
            PropertyStats s;
            s.key = key;
            s.nFirstSeen = o->second;
            stats_.push_back(std::move(s));
            // The map holds an index, since a pointer into stats_ would not survive its growth.
            // key is moved last, after its other uses.
            it = byKey_.emplace(std::move(key), stats_.size() - 1).first;
        }
        stats_[it->second].Add(p.value);
    }
}

void SchemaSurvey::Merge(const SchemaSurvey &other) {
    for (const PropertyStats &s : other.stats_) {
        auto it = byKey_.find(s.key);
        if (it == byKey_.end()) {
            stats_.push_back(s);
            byKey_.emplace(s.key, stats_.size() - 1);
        } else {
            stats_[it->second].Merge(s);
        }
    }
}

std::vector<FieldPlan> PlanFields(const SchemaSurvey &survey) {
    std::vector<const PropertyStats *> order;
    for (const PropertyStats &s : survey.Stats())
        order.push_back(&s);
    // Merge appends unknown keys as it meets them, so the order of the stats need not be that of
    // first appearance.
    std::stable_sort(order.begin(), order.end(),
                     [](const PropertyStats *a, const PropertyStats *b) { return a->nFirstSeen < b->nFirstSeen; });
    std::vector<FieldPlan> plans;
    std::vector<std::string> taken;
    for (const PropertyStats *s : order) {
        FieldPlan f;
        f.key = s->key;
        f.name = UniqueFieldName(s->key, taken);
        // A logical, date or number field needs a column of that kind alone, integers and other
        // numbers counting as one; any mixture ends up as text.
        const bool bNumbers = s->bInteger || s->bNumber;
        const bool bOthers = s->bText || s->bJson;
        if (s->bBool && !bNumbers && !s->bDate && !bOthers) {
            f.chType = 'L';
            f.nWidth = 1;
        } else if (s->bDate && !bNumbers && !s->bBool && !bOthers) {
            f.chType = 'D';
            f.nWidth = 8;
        } else if (bNumbers && !s->bBool && !s->bDate && !bOthers && s->nIntChars <= kMaxNumberWidth) {
            f.chType = 'N';
            const int nInt = std::max(s->nIntChars, 1);
            int nDec = s->nDecimals;
            if (nDec > 0 && nInt + 1 + nDec > kMaxNumberWidth) {
                // The digits before the point are kept and decimals give way: were the limit 10, 4
                // characters and 8 decimals would become 4 and 5.
                nDec = std::max(0, kMaxNumberWidth - nInt - 1);
                f.note = "its numbers need more digits than a field holds; they are rounded to " +
                         std::to_string(nDec) + " decimals";
            }
            f.nDecimals = nDec;
            // The point takes a place only when decimals remain.
            f.nWidth = nInt + (nDec > 0 ? 1 + nDec : 0);
        } else {
            f.chType = 'C';
            // A column of nulls or empty strings has length 0 but still gets a field one byte
            // wide.
            f.nWidth = static_cast<int>(std::clamp<size_t>(s->nTextBytes, 1, kMaxTextWidth));
            if (bNumbers && !s->bBool && !s->bDate && !bOthers)
                f.note = "its numbers are too long for a number field; they are stored as text";
        }
        plans.push_back(std::move(f));
    }
    return plans;
}

std::string FieldText(const FieldPlan &field, const PropertyValue &v, std::string &problem) {
    problem.clear();
    if (v.kind == PropertyValue::kNull)
        return {};
    const auto width = static_cast<size_t>(field.nWidth);
    switch (field.chType) {
    case 'L':
        return v.bValue ? "T" : "F";
    case 'D':
        // Drops the separators at offsets 4 and 7: "2024-03-09" becomes "20240309". PlanFields
        // gives this type only when every string it saw passed IsIsoDate.
        return std::string(v.text.substr(0, 4)) + std::string(v.text.substr(5, 2)) + std::string(v.text.substr(8, 2));
    case 'N': {
        std::string text;
        if (v.kind == PropertyValue::kInteger) {
            text = std::string(v.text);
            // Integers share the column's decimals: 7 in a field with 2 becomes "7.00".
            if (field.nDecimals > 0)
                text += "." + std::string(static_cast<size_t>(field.nDecimals), '0');
        } else {
            text = ShortestFixed(v.dfValue);
            int nInt = 0, nDec = 0;
            NumberShape(text, nInt, nDec);
            // Happens when PlanFields had to give up decimals: 2.375 in a field with 1 becomes
            // "2.4", and the caller is told.
            if (nDec > field.nDecimals) {
                char buf[400];
                const auto res =
                    std::to_chars(buf, buf + sizeof buf, v.dfValue, std::chars_format::fixed, field.nDecimals);
                text.assign(buf, res.ec == std::errc() ? static_cast<size_t>(res.ptr - buf) : 0);
                problem = "rounded to " + std::to_string(field.nDecimals) + " decimals";
            } else if (field.nDecimals > 0) {
                // The point is added only if the text has none: with 3 decimals, 3 becomes "3.000"
                // and 2.5 becomes "2.500".
                if (nDec == 0)
                    text += '.';
                text.append(static_cast<size_t>(field.nDecimals - nDec), '0');
            }
        }
        if (text.size() > width) {
            problem = "too wide for the field";
            text.resize(width);
        }
        // Numbers are set to the right and fill the width exactly; text below is returned without
        // padding.
        return std::string(width - text.size(), ' ') + text;
    }
    default: {
        std::string_view text;
        std::string scratch;
        if (v.kind == PropertyValue::kBool)
            text = BoolText(v.bValue);
        else
            text = v.text;
        if (text.size() > width) {
            // Composed before the cut, while text still has its full length. The result may be
            // shorter than the width, as CutUtf8 does not split a character.
            problem = "text of " + std::to_string(text.size()) + " bytes cut to " + std::to_string(field.nWidth);
            text = CutUtf8(text, width);
        }
        return std::string(text);
    }
    }
}

} // namespace shpio_tool
