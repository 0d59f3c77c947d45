// Lexical translator of the dialect (what it rewrites: xlate.h).
//
// A statement goes through three passes over flat lists, never a tree:
//   1. lex: the text becomes tokens (words upper-cased, quoted names,
//      strings, numbers, bind marks, punctuation, the (+) outer mark);
//      comments, hints among them, are dropped here.
//   2. pass::run and pass::body: one walk over the tokens that recognises
//      the statement by its head (statements handled whole, such as Lock,
//      Commit or sequences, end in run) and writes the output tokens:
//      names quoted, bind marks rewritten, clauses dropped or replaced.
//      Each output token keeps its parenthesis depth and, for a column,
//      its qualifier, which the next pass needs; a frame per parenthesis
//      level says whether a FROM list or a SET list is being read.
//   3. pass::write: when a (+) mark was seen, outer_join rewrites the
//      top-level FROM and WHERE (depth 0) into LEFT JOIN ... ON; then the
//      tokens are joined with single blanks.
// Anything not recognised throws `refuse` with a reason; xl_translate
// turns it into the error result with nothing written.
#include "servers/oracle/xlate.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// A number column with fraction digits, or with more digits than a real
// gives back, keeps its values as exact decimal text, compared and sorted
// as numbers by the collation KVLNUM: NUMBER ( p , s ) becomes
// NUMBER TEXT ( p , s ) COLLATE KVLNUM (the type still reads as a number).
void exactnum(std::string &sql)
{
    // The search text has the single blanks that pass::write puts between tokens, so this has to
    // run on finished output and not on source text.
    const std::string head = "NUMBER ( ";
    for (size_t at = sql.find(head); at != std::string::npos; at = sql.find(head, at + 1)) {
        int p = 0, sc = 0, used = 0;
        // The %n is stored only if the closing parenthesis matched as well, and it does not count
        // in the return value, so both checks are needed. "NUMBER ( 10 )" yields one number
        // instead of two and is left alone.
        if (std::sscanf(sql.c_str() + at + head.size(), "%d , %d )%n", &p, &sc, &used) != 2 || used == 0)
            continue;
        // A double gives back 15 decimal digits, so whole numbers up to that length stay numeric:
        // (15,0) is kept, while (20,0) and (12,2) are rewritten.
        if (sc <= 0 && p <= 15)
            continue;
        size_t end = at + head.size() + size_t(used);
        // The new text starts with "NUMBER TEXT (", which no longer matches the search text, so
        // the loop cannot find the same column again when it goes on from at + 1.
        sql.replace(at, end - at,
                    "NUMBER TEXT ( " + std::to_string(p) + " , " + std::to_string(sc) + " ) COLLATE KVLNUM");
    }
}


// Keeping words and quoted names as separate kinds matters later: only a word can be a keyword, a
// function or a statement head, so a column quoted as "DATE" stays a name.
enum class tk { word, qid, str, num, bind, punct, outer };

// A bind holds just its digits, without the colon, and a number keeps its source spelling. In
// quoted names and strings a doubled quote is already reduced to one, so the text must go through
// quote or literal before it is written again.
struct token {
    tk kind;
    std::string text; // words upper-cased; strings without quotes
};

// Thrown from any depth of the lexer or the pass and caught in xl_translate, where the reason
// becomes out.error. Code that meets something it does not know should throw this instead of
// passing the text on.
struct refuse {
    std::string why;
};

// Only a letter can start a word, so _X or $X ends as an unexpected character. Callers pass the
// value as unsigned char, because the ctype functions are undefined for other negative values.
bool idstart(int c) { return std::isalpha(c) != 0; }
bool idchar(int c) { return std::isalnum(c) != 0 || c == '_' || c == '$' || c == '#'; }

// ---- tokens

