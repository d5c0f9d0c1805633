/*
 * Turns a --where expression into a tree of nodes once, then tests that tree against one record
 * after another. The constructor of WhereFilter parses the text with a PEGTL grammar, and Builder
 * walks the parse tree, binds field names to slots through the resolver, and rejects comparisons
 * whose kinds can't meet. Keeps then evaluates the nodes in three-valued logic, fetching values
 * from a WhereRow. TableRow is the row for DBF tables: Seek chooses the record, and Field reads
 * and caches values on demand. Text values are views, so the strings behind them must stay put
 * while a record is being tested.
 */
#include "transforms/where.h"

#include <tao/pegtl.hpp>
#include <tao/pegtl/contrib/parse_tree.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "sources/layer.h"
#include "sinks/output.h"

namespace shpio_tool {

// ---------------------------------------------------------------------------
// The grammar

namespace where_grammar {

using namespace tao::pegtl;

struct ws : star<space> {};
// Code points from 0x80 up count as letters, so a field name with accents or in another script can
// be written without double quotes.
struct ident_first : sor<ranges<'a', 'z', 'A', 'Z', '_'>, utf8::range<0x80, 0x10FFFF>> {};
struct ident_other : sor<ranges<'a', 'z', 'A', 'Z', '0', '9', '_'>, utf8::range<0x80, 0x10FFFF>> {};
// The look-ahead makes a keyword end at a word boundary: "and" followed by "roid" is not the
// keyword, so a field called android is still a plain name.
template <typename Word> struct key : seq<Word, not_at<ident_other>> {};

struct k_and : key<TAO_PEGTL_ISTRING("and")> {};
struct k_or : key<TAO_PEGTL_ISTRING("or")> {};
struct k_not : key<TAO_PEGTL_ISTRING("not")> {};
struct k_in : key<TAO_PEGTL_ISTRING("in")> {};
struct k_like : key<TAO_PEGTL_ISTRING("like")> {};
struct k_ilike : key<TAO_PEGTL_ISTRING("ilike")> {};
struct k_is : key<TAO_PEGTL_ISTRING("is")> {};
struct k_null : key<TAO_PEGTL_ISTRING("null")> {};
struct k_between : key<TAO_PEGTL_ISTRING("between")> {};
struct k_true : key<TAO_PEGTL_ISTRING("true")> {};
struct k_false : key<TAO_PEGTL_ISTRING("false")> {};
struct k_date : key<TAO_PEGTL_ISTRING("date")> {};
struct keyword
    : sor<k_and, k_or, k_not, k_in, k_like, k_ilike, k_is, k_null, k_between, k_true, k_false, k_date> {};

struct exponent : seq<one<'e', 'E'>, opt<one<'+', '-'>>, plus<digit>> {};
// Accepts 12, 12., .5 and -1.5e3. The closing look-ahead refuses 12abc as a whole, rather than
// taking 12 and leaving abc behind to confuse the next rule.
struct number
    : seq<opt<one<'+', '-'>>, sor<seq<plus<digit>, opt<one<'.'>, star<digit>>>, seq<one<'.'>, plus<digit>>>,
          opt<exponent>, not_at<ident_other>> {};
// The doubled quote has to be tried first: in 'it''s' the pair is consumed as part of the body,
// while a lone quote matches neither choice and ends it. The body keeps both quotes of a pair;
// Unquote reduces them later.
struct text_body : star<sor<two<'\''>, not_one<'\''>>> {};
struct text_close : one<'\''> {};
struct text : seq<one<'\''>, text_body, must<text_close>> {};
struct date_text : text {};
struct date_literal : seq<k_date, ws, must<date_text>> {};
struct true_literal : k_true {};
struct false_literal : k_false {};
struct null_literal : k_null {};
struct literal : sor<number, text, date_literal, true_literal, false_literal, null_literal> {};

struct quoted_body : star<sor<two<'"'>, not_one<'"'>>> {};
struct quoted_close : one<'"'> {};
// Keywords can't be bare names, otherwise the "and" of a condition could be read as a field. A
// column that is really called date has to be written "date" in double quotes.
struct bare_name : seq<not_at<keyword>, ident_first, star<ident_other>> {};
struct field : sor<seq<one<'"'>, quoted_body, must<quoted_close>>, bare_name> {};
struct operand : sor<literal, field> {};
struct must_operand : operand {};

// The two-character operators come before the single ones because sor takes the first match: with
// < in front, <= would leave its = to be read as the start of an operand.
struct cmp_op
    : sor<TAO_PEGTL_STRING("<="), TAO_PEGTL_STRING(">="), TAO_PEGTL_STRING("<>"), TAO_PEGTL_STRING("!="),
          TAO_PEGTL_STRING("=="), one<'<', '>', '='>> {};
struct negate : seq<k_not, ws> {};
struct list_item : literal {};
struct list_close : one<')'> {};
struct list : seq<one<'('>, ws, must<list_item>, ws, star<one<','>, ws, must<list_item>, ws>, must<list_close>> {};
struct must_list : list {};
struct like_pattern : text {};
struct between_and : k_and {};
struct null_word : k_null {};

// Each tail may fail quietly until its operator or keyword has matched, so that the next tail can
// be tried; from there on must turns a mismatch into an error. "x not between 1 and 2" goes
// through in_tail and like_tail first, and both give the "not" back.
struct cmp_tail : seq<cmp_op, ws, must<must_operand>> {};
struct null_tail : seq<k_is, ws, opt<negate>, must<null_word>> {};
struct in_tail : seq<opt<negate>, k_in, ws, must<must_list>> {};
struct like_tail : seq<opt<negate>, sor<k_like, k_ilike>, ws, must<like_pattern>> {};
struct between_tail
    : seq<opt<negate>, k_between, ws, must<must_operand>, ws, must<between_and>, ws, must<must_operand>> {};
struct predicate : seq<operand, ws, opt<sor<cmp_tail, null_tail, in_tail, like_tail, between_tail>>> {};

struct or_expr;
struct group_close : one<')'> {};
struct not_expr;
// There is no must after the "not": when no condition follows, this rule fails, predicate fails as
// well because not is a keyword, and the surrounding rule reports the missing condition.
struct not_prefixed : seq<k_not, ws, not_expr> {};
// Parentheses group conditions, not operands, so (a) = 1 is taken as the condition (a) and then
// stops at the equals sign.
struct not_expr : sor<not_prefixed, seq<one<'('>, ws, or_expr, ws, must<group_close>>, predicate> {};
struct must_not_expr : not_expr {};
struct and_expr : seq<not_expr, ws, star<k_and, ws, must<must_not_expr>, ws>> {};
struct must_and_expr : and_expr {};
struct or_expr : seq<and_expr, ws, star<k_or, ws, must<must_and_expr>, ws>> {};
struct end : eof {};
struct expression : seq<ws, or_expr, ws, must<end>> {};
struct must_expression : expression {};

// A rule with a message here raises an error wherever it fails, even outside must. That is why
// must_operand, must_list and similar rules exist beside the plain ones: a message on operand
// itself would end the parse where another alternative should be tried. The two closing
// parentheses have separate rules so that each gets its own message.
template <typename Rule> inline constexpr const char *kMessage = nullptr;
template <> inline constexpr const char *kMessage<text_close> = "a text without its closing quote";
template <> inline constexpr const char *kMessage<quoted_close> = "a field name without its closing double quote";
template <> inline constexpr const char *kMessage<date_text> = "expected a date in single quotes after date";
template <> inline constexpr const char *kMessage<must_operand> = "expected a value or a field name";
template <> inline constexpr const char *kMessage<list_item> = "expected a value in the list";
template <> inline constexpr const char *kMessage<list_close> = "expected , or ) in the list";
template <> inline constexpr const char *kMessage<must_list> = "expected a list in parentheses after in";
template <> inline constexpr const char *kMessage<like_pattern> = "expected a pattern in single quotes";
template <> inline constexpr const char *kMessage<between_and> = "expected and in between ... and ...";
template <> inline constexpr const char *kMessage<null_word> = "expected null after is (or is not)";
template <> inline constexpr const char *kMessage<group_close> = "expected a closing parenthesis";
template <> inline constexpr const char *kMessage<must_not_expr> = "expected a condition after and";
template <> inline constexpr const char *kMessage<must_and_expr> = "expected a condition after or";
template <> inline constexpr const char *kMessage<end> =
    "expected and, or, or the end (a comparison needs an operator such as = or <)";
template <> inline constexpr const char *kMessage<must_expression> = "expected a condition";

struct errors {
    template <typename Rule> static constexpr const char *message = kMessage<Rule>;
};
template <typename Rule> using control = must_if<errors>::control<Rule>;

// Rules not listed here leave no node, and their children move up to the nearest listed parent.
// Builder depends on the resulting positions: a predicate has its operand first and then perhaps a
// tail, and a tail starts with negate when "not" was written. k_ilike is listed and k_like is not,
// so the absence of the former means like.
template <typename Rule>
using selector = parse_tree::selector<
    Rule,
    parse_tree::store_content::on<number, text_body, date_literal, true_literal, false_literal, null_literal,
                                  quoted_body, bare_name, cmp_op, negate, k_ilike, must_list, cmp_tail, null_tail,
                                  in_tail, like_tail, between_tail, predicate, not_prefixed, and_expr, or_expr>>;

} // namespace where_grammar

// ---------------------------------------------------------------------------
// The expression

namespace {

enum class Truth { kFalse, kTrue, kUnknown };

// Unknown stays unknown when negated, so putting not in front of a comparison with a null value
// doesn't make it true.
Truth Not(Truth t) { return t == Truth::kTrue ? Truth::kFalse : t == Truth::kFalse ? Truth::kTrue : t; }
Truth Of(bool b) { return b ? Truth::kTrue : Truth::kFalse; }

const char *KindWord(WhereValue::Kind k) {
    switch (k) {
    case WhereValue::kNumber:
        return "numbers";
    case WhereValue::kText:
        return "text";
    case WhereValue::kDate:
        return "dates";
    case WhereValue::kBool:
        return "true or false";
    default:
        return "values";
    }
}

// An optional sign and digits only.
bool IsIntegerText(std::string_view s) {
    size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
    // An empty text or a lone sign is no integer. CompareIntegers reads the first character
    // without checking, so it relies on this test having passed.
    if (i == s.size())
        return false;
    for (; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// Compare two integers written in decimal, exactly: -1, 0 or 1.
int CompareIntegers(std::string_view a, std::string_view b) {
    // Reduces a number to its sign and its digits without leading zeros. One digit is kept, so 000
    // becomes 0, and -0 loses its sign so that it equals 0.
    auto split = [](std::string_view s, bool &bNegative) {
        bNegative = s[0] == '-';
        if (s[0] == '-' || s[0] == '+')
            s.remove_prefix(1);
        while (s.size() > 1 && s[0] == '0')
            s.remove_prefix(1);
        if (s == "0")
            bNegative = false;
        return s;
    };
    bool bNa = false, bNb = false;
    const std::string_view da = split(a, bNa), db = split(b, bNb);
    if (bNa != bNb)
        return bNa ? -1 : 1;
    // Without leading zeros the longer number is the larger, and at equal length the order of the
    // characters is the numeric order. For -12 and -7 the lengths 2 and 1 give c = 1, which the
    // negative sign turns into -1.
    int c = da.size() != db.size() ? (da.size() < db.size() ? -1 : 1) : da.compare(db) < 0 ? -1 : da == db ? 0 : 1;
    return bNa ? -c : c;
}

// A date written YYYY-MM-DD (or YYYYMMDD) as YYYYMMDD; nullopt when it
// names no day of the calendar.
std::optional<int32_t> DateOf(std::string_view s) {
    std::string digits;
    // Both spellings are brought to eight characters before the calendar check: 2020-01-31 becomes
    // 20200131. As plain integers such values sort in calendar order, which is what Compare uses.
    if (s.size() == 10 && s[4] == '-' && s[7] == '-')
        digits = std::string(s.substr(0, 4)) + std::string(s.substr(5, 2)) + std::string(s.substr(8, 2));
    else if (s.size() == 8)
        digits = std::string(s);
    else
        return std::nullopt;
    if (ParseDateText(digits) != DateText::kDate)
        return std::nullopt;
    return static_cast<int32_t>(std::strtol(digits.c_str(), nullptr, 10));
}

// A value of kind kAny (known only value by value) as the kind it is
// compared with: a text that spells a date meets a date.
WhereValue AsKind(const WhereValue &v, WhereValue::Kind want) {
    // Null passes through unchanged, and a value that can't be converted also comes back as null,
    // so callers need one test for both.
    if (v.kind == want || v.kind == WhereValue::kNull)
        return v;
    if (want == WhereValue::kDate && v.kind == WhereValue::kText) {
        if (const auto d = DateOf(v.text)) {
            WhereValue out;
            out.kind = WhereValue::kDate;
            out.date = *d;
            return out;
        }
    }
    return WhereValue(); // cannot meet: unknown
}

// -1, 0 or 1 for two values of the same kind (not null).
int Compare(const WhereValue &a, const WhereValue &b) {
    switch (a.kind) {
    case WhereValue::kNumber:
        // Integers are compared by their digits because a double can't tell 9007199254740993 from
        // 9007199254740992. If either side has a point or an exponent, as in 12 against 12.0, the
        // parsed doubles decide.
        if (IsIntegerText(a.text) && IsIntegerText(b.text))
            return CompareIntegers(a.text, b.text);
        return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
    case WhereValue::kText: {
        // Byte order, with no locale involved; for UTF-8 this is the order of the code points.
        const int c = a.text.compare(b.text);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case WhereValue::kDate:
        return a.date < b.date ? -1 : a.date > b.date ? 1 : 0;
    case WhereValue::kBool:
        return a.boolean == b.boolean ? 0 : a.boolean ? 1 : -1;
    default:
        return 0;
    }
}

// One character of UTF-8 at s[i]: its length (1 for a byte that starts none).
size_t CharLength(std::string_view s, size_t i) {
    const size_t n = Utf8SequenceLength(s, i);
    // Never returns 0, so the loop in Like moves forward even over bytes that are not valid UTF-8.
    return n > 0 ? n : 1;
}

// Folds A to Z alone, independent of the locale. The bytes of multi-byte UTF-8 characters lie
// outside that range and pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameChar(std::string_view a, size_t i, size_t na, std::string_view b, size_t j, size_t nb, bool bFold) {
    if (na != nb)
        return false;
    for (size_t k = 0; k < na; k++)
        if ((bFold ? Lower(a[i + k]) : a[i + k]) != (bFold ? Lower(b[j + k]) : b[j + k]))
            return false;
    return true;
}

// SQL's like: % any run of characters, _ one character.  Iterative, with
// the last % to go back to, so that no pattern costs more than the text's
// length times the pattern's.
bool Like(std::string_view s, std::string_view p, bool bFold) {
    size_t i = 0, j = 0;
    size_t starP = std::string_view::npos, starS = 0;
    while (i < s.size()) {
        // Remembers where the pattern goes on after the % and lets the % match nothing at first. A
        // later % replaces the earlier one as the place to return to.
        if (j < p.size() && p[j] == '%') {
            starP = ++j;
            starS = i;
            continue;
        }
        const size_t ns = CharLength(s, i);
        if (j < p.size()) {
            const size_t np = CharLength(p, j);
            if (p[j] == '_' || SameChar(s, i, ns, p, j, np, bFold)) {
                i += ns;
                j += np;
                continue;
            }
        }
        if (starP == std::string_view::npos)
            return false;
        // On a mismatch the last % swallows one more whole character and matching resumes behind
        // it. For banana and %na, the first "na" is found at offset 2 with text left over, so the
        // search goes on from offset 3 and succeeds at offset 4, where pattern and text end
        // together.
        starS += CharLength(s, starS);
        i = starS;
        j = starP;
    }
    // The text is used up; whatever is left of the pattern can match the empty rest if it consists
    // of % signs. An empty text therefore matches % but not _.
    while (j < p.size() && p[j] == '%')
        j++;
    return j == p.size();
}

} // namespace

// An operand: a literal, or a field by its slot.
struct Operand {
    bool bField = false;
    int slot = 0;
    std::string name;        // the field's, for messages
    WhereValue::Kind kind = WhereValue::kNull; // kAny for fields typed value by value
    WhereValue literal;
    std::string owned;       // the literal's text

    // The copy still holds a text view, into owned for a literal or into the row's storage for a
    // field. It has to be used before the row moves on to another record.
    WhereValue Get(WhereRow &row) const { return bField ? row.Field(slot) : literal; }
    std::string Describe() const {
        if (bField)
            return "field " + name;
        // The text literal was stored without its quotes, so they are put back for the message;
        // the other literals are kept in a form that can be shown as it is.
        if (literal.kind == WhereValue::kText)
            return "'" + owned + "'";
        return owned;
    }
};

// One condition of the expression. The type decides which of the other members are in use: or, and
// and not work on children, the rest on operands, with the tested value in operands[0].
struct WhereFilter::Node {
    // Has no default value; Builder sets it before it returns a node.
    enum Type { kOr, kAnd, kNot, kCompare, kIsNull, kIn, kLike, kBetween, kBool } type;
    std::vector<std::unique_ptr<Node>> children;
    std::vector<Operand> operands; // kCompare: 2; kIsNull, kLike, kBool: 1; kIn: 1 + the list; kBetween: 3
    std::string op;                // kCompare
    bool bNegated = false;         // is not null, not in, not like, not between
    bool bFold = false;            // ilike

    Truth Test(WhereRow &row) const {
        switch (type) {
        // The first true child settles the result and the rest are not tested. An unknown is
        // remembered but doesn't stop the loop, since a later child may still be true.
        case kOr: {
            Truth t = Truth::kFalse;
            for (const auto &c : children) {
                const Truth r = c->Test(row);
                if (r == Truth::kTrue)
                    return r;
                if (r == Truth::kUnknown)
                    t = r;
            }
            return t;
        }
        // The mirror image of or: a false child settles it at once, even after an unknown one.
        case kAnd: {
            Truth t = Truth::kTrue;
            for (const auto &c : children) {
                const Truth r = c->Test(row);
                if (r == Truth::kFalse)
                    return r;
                if (r == Truth::kUnknown)
                    t = r;
            }
            return t;
        }
        case kNot:
            return Not(children[0]->Test(row));
        case kIsNull:
            // The one test that never gives unknown. A stored value that its field's type can't
            // hold is delivered as null by TableRow, so is null holds for it too.
            return Of((operands[0].Get(row).kind == WhereValue::kNull) != bNegated);
        case kBool: {
            // A field typed value by value may deliver something other than a logical here; AsKind
            // makes that null, and the condition is unknown.
            const WhereValue v = AsKind(operands[0].Get(row), WhereValue::kBool);
            return v.kind == WhereValue::kNull ? Truth::kUnknown : Of(v.boolean);
        }
        case kCompare: {
            WhereValue a, b;
            if (!Pair(row, operands[0], operands[1], a, b))
                return Truth::kUnknown;
            const int c = Compare(a, b);
            if (op == "=" || op == "==")
                return Of(c == 0);
            if (op == "!=" || op == "<>")
                return Of(c != 0);
            if (op == "<")
                return Of(c < 0);
            if (op == "<=")
                return Of(c <= 0);
            if (op == ">")
                return Of(c > 0);
            // What remains is >=, as the grammar lets no other operator through.
            return Of(c >= 0);
        }
        case kIn: {
            // A match decides at once, even after an item that couldn't be compared. Without a
            // match, one such item leaves the result unknown: for a null value both in (1, 2) and
            // not in (1, 2) are unknown, and the record is dropped.
            Truth t = Truth::kFalse;
            for (size_t k = 1; k < operands.size(); k++) {
                WhereValue a, b;
                if (!Pair(row, operands[0], operands[k], a, b))
                    t = Truth::kUnknown;
                else if (Compare(a, b) == 0)
                    return Of(!bNegated);
            }
            return bNegated ? Not(t) : t;
        }
        case kLike: {
            const WhereValue v = AsKind(operands[0].Get(row), WhereValue::kText);
            if (v.kind == WhereValue::kNull)
                return Truth::kUnknown;
            // The grammar allows nothing but a quoted text as the pattern, so it is taken from the
            // literal without going through the row.
            return Of(Like(v.text, operands[1].literal.text, bFold) != bNegated);
        }
        case kBetween: {
            // The tested value is fetched once per bound because Pair may convert it to suit each
            // bound separately. Both ends belong to the range.
            WhereValue v, lo, v2, hi;
            if (!Pair(row, operands[0], operands[1], v, lo) || !Pair(row, operands[0], operands[2], v2, hi))
                return Truth::kUnknown;
            return Of((Compare(v, lo) >= 0 && Compare(v2, hi) <= 0) != bNegated);
        }
        }
        return Truth::kUnknown;
    }

    // Both values of a comparison in one kind; false when either is null
    // or they cannot meet.
    static bool Pair(WhereRow &row, const Operand &x, const Operand &y, WhereValue &a, WhereValue &b) {
        a = x.Get(row);
        b = y.Get(row);
        if (a.kind == WhereValue::kNull || b.kind == WhereValue::kNull)
            return false;
        if (a.kind != b.kind) {
            // A literal's kind decides; a text meets a date when it spells one.
            const WhereValue::Kind want = y.bField ? a.kind : b.kind;
            a = AsKind(a, want);
            b = AsKind(b, want);
            if (a.kind == WhereValue::kNull || b.kind == WhereValue::kNull || a.kind != b.kind)
                return false;
        }
        return true;
    }
};

namespace {

using ParseNode = tao::pegtl::parse_tree::node;

// Turns the parse tree into nodes and does all checks that need no record, so that a wrong field
// name or a hopeless comparison is reported before the first record is tested.
class Builder {
  public:
    Builder(const WhereResolver &resolve, const std::string &fieldsList, const std::string &text)
        : resolve_(resolve), fieldsList_(fieldsList), text_(text) {}

    std::unique_ptr<WhereFilter::Node> Build(const ParseNode &n) {
        namespace g = where_grammar;
        auto node = std::make_unique<WhereFilter::Node>();
        if (n.is_type<g::or_expr>() || n.is_type<g::and_expr>()) {
            // The grammar wraps even a single condition in an or_expr and an and_expr. Skipping
            // levels with one child makes a = 1 a single compare node instead of three nested
            // ones.
            if (n.children.size() == 1)
                return Build(*n.children[0]);
            node->type = n.is_type<g::or_expr>() ? WhereFilter::Node::kOr : WhereFilter::Node::kAnd;
            for (const auto &c : n.children)
                node->children.push_back(Build(*c));
            return node;
        }
        if (n.is_type<g::not_prefixed>()) {
            node->type = WhereFilter::Node::kNot;
            node->children.push_back(Build(*n.children.at(0)));
            return node;
        }
        return Predicate(n);
    }

  private:
    // Errors found here carry the whole expression but no column, unlike the syntax errors from
    // the constructor of WhereFilter.
    [[noreturn]] void Fail(const std::string &what) const { throw ToolError("--where " + text_ + ": " + what); }

    Operand MakeOperand(const ParseNode &n) {
        namespace g = where_grammar;
        Operand o;
        o.owned = n.string();
        if (n.is_type<g::bare_name>() || n.is_type<g::quoted_body>()) {
            std::string name = o.owned;
            // Inside double quotes a doubled quote stands for one, so the name has to be reduced
            // before it is looked up.
            if (n.is_type<g::quoted_body>())
                name = Unquote(name, '"');
            const auto f = resolve_(name);
            if (!f)
                Fail("no field \"" + name + "\" (" + fieldsList_ + ")");
            o.bField = true;
            o.slot = f->slot;
            o.kind = f->kind;
            o.name = name;
            return o;
        }
        WhereValue &v = o.literal;
        if (n.is_type<g::number>()) {
            v.kind = WhereValue::kNumber;
            o.owned = n.string();
            // strtod returns infinity for a number such as 1e999, which is refused here. The
            // written form stays in owned, where Compare later finds the exact digits.
            v.number = std::strtod(o.owned.c_str(), nullptr);
            if (!std::isfinite(v.number))
                Fail("the number " + o.owned + " is beyond what a double holds");
        } else if (n.is_type<g::text_body>()) {
            v.kind = WhereValue::kText;
            o.owned = Unquote(n.string(), '\'');
        } else if (n.is_type<g::date_literal>()) {
            // The literal's one child is the body between the quotes; the word date itself leaves
            // no node.
            const std::string t = Unquote(n.children.at(0)->string(), '\'');
            const auto d = DateOf(t);
            if (!d)
                Fail("date '" + t + "' is no day of the calendar written YYYY-MM-DD");
            v.kind = WhereValue::kDate;
            v.date = *d;
            o.owned = "date '" + t + "'";
        } else if (n.is_type<g::true_literal>() || n.is_type<g::false_literal>()) {
            v.kind = WhereValue::kBool;
            v.boolean = n.is_type<g::true_literal>();
        } else { // null
            v.kind = WhereValue::kNull;
        }
        // The kind is held twice for a literal, here and in the value, and both must agree:
        // CheckKinds reads the one and Pair the other.
        o.kind = v.kind;
        return o;
    }

    // The text views of literals point into owned, which stays put once
    // the operand is in its node.
    static void Settle(Operand &o) {
        // Must run after the last push_back and after CheckKinds. A short string keeps its
        // characters inside the string object, so when the operands vector grows and moves its
        // elements, a view set earlier would point at freed memory. CheckKinds may also have
        // turned the text into a date, which needs no view.
        if (!o.bField && (o.literal.kind == WhereValue::kText || o.literal.kind == WhereValue::kNumber))
            o.literal.text = o.owned;
    }

    static std::string Unquote(const std::string &s, char q) {
        std::string out;
        for (size_t i = 0; i < s.size(); i++) {
            out += s[i];
            // Skips the second quote of a pair: it''s becomes it's, and two pairs in a row become
            // two quotes.
            if (s[i] == q && i + 1 < s.size() && s[i + 1] == q)
                i++;
        }
        return out;
    }

    // Whether two operands can ever meet; a text literal beside a date
    // field must spell a date, and is taken as one.
    void CheckKinds(Operand &a, Operand &b) {
        // Refuses the null literal wherever it would be compared, including as an item of an in
        // list.
        for (Operand *o : {&a, &b})
            if (!o->bField && o->literal.kind == WhereValue::kNull)
                Fail("a comparison with null is never true; write is null or is not null");
        // Kinds known only value by value can't be judged yet; Pair settles them for each record.
        if (a.kind == WhereValue::kAny || b.kind == WhereValue::kAny || a.kind == b.kind)
            return;
        // Tries both orders, so the text may stand on either side of the date. Replacing the
        // literal here means the text is parsed once and not again for each record.
        for (auto [f, l] : {std::pair<Operand *, Operand *>{&a, &b}, {&b, &a}}) {
            if (f->kind == WhereValue::kDate && !l->bField && l->kind == WhereValue::kText) {
                const auto d = DateOf(l->owned);
                if (!d)
                    Fail(f->Describe() + " holds dates; '" + l->owned + "' is no date written YYYY-MM-DD");
                l->literal = WhereValue();
                l->literal.kind = WhereValue::kDate;
                l->literal.date = *d;
                l->kind = WhereValue::kDate;
                return;
            }
        }
        // The message is worded around the field, on whichever side it stands, and the hint shows
        // how a literal of that field's kind is written.
        const Operand &f = a.bField ? a : b;
        const Operand &o = a.bField ? b : a;
        const char *hint = f.kind == WhereValue::kText     ? " (text goes in single quotes: '12')"
                           : f.kind == WhereValue::kDate   ? " (date '2020-01-31')"
                           : f.kind == WhereValue::kNumber ? " (numbers go without quotes)"
                                                           : "";
        Fail(f.Describe() + " holds " + KindWord(f.kind) + ", and " + o.Describe() + " is none of them" + hint);
    }

    std::unique_ptr<WhereFilter::Node> Predicate(const ParseNode &n) {
        namespace g = where_grammar;
        auto node = std::make_unique<WhereFilter::Node>();
        node->operands.push_back(MakeOperand(*n.children.at(0)));
        // An operand without a tail has to be a truth value by itself: a logical field, true or
        // false, or a field whose kind shows only with the value.
        if (n.children.size() == 1) {
            Operand &o = node->operands[0];
            if (!(o.kind == WhereValue::kBool || (o.bField && o.kind == WhereValue::kAny)))
                Fail(o.Describe() + " is no condition (compare it with something, as in " + o.Describe() +
                     " = ...)");
            node->type = WhereFilter::Node::kBool;
            // This path returns before the common loop at the end, so it settles its operand
            // itself.
            Settle(o);
            return node;
        }
        const ParseNode &tail = *n.children[1];
        // k is the position of the tail's first child after an optional negate. With "not in (1,
        // 2)" the list is child 1, with "in (1, 2)" it is child 0.
        size_t k = 0;
        if (!tail.children.empty() && tail.children[0]->is_type<g::negate>()) {
            node->bNegated = true;
            k = 1;
        }
        if (tail.is_type<g::cmp_tail>()) {
            node->type = WhereFilter::Node::kCompare;
            node->op = tail.children.at(0)->string();
            node->operands.push_back(MakeOperand(*tail.children.at(1)));
            CheckKinds(node->operands[0], node->operands[1]);
        } else if (tail.is_type<g::null_tail>()) {
            node->type = WhereFilter::Node::kIsNull;
        } else if (tail.is_type<g::in_tail>()) {
            node->type = WhereFilter::Node::kIn;
            for (const auto &item : tail.children.at(k)->children) {
                node->operands.push_back(MakeOperand(*item));
                // operands[0] is looked up afresh for each item because the push_back before it
                // may have moved the elements.
                CheckKinds(node->operands[0], node->operands.back());
            }
        } else if (tail.is_type<g::like_tail>()) {
            node->type = WhereFilter::Node::kLike;
            if (tail.children.at(k)->is_type<g::k_ilike>()) {
                node->bFold = true;
                k++;
            }
            node->operands.push_back(MakeOperand(*tail.children.at(k)));
            // This reference may be taken because the pattern has already been added; an earlier
            // one could have been left dangling.
            const Operand &subject = node->operands[0];
            if (subject.kind != WhereValue::kText && subject.kind != WhereValue::kAny)
                Fail(subject.Describe() + " holds " + KindWord(subject.kind) + "; like matches text");
        } else { // between
            node->type = WhereFilter::Node::kBetween;
            node->operands.push_back(MakeOperand(*tail.children.at(k)));
            node->operands.push_back(MakeOperand(*tail.children.at(k + 1)));
            CheckKinds(node->operands[0], node->operands[1]);
            CheckKinds(node->operands[0], node->operands[2]);
        }
        // The vector no longer grows from here on, so the views into the operands' own strings
        // stay valid for as long as the node lives.
        for (Operand &o : node->operands)
            Settle(o);
        return node;
    }

    // References to the constructor's arguments; a Builder has to be gone before they are.
    const WhereResolver &resolve_;
    const std::string &fieldsList_;
    const std::string &text_;
};

} // namespace

WhereFilter::WhereFilter(const std::string &text, const WhereResolver &resolve, const std::string &fieldsList) {
    namespace g = where_grammar;
    // The tree is used after the input object is gone. That works because its nodes point into
    // text itself, which has to stay unchanged until Build has finished.
    std::unique_ptr<ParseNode> tree;
    try {
        tao::pegtl::memory_input in(text, "--where");
        tree = tao::pegtl::parse_tree::parse<g::must_expression, g::selector, tao::pegtl::nothing, g::control>(in);
    } catch (const tao::pegtl::parse_error &e) {
        const auto &positions = e.positions();
        const size_t column = positions.empty() ? 1 : positions.front().column;
        throw ToolError("--where " + text + ": column " + std::to_string(column) + ": " + std::string(e.message()));
    }
    if (!tree || tree->children.empty())
        throw ToolError("--where " + text + ": expected a condition");
    Builder builder(resolve, fieldsList, text);
    root_ = builder.Build(*tree->children[0]);
}

// Defined here because deleting the root needs the complete Node, which the header merely
// declares.
WhereFilter::~WhereFilter() = default;

// Unknown counts as not kept. A record whose x is null is therefore dropped by x = 1 and by not x
// = 1 alike.
bool WhereFilter::Keeps(WhereRow &row) const { return root_->Test(row) == Truth::kTrue; }

// ---------------------------------------------------------------------------
// Tables

namespace {

// Used both when names are bound and when values are read, so the kind checked by CheckKinds is
// the kind that TableRow delivers.
WhereValue::Kind KindOfField(const FieldInfo &f) {
    switch (f.eType) {
    case DBFT_INTEGER:
    case DBFT_DOUBLE:
        return WhereValue::kNumber;
    case DBFT_DATE:
        return WhereValue::kDate;
    case DBFT_LOGICAL:
        return WhereValue::kBool;
    default:
        return WhereValue::kText;
    }
}

bool SameIgnoringCase(const std::string &a, const std::string &b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

} // namespace

std::unique_ptr<WhereFilter> MakeTableFilter(const std::string &text, const std::vector<FieldInfo> &fields,
                                             const std::vector<std::string> &names) {
    // No expression means no filter, and TableWhere takes the null pointer as "keep the record".
    if (text.empty())
        return nullptr;
    std::string list;
    for (const std::string &n : names)
        list += (list.empty() ? "" : ", ") + n;
    list = list.empty() ? "the table has no fields" : "the fields: " + list;
    // Captures by reference, which holds because WhereFilter calls the resolver during
    // construction and doesn't keep it.
    const WhereResolver resolve = [&](const std::string &name) -> std::optional<WhereField> {
        // The exact spelling wins, so two columns that differ only in letter case can both be
        // reached. Otherwise the first name that matches without regard to case is taken.
        auto found = std::find(names.begin(), names.end(), name);
        if (found == names.end())
            found = std::find_if(names.begin(), names.end(), [&](const std::string &n) { return SameIgnoringCase(n, name); });
        if (found == names.end())
            return std::nullopt;
        // The position in names is also the index into fields and the slot, so both lists must be
        // in the table's field order.
        const auto i = static_cast<size_t>(found - names.begin());
        return WhereField{static_cast<int>(i), KindOfField(fields[i])};
    };
    return std::make_unique<WhereFilter>(text, resolve, list);
}

TableWhere::TableWhere(const std::string &text, DBFHandle hDBF, const std::vector<FieldInfo> &fields,
                       const std::vector<std::string> &names, TextDecoder *decoder, const std::string &dbfName)
    : row_(hDBF, fields, decoder) {
    // Without this check a missing table would show up as a complaint about an unknown field, or
    // later as a read from a null handle.
    if (!text.empty() && hDBF == nullptr)
        throw ToolError("--where: " + dbfName + " not found; the layer has no values to filter by");
    filter_ = MakeTableFilter(text, fields, names);
}

void TableRow::Seek(int iRecord) {
    iRecord_ = iRecord;
    // Forgets the cached values without reading anything. Views handed out for the previous record
    // become stale as soon as their field is read again.
    std::fill(read_.begin(), read_.end(), 0);
}

WhereValue TableRow::Field(int slot) {
    const auto i = static_cast<size_t>(slot);
    // A field that appears several times in the expression is read once per record, and one that
    // and or or never gets to is not read at all. The slot is not checked against the number of
    // fields.
    if (!read_[i]) {
        values_[i] = Read(slot);
        read_[i] = 1;
    }
    return values_[i];
}

WhereValue TableRow::Read(int slot) {
    const auto i = static_cast<size_t>(slot);
    WhereValue v;
    const char *psz = DBFReadStringAttribute(hDBF_, iRecord_, slot);
    if (psz == nullptr)
        return v; // the record cannot be read
    // Each field has its own string, so reading a second field doesn't disturb the view held for
    // the first, as in a comparison of two text fields.
    std::string &t = texts_[i];
    t = psz; // the next read replaces the library's buffer
    if (DBFIsAttributeNULL(hDBF_, iRecord_, slot))
        return v;
    switch (KindOfField(fields_[i])) {
    case WhereValue::kNumber:
        if (ParseNumberText(t, v.number) == NumberText::kNumber) {
            // The padding is cut off because IsIntegerText accepts no spaces: "   12" has a = 3
            // and b = 4 and gives the view "12". Text that doesn't parse as a number leaves the
            // value null.
            const size_t a = t.find_first_not_of(' ');
            const size_t b = t.find_last_not_of(' ');
            v.kind = WhereValue::kNumber;
            v.text = std::string_view(t).substr(a, b - a + 1);
        }
        return v;
    case WhereValue::kDate:
        if (ParseDateText(t) == DateText::kDate) {
            v.kind = WhereValue::kDate;
            // The eight digits become one integer in the form DateOf gives for literals, so the
            // two can be compared directly.
            v.date = static_cast<int32_t>(std::strtol(t.c_str() + t.find_first_not_of(' '), nullptr, 10));
        }
        return v;
    case WhereValue::kBool: {
        const char c = t.empty() ? ' ' : t[0];
        // The first character decides: T, t, Y and y are true, F, f, N and n are false, and
        // others, such as ? or a blank, leave the value null.
        if (c == 'T' || c == 't' || c == 'Y' || c == 'y' || c == 'F' || c == 'f' || c == 'N' || c == 'n') {
            v.kind = WhereValue::kBool;
            v.boolean = c == 'T' || c == 't' || c == 'Y' || c == 'y';
        }
        return v;
    }
    default:
        // Text as geojson writes it, in UTF-8.
        if (decoder_ != nullptr)
            t = std::string(decoder_->Decode(t));
        v.kind = WhereValue::kText;
        // The view is taken last, since decoding gives the string new contents and may move its
        // storage.
        v.text = t;
        return v;
    }
}

} // namespace shpio_tool