void lex(const char *s, size_t n, std::vector<token> &out)
{
    // The order of the branches carries meaning: comments are tried before the single characters -
    // and /, the (+) mark before a plain parenthesis, and operators of two characters before those
    // of one. Each branch that takes something moves i forward.
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (std::isspace(c)) {
            i++;
            continue;
        }
        if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            while (i < n && s[i] != '\n')
                i++;
            continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            const char *e = nullptr;
            for (size_t j = i + 2; j + 1 < n; j++)
                if (s[j] == '*' && s[j + 1] == '/') {
                    e = s + j;
                    break;
                }
            if (!e)
                throw refuse{"unterminated comment"};
            i = size_t(e - s) + 2;
            continue;
        }
        if (idstart(c)) {
            size_t j = i;
            std::string w;
            while (j < n && idchar((unsigned char)s[j]))
                w += char(std::toupper((unsigned char)s[j++]));
            out.push_back({tk::word, w});
            i = j;
            continue;
        }
        if (c == '"' || c == '\'') {
            std::string w;
            size_t j = i + 1;
            for (;;) {
                if (j >= n)
                    throw refuse{"unterminated quote"};
                if (s[j] == char(c)) {
                    // Two quotes in a row stand for one quote inside the text, so 'it''s' gives
                    // it's and the scan goes on.
                    if (j + 1 < n && s[j + 1] == char(c)) {
                        w += char(c);
                        j += 2;
                        continue;
                    }
                    break;
                }
                // Names are handed to the catalogue callback as C strings, where a zero byte would
                // cut them short and make a different name match.
                if (s[j] == 0)
                    throw refuse{"zero byte in quote"};
                w += s[j++];
            }
            // A quoted name must have 1 to 128 characters. An empty string literal is allowed.
            if (c == '"' && (w.empty() || w.size() > 128))
                throw refuse{"bad quoted name"};
            out.push_back({c == '"' ? tk::qid : tk::str, w});
            i = j + 1;
            continue;
        }
        // A leading point counts only when a digit follows, so .5 is a number while the point in
        // A.B remains punctuation.
        if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit((unsigned char)s[i + 1]))) {
            size_t j = i;
            while (j < n && std::isdigit((unsigned char)s[j]))
                j++;
            if (j < n && s[j] == '.') {
                j++;
                while (j < n && std::isdigit((unsigned char)s[j]))
                    j++;
            }
            if (j < n && (s[j] == 'e' || s[j] == 'E')) {
                size_t k = j + 1;
                if (k < n && (s[k] == '+' || s[k] == '-'))
                    k++;
                // The exponent is taken only if it has a digit. In 1e or 1e+ the scan stays at the
                // e, and the check below then refuses the number.
                if (k < n && std::isdigit((unsigned char)s[k])) {
                    j = k;
                    while (j < n && std::isdigit((unsigned char)s[j]))
                        j++;
                }
            }
            // Without this, 1x would split into the number 1 and a word x, which could pass as
            // something the text never said.
            if (j < n && idchar((unsigned char)s[j]))
                throw refuse{"bad number"};
            out.push_back({tk::num, std::string(s + i, j - i)});
            i = j;
            continue;
        }
        if (c == ':') {
            size_t j = i + 1;
            while (j < n && std::isdigit((unsigned char)s[j]))
                j++;
            // The length includes the colon, so a mark has one to five digits. Named marks such as
            // :name have none and are refused.
            if (j == i + 1 || j - i > 6)
                throw refuse{"bad bind mark"};
            out.push_back({tk::bind, std::string(s + i + 1, j - i - 1)});
            i = j;
            continue;
        }
        // Looks ahead for a plus and a closing parenthesis, with blanks allowed between them.
        // Anything else, such as (+1), leaves i where it was, and the parenthesis is read as
        // ordinary punctuation below.
        if (c == '(') {
            size_t j = i + 1;
            while (j < n && std::isspace((unsigned char)s[j]))
                j++;
            if (j < n && s[j] == '+') {
                size_t k = j + 1;
                while (k < n && std::isspace((unsigned char)s[k]))
                    k++;
                if (k < n && s[k] == ')') {
                    out.push_back({tk::outer, "(+)"});
                    i = k + 1;
                    continue;
                }
            }
        }
        // These must become one token each, since the output puts a blank between tokens and "< ="
        // would no longer be an operator.
        static const char *const two[] = {"<=", ">=", "<>", "!=", "||"};
        bool done = false;
        for (const char *t : two)
            if (i + 1 < n && s[i] == t[0] && s[i + 1] == t[1]) {
                out.push_back({tk::punct, std::string(t, 2)});
                i += 2;
                done = true;
                break;
            }
        if (done)
            continue;
        // strchr also finds the terminating zero of its list, so the test on c keeps a zero byte
        // from passing as punctuation.
        if (std::strchr("(),.;*+-/=<>@", c) && c) {
            out.push_back({tk::punct, std::string(1, char(c))});
            i++;
            continue;
        }
        throw refuse{"unexpected character"};
    }
    // One closing semicolon is accepted and dropped. With two, the first remains and the loop
    // below refuses the text.
    if (!out.empty() && out.back().kind == tk::punct && out.back().text == ";")
        out.pop_back();
    // An anonymous block holds its own semicolons; the pass accepts only the
    // one block shape it knows.
    if (!out.empty() && out[0].kind == tk::word && out[0].text == "BEGIN")
        return;
    for (const token &t : out)
        if (t.kind == tk::punct && t.text == ";")
            throw refuse{"more than one statement"};
}

// ---- word classes

bool in(std::string_view w, std::initializer_list<std::string_view> set)
{
    return std::find(set.begin(), set.end(), w) != set.end();
}

bool keyword(std::string_view w)
{
    // Words listed here are copied to the output as they are; a word that is missing is taken as a
    // name or alias and quoted, or refused if a parenthesis follows. SYSDATE and FOR are listed so
    // that body can replace or drop them.
    return in(w,
              {"SELECT",  "FROM",    "WHERE",  "AND",        "OR",     "NOT",      "NULL",      "IS",
               "IN",      "LIKE",    "ESCAPE", "BETWEEN",    "EXISTS", "ORDER",    "BY",        "ASC",
               "DESC",    "GROUP",   "HAVING", "DISTINCT",   "ALL",    "UNION",    "INTERSECT", "MINUS",
               "INSERT",  "INTO",    "VALUES", "UPDATE",     "SET",    "DELETE",   "AS",        "CASE",
               "WHEN",    "THEN",    "ELSE",   "END",        "CREATE", "TABLE",    "VIEW",      "INDEX",
               "UNIQUE",  "ON",      "DROP",   "JOIN",       "LEFT",   "INNER",    "OUTER",     "CROSS",
               "DEFAULT", "PRIMARY", "KEY",    "CONSTRAINT", "CHECK",  "VARCHAR2", "VARCHAR",   "CHAR",
               "NUMBER",  "DATE",    "CLOB",   "BLOB",       "LONG",   "RAW",      "INTEGER",   "NVARCHAR2",
               "NCHAR",   "NCLOB",   "FLOAT",  "FOR",        "SYSDATE"});
}

// Functions the dialect knows, and the name each takes in the file.
const char *function(std::string_view w)
{
    static const std::pair<std::string_view, const char *> map[] = {
        {"COUNT", "COUNT"},     {"SUM", "SUM"},         {"MIN", "MIN"},
        {"MAX", "MAX"},         {"AVG", "AVG"},         {"ABS", "ABS"},
        {"LENGTH", "LENGTH"},   {"UPPER", "UPPER"},     {"LOWER", "LOWER"},
        {"SUBSTR", "SUBSTR"},   {"NVL", "IFNULL"},      {"COALESCE", "COALESCE"},
        {"TO_DATE", "TO_DATE"}, {"TO_CHAR", "TO_CHAR"}, {"TO_NUMBER", "TO_NUMBER"},
        {"BITAND", "BITAND"},   {"TRIM", "TRIM"},       {"LTRIM", "LTRIM"},
        {"RTRIM", "RTRIM"},     {"REPLACE", "REPLACE"}, {"INSTR", "INSTR"},
        {"DECODE", "DECODE"},
    };
    // A null result means the function is unknown, and body refuses the statement. The returned
    // pointers are string literals, so they stay valid.
    for (auto &[k, v] : map)
        if (k == w)
            return v;
    return nullptr;
}

// Schema and table are quoted together, so FOL.ITEM becomes the single identifier "FOL.ITEM" with
// the point as part of the name. Quotes inside the name are doubled, the reverse of what lex did.
std::string quote(const std::string &name)
{
    std::string q = "\"";
    for (char c : name) {
        if (c == '"')
            q += '"';
        q += c;
    }
    return q + "\"";
}

// Doubles inner quotes so that the text stays inside one string: it's is written as 'it''s'.
// Values and sequence names both go through here.
std::string literal(const std::string &text)
{
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += '\'';
        q += c;
    }
    return q + "'";
}

// ---- the pass

struct otok {
    std::string s;
    // Both parentheses of a pair carry the depth outside them, and what they enclose is one
    // deeper. A scan at depth 0 thus sees a subselect as an opening and a closing token with
    // nothing of interest between.
    int depth;
    bool outer = false; // a (+) mark (dropped when written)
    std::string qual;   // for a column: its qualifier (upper-case)
};

// Each open parenthesis has its own frame, so a subselect starts with clean state and the outer
// list goes on where it stopped once the parenthesis closes. There is one more frame than depth,
// the bottom one being the statement itself.
struct frame {
    bool from = false;  // inside a FROM list
    bool table = false; // the next chain names an object
    bool alias = false; // an alias may follow
    bool set = false;   // inside the SET list of an update
    int kind = 0;       // 1 select
};

// Context, tokens and result are held by reference and must outlive the object. Run also builds
// further passes over edited or partial token lists; each has its own cursor, frames and output
// tokens, and the caller chooses whether it writes into the same result.
class pass {
public:
    pass(const xl_ctx &c, const std::vector<token> &t, xl_out &res) : ctx(c), tk_(t), out(res) {}
    void run();

private:
    const xl_ctx &ctx;
    const std::vector<token> &tk_;
    xl_out &out;
    // The read position shared by chain, link, body and the statement handlers. Each leaves it on
    // the first token it did not use, and the checks for trailing text rely on that.
    size_t i = 0;
    std::vector<otok> o;
    std::vector<frame> st{frame{}};
    int depth = 0;

    // Gives null past the end, so looking ahead to i + 1 or further needs no bounds check by the
    // caller.
    const token *at(size_t k) const { return k < tk_.size() ? &tk_[k] : nullptr; }
    // An empty text matches any token of the kind, which is how "some number" or "some string" is
    // asked for.
    bool is(size_t k, tk kind, std::string_view text = {}) const
    {
        const token *t = at(k);
        return t && t->kind == kind && (text.empty() || t->text == text);
    }
    bool isword(size_t k, std::string_view w) const { return is(k, tk::word, w); }
    void emit(std::string s, std::string qual = {})
    {
        o.push_back({std::move(s), depth, false, std::move(qual)});
    }
    // Without a callback every name counts as unknown, so bare names get the user's schema.
    bool exists(const std::string &name) const { return ctx.exists && ctx.exists(ctx.arg, name.c_str()); }
    std::string user() const { return ctx.user ? ctx.user : ""; }
    std::vector<std::string> chain();
    std::string object(const std::vector<std::string> &parts);
    void link();
    void body();
    void sequence_ddl(bool create);
    void prop_grant(bool block);
    void write();
    void outer_join();
};

// Reads name ( . name )* at i.
std::vector<std::string> pass::chain()
{
    std::vector<std::string> parts;
    for (;;) {
        const token *t = at(i);
        if (!t || (t->kind != tk::word && t->kind != tk::qid))
            throw refuse{"name expected"};
        std::string p = t->text;
        // Quoted names are folded to upper case as well, so "item" and ITEM mean the same object.
        // All later comparisons and lookups depend on it.
        if (t->kind == tk::qid)
            for (char &c : p)
                c = char(std::toupper((unsigned char)c));
        parts.push_back(p);
        i++;
        if (!is(i, tk::punct, "."))
            break;
        i++;
        // A star can only end a chain: ITM_.* gives the two parts ITM_ and *. Callers that need an
        // object name have to refuse it, as object does.
        if (is(i, tk::punct, "*")) {
            parts.push_back("*");
            i++;
            break;
        }
    }
    if (parts.size() > 4)
        throw refuse{"name with too many parts"};
    return parts;
}

std::string pass::object(const std::vector<std::string> &parts)
{
    if (parts.back() == "*")
        throw refuse{"object name expected"};
    if (parts.size() > 2)
        throw refuse{"object name with too many parts"};
    // A name that brings its schema is taken as it is, with no lookup.
    if (parts.size() == 2)
        return quote(parts[0] + "." + parts[1]);
    // A bare name the catalogue knows as it stands wins over the user's schema. That keeps DUAL as
    // "DUAL", while an unknown ITEM becomes "APPUSR.ITEM" for the user APPUSR.
    if (exists(parts[0]))
        return quote(parts[0]);
    if (user().empty())
        return quote(parts[0]);
    return quote(user() + "." + parts[0]);
}

void pass::link()
{
    if (!is(i, tk::punct, "@"))
        return;
    // The link may itself have points in its name, so it is read as a chain and joined again. It
    // is not written to the SQL; the first one met is reported in out.link.
    i++;
    std::vector<std::string> l = chain();
    std::string name;
    for (auto &p : l)
        name += (name.empty() ? "" : ".") + p;
    if (out.link.empty())
        out.link = name;
}

void pass::sequence_ddl(bool create)
{
    std::vector<std::string> p = chain();
    // Must build the same name as the NEXTVAL branch in body, because this text is the key stored
    // in KVL$SEQ. Both add the user's schema to a bare name without asking the catalogue.
    std::string name = p.size() == 2 ? p[0] + "." + p[1] : (user().empty() ? p[0] : user() + "." + p[0]);
    if (p.size() > 2)
        throw refuse{"sequence name"};
    if (!create) {
        if (i != tk_.size())
            throw refuse{"text after the sequence name"};
        out.sql = "DELETE FROM \"KVL$SEQ\" WHERE NAME=" + literal(name);
        out.flags |= XL_DDL | XL_SEQDROP;
        return;
    }
    std::string start = "1", incr = "1";
    while (i < tk_.size()) {
        // Reads an optional minus and a number and returns them as text, so the value reaches the
        // SQL digit for digit without conversion.
        auto number = [&]() {
            std::string sign;
            if (is(i, tk::punct, "-")) {
                sign = "-";
                i++;
            }
            if (!is(i, tk::num))
                throw refuse{"number expected"};
            return sign + tk_[i++].text;
        };
        if (isword(i, "START") && isword(i + 1, "WITH")) {
            i += 2;
            start = number();
        } else if (isword(i, "INCREMENT") && isword(i + 1, "BY")) {
            i += 2;
            incr = number();
        } else if (isword(i, "MINVALUE") || isword(i, "MAXVALUE") || isword(i, "CACHE")) {
            // The value has to be read to get past it, but it is not kept; only the start and the
            // increment reach the table.
            i++;
            number();
        } else if (isword(i, "NOCACHE") || isword(i, "NOCYCLE") || isword(i, "NOORDER") ||
                   isword(i, "NOMAXVALUE") || isword(i, "NOMINVALUE") || isword(i, "ORDER"))
            i++;
        else
            throw refuse{"unknown sequence option"};
    }
    // Written straight to out.sql and not through the token list, so run returns after this
    // without calling write.
    out.sql =
        "INSERT INTO \"KVL$SEQ\"(NAME,NEXTV,INCR) VALUES(" + literal(name) + "," + start + "," + incr + ")";
    out.flags |= XL_DDL;
}

// The general statement body: every token from i to the end.
void pass::body()
{
    while (i < tk_.size()) {
        const token &t = tk_[i];
        // This reference points into st and is dead once a frame is pushed or popped. The
        // parenthesis branches therefore use st.back() afterwards or continue at once.
        frame &f = st.back();
        if (t.kind == tk::punct) {
            if (t.text == "(") {
                // Emitted before the depth goes up, and the closing one after it goes down, so
                // that a pair belongs to the level around it.
                emit("(");
                depth++;
                st.push_back(frame{});
                i++;
                continue;
            }
            if (t.text == ")") {
                if (depth == 0)
                    throw refuse{"unbalanced parenthesis"};
                st.pop_back();
                depth--;
                emit(")");
                // After a subselect in a FROM list an alias may follow, as in "from (select ...)
                // X". The table flag is cleared so that X is not read as an object.
                st.back().alias = st.back().from;
                st.back().table = false;
                i++;
                continue;
            }
            // A link is consumed by link() right behind a name, so an @ that arrives here stands
            // somewhere else.
            if (t.text == "@")
                throw refuse{"misplaced link"};
            // In a FROM list a comma announces the next table; in a select list or an argument
            // list it does not.
            if (t.text == "," && f.from) {
                f.table = true;
                f.alias = false;
            }
            if (t.text == ",")
                f.alias = false;
            emit(t.text);
            i++;
            continue;
        }
        if (t.kind == tk::outer) {
            // Inside parentheses of the top select's conditions, never
            // inside a nested select.
            bool nested = false;
            // Frame 0 is the statement itself and is skipped. A select in any other open frame
            // means the mark belongs to a nested query, which outer_join cannot rewrite because it
            // works on depth 0 only.
            for (size_t k = 1; k < st.size(); k++)
                nested = nested || st[k].kind == 1;
            if (nested || o.empty())
                throw refuse{"misplaced outer-join mark"};
            // The mark takes the qualifier of the token just before it, the column it follows. For
            // B_.K_0(+) that is B_, which outer_join uses to find the optional table.
            o.push_back({"", depth, true, o.back().qual});
            i++;
            continue;
        }
        if (t.kind == tk::bind) {
            // The number is kept, so :3 becomes ?3 and a value is bound by its number, whatever
            // the order of the marks in the text.
            emit("?" + t.text);
            f.alias = false;
            i++;
            continue;
        }
        if (t.kind == tk::str) {
            emit(literal(t.text));
            f.alias = false;
            i++;
            continue;
        }
        if (t.kind == tk::num) {
            emit(t.text);
            f.alias = false;
            i++;
            continue;
        }
        // A word with a point behind it begins a name even if it is also a keyword.
        bool dotted = is(i + 1, tk::punct, ".");
        if (t.kind == tk::word && !dotted && keyword(t.text)) {
            const std::string &w = t.text;
            // Accepted only at the top level and as the last thing in the statement. Nothing is
            // emitted, so the caller learns of the lock from the flags alone. "For update of a" is
            // refused because text follows.
            if (w == "FOR") {
                if (depth != 0 || !isword(i + 1, "UPDATE"))
                    throw refuse{"misplaced FOR"};
                i += 2;
                out.flags |= XL_LOCK;
                if (isword(i, "NOWAIT")) {
                    out.flags |= XL_NOWAIT;
                    i++;
                }
                if (i != tk_.size())
                    throw refuse{"text after FOR UPDATE"};
                continue;
            }
            if (w == "SYSDATE") {
                emit("datetime('now','localtime')");
                i++;
                continue;
            }
            if (w == "SELECT")
                f.kind = 1;
            // These words end a FROM list, so the names after them are columns again. A later JOIN
            // opens the list anew.
            bool clause = in(w, {"WHERE", "ORDER", "GROUP", "HAVING", "UNION", "INTERSECT", "MINUS", "SET",
                                 "ON", "CONNECT"});
            if (clause) {
                f.from = false;
                f.table = false;
            }
            if (w == "SET")
                f.set = true;
            if (w == "WHERE")
                f.set = false;
            if (in(w, {"FROM", "JOIN"})) {
                f.from = true;
                f.table = true;
            }
            // The next name is an object here too, but no list is opened, so a comma later on does
            // not announce another table.
            if (in(w, {"INTO", "UPDATE", "TABLE", "VIEW"}))
                f.table = true;
            f.alias = false;
            // outer_join looks for EXCEPT, not MINUS, when it searches for the end of the
            // conditions.
            emit(w == "MINUS" ? "EXCEPT" : w);
            i++;
            continue;
        }
        // The table flag keeps "insert into ITEM (A_0)" from being taken for a call of a function
        // named ITEM.
        if (t.kind == tk::word && is(i + 1, tk::punct, "(") && !f.table) {
            const char *fn = function(t.text);
            if (!fn)
                throw refuse{"unknown function " + t.text};
            emit(fn);
            f.alias = false;
            i++;
            continue;
        }
        if (f.alias && t.kind == tk::word && !dotted) {
            emit("AS");
            emit(quote(t.text));
            f.alias = false;
            i++;
            continue;
        }
        std::vector<std::string> p = chain();
        std::string last = p.back();
        // The last part is the operation and the rest names the sequence: FOL.SEQ_ITEM.NEXTVAL
        // becomes kvl_nextval('FOL.SEQ_ITEM'). The sequence name is passed as a string, not as an
        // identifier.
        if (p.size() >= 2 && (last == "NEXTVAL" || last == "CURRVAL")) {
            p.pop_back();
            std::string name =
                p.size() == 2 ? p[0] + "." + p[1] : (user().empty() ? p[0] : user() + "." + p[0]);
            if (p.size() > 2)
                throw refuse{"sequence name"};
            emit(std::string(last == "NEXTVAL" ? "kvl_nextval(" : "kvl_currval(") + literal(name) + ")");
            continue;
        }
        if (f.table) {
            emit(object(p));
            link();
            f.table = false;
            // The name has just been emitted, so the word before it is second from the end. This
            // allows an alias after "Update FOL.ITEM", where no FROM list is open.
            f.alias = f.from || (!o.empty() && o.size() >= 2 && o[o.size() - 2].s == "UPDATE");
            if (!f.alias && o.size() >= 2 && o[o.size() - 2].s == "FROM")
                f.alias = true;
            continue;
        }
        f.alias = false;
        // A column being assigned loses its qualifier: ITM_.CODE_0=:1 becomes "CODE_0" = ?1. The
        // equals sign behind and SET or a comma in front tell a target from a column used inside a
        // value.
        if (f.set && is(i, tk::punct, "=") && !o.empty() && (o.back().s == "SET" || o.back().s == ",")) {
            emit(last == "ROWID" ? "rowid" : quote(last));
            continue;
        }
        std::string qual;
        std::string text;
        size_t col = 0;
        // From three parts on, the first two are schema and table. FOL.ITEM.CODE_0 gives
        // "FOL.ITEM"."CODE_0" with the qualifier FOL.ITEM, the same spelling outer_join uses for a
        // table without an alias.
        if (p.size() >= 3) {
            qual = p[0] + "." + p[1];
            text = quote(qual);
            col = 2;
        } else if (p.size() == 2 && exists(p[0] + "." + p[1])) {
            // Two parts can be schema and object or alias and column; the catalogue decides. A
            // known object is written as one name with nothing left over.
            text = quote(p[0] + "." + p[1]);
            col = 2;
            link();
        } else if (p.size() == 2) {
            qual = p[0];
            text = quote(p[0]);
            col = 1;
        }
        for (size_t k = col; k < p.size(); k++) {
            if (!text.empty())
                text += ".";
            // ROWID and the star go out unquoted, as rowid and *; all other parts are quoted.
            text += p[k] == "ROWID" ? "rowid" : p[k] == "*" ? "*" : quote(p[k]);
        }
        emit(text, qual);
    }
    if (depth != 0)
        throw refuse{"unbalanced parenthesis"};
}

// Moves the conditions carrying (+) of a top-level select into LEFT JOIN
// clauses of the tables they make optional.
void pass::outer_join()
{
    // The size of the list stands for "not found" in all three positions. Only depth 0 is
    // searched, so the FROM and WHERE of a subselect do not count.
    size_t from = o.size(), where = o.size(), end = o.size();
    for (size_t k = 0; k < o.size(); k++) {
        if (o[k].depth != 0)
            continue;
        if (o[k].s == "FROM" && from == o.size())
            from = k;
        else if (o[k].s == "WHERE" && from != o.size() && where == o.size())
            where = k;
        else if (where != o.size() &&
                 in(o[k].s, {"ORDER", "GROUP", "UNION", "EXCEPT", "INTERSECT", "HAVING"})) {
            end = k;
            break;
        }
    }
    // A mark needs a WHERE to come from, and a statement that opens with a parenthesis or is no
    // select is refused too.
    if (where == o.size() || o.front().s != "SELECT")
        throw refuse{"outer-join mark outside a select's where clause"};
    // FROM items: name of each (alias or object) and its tokens.
    struct item {
        std::vector<otok> toks;
        std::string key;
    };
    std::vector<item> items(1);
    for (size_t k = from + 1; k < where; k++) {
        if (o[k].depth == 0 && o[k].s == ",") {
            items.emplace_back();
            continue;
        }
        items.back().toks.push_back(o[k]);
    }
    for (item &it : items) {
        if (it.toks.empty())
            throw refuse{"empty table list item"};
        // The last token of an item is its alias or, without one, the table name. Stripped of its
        // quotes it is spelled like the qualifier kept with each column, so the two can be
        // compared directly.
        std::string k = it.toks.back().s;
        if (k.size() > 2 && k.front() == '"')
            k = k.substr(1, k.size() - 2);
        it.key = k;
    }
    std::vector<std::vector<otok>> conds(1);
    for (size_t k = where + 1; k < end; k++) {
        // Splitting at AND would change the meaning of conditions joined by OR, so the whole
        // statement is refused, even when the OR part has no mark.
        if (o[k].depth == 0 && o[k].s == "OR")
            throw refuse{"outer-join mark with OR"};
        if (o[k].depth == 0 && o[k].s == "AND") {
            bool between = false;
            for (auto &x : conds.back())
                if (x.depth == 0 && x.s == "BETWEEN")
                    between = !between;
            if (!between) {
                conds.emplace_back();
                continue;
            }
        }
        conds.back().push_back(o[k]);
    }
    std::vector<std::vector<otok>> plain;
    // Runs parallel to items: joins[n] holds the conditions that make table n optional, and an
    // empty entry means an ordinary table.
    std::vector<std::vector<std::vector<otok>>> joins(items.size());
    for (auto &c : conds) {
        std::string opt;
        std::vector<otok> kept;
        bool any_or = false;
        // Looks at every depth, unlike the check above. An OR in parentheses is fine in a
        // condition without a mark and refused next to one.
        for (auto &x : c)
            any_or = any_or || x.s == "OR";
        for (auto &x : c) {
            if (!x.outer) {
                kept.push_back(x);
                continue;
            }
            if (any_or)
                throw refuse{"outer-join mark with OR"};
            // A condition can go to the ON part of one table only, so marks naming two different
            // tables cannot be placed.
            if (!opt.empty() && opt != x.qual)
                throw refuse{"outer-join mark on two tables"};
            opt = x.qual;
        }
        if (opt.empty()) {
            plain.push_back(kept);
            continue;
        }
        size_t n = 0;
        while (n < items.size() && items[n].key != opt)
            n++;
        if (n == items.size())
            throw refuse{"outer-join mark on an unknown table"};
        joins[n].push_back(kept);
    }
    // The new list starts with everything up to and including FROM; the ordinary tables come
    // first, then the joins in the order of the FROM list.
    std::vector<otok> r(o.begin(), o.begin() + long(from) + 1);
    bool first = true;
    for (size_t n = 0; n < items.size(); n++) {
        if (!joins[n].empty())
            continue;
        if (!first)
            r.push_back({",", 0});
        first = false;
        r.insert(r.end(), items[n].toks.begin(), items[n].toks.end());
    }
    // With every table optional there would be nothing for the first LEFT JOIN to attach to.
    if (first)
        throw refuse{"every table optional"};
    for (size_t n = 0; n < items.size(); n++) {
        if (joins[n].empty())
            continue;
        r.push_back({"LEFT JOIN", 0});
        r.insert(r.end(), items[n].toks.begin(), items[n].toks.end());
        r.push_back({"ON", 0});
        for (size_t c = 0; c < joins[n].size(); c++) {
            if (c)
                r.push_back({"AND", 0});
            // The parentheses keep each condition whole when it is joined to the others with AND.
            r.push_back({"(", 0});
            r.insert(r.end(), joins[n][c].begin(), joins[n][c].end());
            r.push_back({")", 0});
        }
    }
    // WHERE disappears when all conditions have moved into joins.
    if (!plain.empty()) {
        r.push_back({"WHERE", 0});
        for (size_t c = 0; c < plain.size(); c++) {
            if (c)
                r.push_back({"AND", 0});
            r.push_back({"(", 0});
            r.insert(r.end(), plain[c].begin(), plain[c].end());
            r.push_back({")", 0});
        }
    }
    // ORDER BY, GROUP BY or a following set operation is carried over unchanged.
    r.insert(r.end(), o.begin() + long(end), o.end());
    o = std::move(r);
}

// A name as the server writes it into a statement: a letter, then letters,
// digits, '_', '$' or '#'; at most 30 characters.
bool identifier(std::string_view w)
{
    if (w.empty() || w.size() > 30 || !std::isalpha((unsigned char)w[0]))
        return false;
    for (char c : w)
        if (!idchar((unsigned char)c))
            return false;
    return true;
}

// The schema's rights-propagation procedure, called after each grant:
//   CALL SPZ9_<schema>_PROP_GRANT( '<schema>', '<table>' )
//   BEGIN SPZ9_<schema>_PROP_GRANT( '<schema>', '<table>' ); END;
// An embedded file has no users to carry rights to, so, like GRANT, the
// call runs as nothing once its names are checked.  Any other procedure
// or argument list is refused.
void pass::prop_grant(bool block)
{
    static constexpr std::string_view pre = "SPZ9_", suf = "_PROP_GRANT";
    if (!is(1, tk::word))
        throw refuse{"call without a procedure name"};
    const std::string &p = tk_[1].text;
    // Prefix and suffix have 5 and 11 characters, so a name of 16 or fewer has no schema part. The
    // length is checked first, which also keeps the suffix offset from running below zero.
    if (p.size() <= pre.size() + suf.size() || p.compare(0, pre.size(), pre) != 0 ||
        p.compare(p.size() - suf.size(), suf.size(), suf) != 0)
        throw refuse{"unknown procedure " + p};
    // For SPZ9_FOL_PROP_GRANT, 19 characters less 16 leaves the 3 characters of FOL, starting at
    // position 5.
    if (!identifier(std::string_view(p).substr(pre.size(), p.size() - pre.size() - suf.size())))
        throw refuse{"procedure schema is not a name"};
    size_t k = 2;
    if (!is(k++, tk::punct, "("))
        throw refuse{"procedure call without arguments"};
    for (int a = 0; a < 2; a++) {
        if (a && !is(k++, tk::punct, ","))
            throw refuse{"procedure call needs two arguments"};
        // Arguments must be string tokens. A bare ITEM is refused, and so is a string whose
        // content is not a plain name.
        if (!is(k, tk::str) || !identifier(tk_[k].text))
            throw refuse{"procedure argument is not a quoted name"};
        k++;
    }
    if (!is(k++, tk::punct, ")"))
        throw refuse{"procedure call needs two arguments"};
    // The lexer has already dropped the final semicolon, so a block must end exactly at END, and a
    // second call or statement inside it fails here.
    if (block) {
        if (!is(k++, tk::punct, ";") || !isword(k++, "END"))
            throw refuse{"unknown block shape"};
    }
    if (k != tk_.size())
        throw refuse{"text after the procedure call"};
    out.flags |= XL_NOOP;
}

void pass::write()
{
    bool outer = false;
    for (auto &x : o)
        outer |= x.outer;
    // Has to happen before joining, while depth and qualifier are still attached to the tokens.
    if (outer)
        outer_join();
    std::string s;
    for (auto &x : o) {
        if (x.outer)
            continue;
        if (!s.empty())
            s += ' ';
        s += x.s;
    }
    // Appends instead of assigning, because CREATE OR REPLACE VIEW has already put its leading
    // text into out.sql.
    out.sql += s;
}

void pass::run()
{
    if (tk_.empty())
        throw refuse{"empty statement"};
    // The head stays empty when the first token is not a plain word, so a quoted "SELECT" matches
    // no branch and is refused.
    const std::string &h = tk_[0].kind == tk::word ? tk_[0].text : std::string();
    if (tk_[0].kind == tk::punct && tk_[0].text == "(") {
        out.flags |= XL_SELECT;
    } else if (h == "SELECT") {
        out.flags |= XL_SELECT;
    } else if (h == "INSERT" || h == "UPDATE" || h == "DELETE") {
    } else if (h == "COMMIT" || h == "ROLLBACK") {
        i = 1;
        if (isword(i, "WORK"))
            i++;
        if (i != tk_.size())
            throw refuse{"text after " + h};
        out.flags |= XL_TXEND | (h == "ROLLBACK" ? unsigned(XL_ROLLBACK) : 0u);
        return;
    } else if (h == "GRANT" || h == "REVOKE") {
        // An embedded file has no users to give rights to.
        out.flags |= XL_NOOP;
        return;
    } else if (h == "CALL" || h == "BEGIN") {
        prop_grant(h == "BEGIN");
        return;
    } else if (h == "LOCK") {
        if (!isword(1, "TABLE"))
            throw refuse{"LOCK without TABLE"};
        i = 2;
        std::string name = object(chain());
        if (!isword(i, "IN"))
            throw refuse{"LOCK without mode"};
        i++;
        // Takes EXCLUSIVE, SHARE, ROW EXCLUSIVE and ROW SHARE. All of them set the same lock flag;
        // the mode itself is not reported.
        if (isword(i, "ROW"))
            i++;
        if (!isword(i, "EXCLUSIVE") && !isword(i, "SHARE"))
            throw refuse{"unknown lock mode"};
        i++;
        if (!isword(i, "MODE"))
            throw refuse{"LOCK without MODE"};
        i++;
        out.flags |= XL_LOCK;
        if (isword(i, "NOWAIT")) {
            out.flags |= XL_NOWAIT;
            i++;
        }
        if (i != tk_.size())
            throw refuse{"text after the lock mode"};
        out.sql = "SELECT 1 FROM " + name + " WHERE 0";
        return;
    } else if (h == "CREATE" || h == "DROP" || h == "ALTER" || h == "RENAME") {
        // Set for the whole group first. The forms that turn out to do nothing take it away again
        // and set XL_NOOP instead.
        out.flags |= XL_DDL;
        if (h == "CREATE" && isword(1, "SEQUENCE")) {
            i = 2;
            sequence_ddl(true);
            return;
        }
        if (h == "DROP" && isword(1, "SEQUENCE")) {
            i = 2;
            sequence_ddl(false);
            return;
        }
        if (h == "RENAME") {
            i = 1;
            std::vector<std::string> a = chain();
            if (!isword(i, "TO"))
                throw refuse{"RENAME without TO"};
            i++;
            std::vector<std::string> b = chain();
            // The new name must come without a schema and stays in that of the old one: FOL.ITEM
            // to ITEM3 gives "FOL.ITEM3".
            if (i != tk_.size() || b.size() != 1)
                throw refuse{"RENAME target"};
            std::string schema = a.size() == 2 ? a[0] : user();
            out.sql = "ALTER TABLE " + object(a) + " RENAME TO " + quote(schema + "." + b[0]);
            return;
        }
        if (h == "ALTER" && isword(1, "INDEX")) {
            // Logging of an index has no meaning in one file.
            i = 2;
            chain();
            if (!isword(i, "LOGGING") && !isword(i, "NOLOGGING"))
                throw refuse{"unknown ALTER INDEX form"};
            if (++i != tk_.size())
                throw refuse{"text after LOGGING"};
            out.flags = (out.flags & ~unsigned(XL_DDL)) | XL_NOOP;
            return;
        }
        if (h == "ALTER") {
            if (!isword(1, "TABLE"))
                throw refuse{"ALTER without TABLE"};
            i = 2;
            std::vector<std::string> a = chain();
            std::string name = object(a);
            if (isword(i, "RENAME") && isword(i + 1, "TO")) {
                i += 2;
                std::vector<std::string> b = chain();
                if (i != tk_.size() || b.size() > 2)
                    throw refuse{"RENAME target"};
                // Unlike the RENAME statement, this form also accepts a target with its own
                // schema; a bare one takes the schema of the table.
                std::string schema = a.size() == 2 ? a[0] : user();
                out.sql = "ALTER TABLE " + name + " RENAME TO " +
                          quote(b.size() == 2 ? b[0] + "." + b[1] : schema + "." + b[0]);
                return;
            }
            if (isword(i, "MODIFY")) {
                // Only NULL or NOT NULL constraints, which one file does not
                // keep; a change of type is refused.
                size_t j = i + 1;
                if (!is(j, tk::punct, "("))
                    throw refuse{"ALTER TABLE MODIFY without a column list"};
                // Expects a word, an optional NOT and then NULL for each column. The loop has no
                // condition of its own: it ends at a closing parenthesis that is the last token,
                // and everything else throws.
                for (j++;;) {
                    if (j >= tk_.size() || tk_[j].kind != tk::word)
                        throw refuse{"ALTER TABLE MODIFY column"};
                    j++;
                    if (isword(j, "NOT"))
                        j++;
                    if (!isword(j, "NULL"))
                        throw refuse{"ALTER TABLE MODIFY other than NULL"};
                    j++;
                    if (is(j, tk::punct, ",")) {
                        j++;
                        continue;
                    }
                    if (is(j, tk::punct, ")") && j + 1 == tk_.size())
                        break;
                    throw refuse{"text after ALTER TABLE MODIFY"};
                }
                out.flags = (out.flags & ~unsigned(XL_DDL)) | XL_NOOP;
                return;
            }
            if (!isword(i, "ADD"))
                throw refuse{"unknown ALTER TABLE form"};
            i++;
            bool paren = is(i, tk::punct, "(");
            if (paren)
                i++;
            // One ADD COLUMN per column definition.
            while (i < tk_.size()) {
                size_t start = i;
                // Counts inner parentheses so that the comma in number(12,2) does not end the
                // definition; only a comma or closing parenthesis at level 0 does.
                int d = 0;
                while (i < tk_.size()) {
                    if (is(i, tk::punct, "("))
                        d++;
                    if (is(i, tk::punct, ")")) {
                        if (d == 0)
                            break;
                        d--;
                    }
                    if (d == 0 && is(i, tk::punct, ","))
                        break;
                    i++;
                }
                std::vector<token> def(tk_.begin() + long(start), tk_.begin() + long(i));
                if (def.empty())
                    throw refuse{"empty column definition"};
                // Each definition is translated into its own result, so exactnum sees just this
                // column and the flags of the inner pass are not mixed with those already set.
                xl_out one;
                std::vector<otok> keep;
                pass sub(ctx, def, one);
                sub.st.back().table = false;
                sub.body();
                sub.write();
                // Several columns give several statements in one text, divided by semicolons, so
                // the caller must be ready to run more than one.
                if (!out.sql.empty())
                    out.sql += ";";
                exactnum(one.sql);
                out.sql += "ALTER TABLE " + name + " ADD COLUMN " + one.sql;
                if (is(i, tk::punct, ",")) {
                    i++;
                    continue;
                }
                if (is(i, tk::punct, ")") && paren) {
                    i++;
                    paren = false;
                }
                break;
            }
            // Refuses a list whose parenthesis was never closed as well as anything behind it.
            if (paren || i != tk_.size())
                throw refuse{"text after the column definitions"};
            return;
        }
        if (h == "CREATE" && isword(1, "OR") && isword(2, "REPLACE") && isword(3, "VIEW")) {
            i = 4;
            std::vector<std::string> v = chain();
            // Two statements in one text: the old view is removed if there is one, then the new
            // one is created. The body goes on from the token after the view name.
            out.sql = "DROP VIEW IF EXISTS " + object(v) + ";CREATE VIEW " + object(v) + " ";
            body();
            write();
            return;
        }
        if (h == "DROP") {
            // Drop the dialect's trailing options before the general pass.
            std::vector<token> t(tk_.begin(), tk_.end());
            // Never cuts below the two leading words, and the size check that follows refuses a
            // DROP left without a name.
            while (t.size() > 2 && t.back().kind == tk::word &&
                   in(t.back().text, {"PURGE", "CONSTRAINTS", "CASCADE"}))
                t.pop_back();
            if (t.size() < 3 || !in(t[1].text, {"TABLE", "VIEW", "INDEX"}))
                throw refuse{"unknown DROP form"};
            pass sub(ctx, t, out);
            sub.i = 2;
            sub.emit("DROP");
            sub.emit(t[1].text);
            std::vector<std::string> p = sub.chain();
            if (sub.i != t.size())
                throw refuse{"text after the dropped name"};
            sub.emit(sub.object(p));
            sub.write();
            return;
        }
        if (!(isword(1, "TABLE") || isword(1, "VIEW") || isword(1, "INDEX") ||
              (isword(1, "UNIQUE") && isword(2, "INDEX"))))
            throw refuse{"unknown CREATE form"};
        // Tablespace and storage clauses have no meaning in one file.
        std::vector<token> t;
        // Builds a copy without the storage clauses, which the inner pass then reads. Each clause
        // is checked as it is skipped, so an unexpected form is refused instead of dropped.
        for (size_t k = 0; k < tk_.size(); k++) {
            if (tk_[k].kind == tk::word && tk_[k].text == "TABLESPACE") {
                if (k + 1 >= tk_.size() || tk_[k + 1].kind != tk::word)
                    throw refuse{"tablespace name"};
                k++;
                continue;
            }
            if (tk_[k].kind == tk::word && in(tk_[k].text, {"NOLOGGING", "LOGGING"}))
                continue;
            if (tk_[k].kind == tk::word && in(tk_[k].text, {"PCTFREE", "PCTUSED"})) {
                if (k + 1 >= tk_.size() || tk_[k + 1].kind != tk::num)
                    throw refuse{"percentage"};
                k++;
                continue;
            }
            if (tk_[k].kind == tk::word && tk_[k].text == "STORAGE") {
                // STORAGE ( INITIAL n [NEXT n] ): sizes only.
                size_t j = k + 1;
                if (j >= tk_.size() || !(tk_[j].kind == tk::punct && tk_[j].text == "("))
                    throw refuse{"storage clause"};
                for (j++; j < tk_.size() && !(tk_[j].kind == tk::punct && tk_[j].text == ")"); j++)
                    if (!(tk_[j].kind == tk::num ||
                          (tk_[j].kind == tk::word && in(tk_[j].text, {"INITIAL", "NEXT"}))))
                        throw refuse{"storage clause"};
                if (j >= tk_.size())
                    throw refuse{"storage clause"};
                // Leaves k on the closing parenthesis; the loop step then moves past it.
                k = j;
                continue;
            }
            t.push_back(tk_[k]);
        }
        pass sub(ctx, t, out);
        bool index = isword(1, "INDEX") || isword(2, "INDEX");
        // The count of leading words, three with UNIQUE and two otherwise. They are emitted as
        // they are, and the inner pass starts at the name.
        sub.i = isword(1, "UNIQUE") ? 3 : 2;
        for (size_t k = 0; k < sub.i; k++)
            sub.emit(t[k].text);
        std::vector<std::string> p = sub.chain();
        sub.emit(sub.object(p));
        // The table of an index is read here because body treats ON as the end of a table list and
        // would take the name behind it for a column.
        if (index) {
            if (!sub.isword(sub.i, "ON"))
                throw refuse{"CREATE INDEX without ON"};
            sub.i++;
            sub.emit("ON");
            sub.emit(sub.object(sub.chain()));
        }
        sub.body();
        sub.write();
        if (!index && isword(1, "TABLE"))
            exactnum(out.sql);
        return;
    } else {
        throw refuse{"unknown statement"};
    }
    // Shared by SELECT, INSERT, UPDATE, DELETE and a statement in parentheses; the other heads
    // have returned by now.
    body();
    write();
}

} // namespace

int xl_translate(const xl_ctx &ctx, const char *text, size_t len, xl_out &out)
{
    // Clears what an earlier call left behind, so one result can be used again for many
    // statements.
    out = xl_out{};
    try {
        std::vector<token> t;
        lex(text, len, t);
        pass p(ctx, t, out);
        p.run();
        return 0;
    } catch (const refuse &r) {
        // A refusal can come after part of the SQL was written, for instance at the second column
        // of an ADD, so the text is cleared. Flags and link may keep what was set before; the
        // return value is what tells failure. Exceptions other than refuse are not caught here.
        out.sql.clear();
        out.error = r.why;
        return -1;
    }
}
