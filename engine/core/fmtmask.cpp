// Format texts: splitting, defaults, option letters, mask expansion and the
// acceptance of one character by a mask character; the system variables
// that hold the defaults and the display settings.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "engine/core/fmt.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/mes.h"
#include "runtime/str.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// Turns a format text into a fmt_mask record and judges single characters against it. fmt_parse
// splits the text into kind part and mask, filling gaps from the value's kind, then applies the
// option letters, expands the mask into positions and computes the width. The defaults come from
// the module state st, whose fields are also the storage of system variables, so assigning such a
// variable changes later parses. fmt_ini must run first, since it fills st before registering the
// variables. fmt_accept needs a parsed record, because its options decide how case and line breaks
// are treated.
constexpr int USERCHARS = 32;

// State of the module: the storage of its system variables.
struct fmt_state {
    // Ten characters and the terminating zero; st.disp holds a copy, so code that changes this
    // array must call sync_disp afterwards.
    char16_t kvlsca[11];             // display settings characters
    char16_t kvlfmt[8][256];         // default masks by value kind
    // Entry i of tul, tut and tuc belongs together: the character, its description and the
    // characters it accepts.
    char16_t tul[USERCHARS + 1][2];  // user mask characters (element 0 unused)
    char16_t tut[USERCHARS + 1][17]; // their descriptions for the client
    char16_t tuc[USERCHARS + 1][33]; // the characters each accepts
    int16_t pcolor;                  // colour sent with field texts
    fmt_disp disp;                   // kvlsca as a settings record
    fmt_userhook userhook;           // tells the client of a user character
};
// Static storage: fmt_ini hands out pointers into it and fmt_defdisp returns its disp member, so
// it must stay in place for the life of the process.
fmt_state st;

// Indexed by the element numbers of kind_default: byte, short, int, decimal, float, double, text,
// date. The date separators are bracketed literals, so that mask has 8 positions but only 6 plain
// ones.
const char *const FMT_INIT[8] = {"##", "5#", "9#", "9.2", "5.2", "9.2", "X", "DD[/]MM[/]YY"};
const char16_t SCA_INIT[] = u"\u00b7. ,**#\u00b7\u00b7/";

void sync_disp()
{
    // Clearing the whole record leaves datemask empty and zdefault 0, so with these settings dates
    // take kvlfmt element 7 and no "z" default applies.
    std::memset(&st.disp, 0, sizeof st.disp);
    wsncpy(st.disp.sca, st.kvlsca, 11);
    std::memcpy(st.disp.answers, u"ON", sizeof st.disp.answers);
}

// Kind letter -> nibble, or -1.
int kind_letter(int c)
{
    switch (c) {
    case 'D': return FK_DATE;
    case 'N': return FK_NUM;
    case 'K': return FK_CHAR;
    case 'L': return FK_MENU;
    default: return -1;
    }
}

// Default kind part and kvlfmt element of a value kind; false when it has
// no format kind.
bool kind_default(int vkind, const char **kindpart, int *elem)
{
    // The kind part is at most two letters, the kind and perhaps "Z"; split_impl copies no more
    // than two.
    switch (vkind) {
    case K_BYTE:
        *kindpart = "N";
        *elem = 0;
        return true;
    case K_SHORT:
        *kindpart = "N";
        *elem = 1;
        return true;
    case K_INT:
        *kindpart = "N";
        *elem = 2;
        return true;
    case K_DEC:
    case K_BCD:
        *kindpart = "NZ";
        *elem = 3;
        return true;
    case K_FLOAT:
        *kindpart = "NZ";
        *elem = 4;
        return true;
    case K_DBL:
        *kindpart = "NZ";
        *elem = 5;
        return true;
    case K_STR8:
    case K_STR8Z:
    case K_WSTR:
    case K_STR:
        *kindpart = "K";
        *elem = 6;
        return true;
    case K_DATE:
        *kindpart = "DZ";
        *elem = 7;
        return true;
    default: return false;
    }
}

// Used when the format names its own kind: the default mask then follows that kind and not the
// value's. An int written through "N:" gets element 3 ("9.2" initially), while without a kind
// letter it gets element 2 ("9#").
int elem_of_kind(int nib)
{
    switch (nib) {
    case FK_DATE: return 7;
    case FK_NUM: return 3;
    case FK_CHAR: return 6;
    default: return 0;
    }
}

// The mask that element k gives: the string default is "20" and its text.
void default_mask(int k, const fmt_disp *disp, char *mask)
{
    char buf[256];
    // A date mask in the display settings takes precedence over kvlfmt element 7.
    if (k == 7 && disp && disp->datemask[0]) {
        wstostr(mask, disp->datemask, 512);
        return;
    }
    fmt_default(k, buf);
    // The stored text default is a mask character without a count; with the initial "X" the result
    // is "20X", twenty positions.
    if (k == 6)
        std::snprintf(mask, 512, "20%s", buf);
    else
        std::snprintf(mask, 512, "%s", buf);
}

// A text of two equal kind letters and a digit names a message.
bool is_msgref(const char *t)
{
    return std::strlen(t) == 3 && t[0] == t[1] && kind_letter(t[0]) >= 0 &&
           chr_is(static_cast<uint8_t>(t[2]), CC_DIGIT);
}

// Fills kindpart (64 bytes) and mask (512 bytes) and returns the kind nibble. Example: "-3:9.2"
// for a decimal value has no kind letter, so the value's "NZ" is put in after the placement,
// giving kindpart "-NZ3" and mask "9.2".
int split_impl(const char *fmt, int vkind, char *kindpart, char *mask, const fmt_disp *disp)
{
    char msg[256];
    if (is_msgref(fmt)) {
        std::snprintf(msg, sizeof msg, "%s", getmes(0, 48 + kind_letter(fmt[0]), fmt[2] - '0'));
        fmt = msg;
    }
    int k = 0;
    if (*fmt == '-' || *fmt == '/' || *fmt == '+')
        kindpart[k++] = *fmt++;
    const char *colon = std::strchr(fmt, ':');
    const char *bracket = std::strchr(fmt, '[');
    // A colon after the first bracket is mask text, as in "hh[:]mm", and must not end a kind part.
    bool haskind = colon && (!bracket || colon < bracket);
    int nib = -1;
    const char *body = fmt;
    if (haskind) {
        nib = kind_letter(static_cast<uint8_t>(*fmt));
        int n = static_cast<int>(colon - fmt);
        // With a placement character and the terminator, 60 characters still fit the 64 bytes of
        // kindpart; the excess is dropped.
        if (n > 60)
            n = 60;
        std::memcpy(kindpart + k, fmt, static_cast<size_t>(n));
        k += n;
        body = colon + 1;
    }
    kindpart[k] = 0;
    const char *defkind = nullptr;
    int elem = 0;
    bool hasdef = kind_default(vkind, &defkind, &elem);
    if (nib < 0) {
        // Neither the text nor the value gives a kind, so there is nothing to choose a default
        // from.
        if (!hasdef)
            return seterr(E_SHAPE, "format");
        // The value's own kind letters, then whatever option letters the
        // text gave.
        int at = (k > 0 && (kindpart[0] == '-' || kindpart[0] == '/' || kindpart[0] == '+')) ? 1 : 0;
        // The options are copied out first because the next call writes over the place they are
        // read from.
        char opts[64];
        std::snprintf(opts, sizeof opts, "%.60s", kindpart + at);
        std::snprintf(kindpart + at, 64 - static_cast<size_t>(at), "%.2s%.58s", defkind, opts);
        nib = kind_letter(static_cast<uint8_t>(defkind[0]));
    } else {
        elem = elem_of_kind(nib);
    }
    // An empty mask, as in "NZ:" or an empty format text, takes the default of the element chosen
    // above.
    if (*body)
        std::snprintf(mask, 512, "%s", body);
    else
        default_mask(elem, disp, mask);
    return nib;
}

// Option letters of the kind part (after the kind letter).
void parse_options(fmt_mask *m, const char *p, const fmt_disp *disp)
{
    // Unknown letters are skipped without an error. The caller has already passed the placement
    // and the kind letter, so a "D", "+" or "-" met here is an option.
    for (; *p; ++p) {
        switch (*p) {
        case '*': m->fill = disp ? disp->sca[5] : st.kvlsca[5]; break;
        case '0': m->fill = u'0'; break;
        case '+': m->opt |= FO_POSONLY; break;
        case '-': m->opt |= FO_SIGNALWAYS; break;
        case '3': m->opt |= FO_GROUP; break;
        case 'A': m->kind |= FKB_ASTYPED; break;
        case 'B': m->kind |= FKB_BLANKZERO; break;
        case 'D': m->opt |= FO_SIGNAFTER; break;
        case 'T':
            // "TD" is taken as a pair, otherwise its "D" would be read as the sign-after option.
            if (p[1] == 'D') {
                m->opt2 |= FO2_TRANSD;
                ++p;
            } else {
                m->opt2 |= FO2_TRANS;
            }
            break;
        case 'X': m->opt3 |= FO3_STARS; break;
        case 'Z': m->opt |= FO_ZEROBLANK; break;
        case 't': m->opt2 |= FO2_TNOOP; break;
        case 'z': m->opt2 |= FO2_NOZEROS; break;
        case 'v': {
            int n = 0, digits = 0;
            // Four digits are enough to tell that n is out of range; longer runs are skipped below
            // and count as 99, which keeps n from overflowing.
            while (chr_is(static_cast<uint8_t>(p[1]), CC_DIGIT) && digits < 4) {
                n = n * 10 + (p[1] - '0');
                ++p;
                ++digits;
            }
            while (chr_is(static_cast<uint8_t>(p[1]), CC_DIGIT))
                ++p, n = 99;
            // Zero means "not set", hence the shift by one: "v2" stores 3, a bare "v" stores 1,
            // and "v7" or more stores 0, which lets fmt_parse put in the display default.
            int v = n <= 6 ? n + 1 : 0;
            m->opt = static_cast<uint16_t>((m->opt & ~(7u << FO_VSHIFT)) |
                                           (static_cast<unsigned>(v) << FO_VSHIFT));
            break;
        }
        case '{': {
            const char *end = std::strchr(p, '}');
            // The braces hold up to four numbers, decimal, octal or hexadecimal, parted by commas
            // or blanks. Only the fourth has an effect: "{0,0,0,16}" allows line breaks because 16
            // is above 8. For other kinds the braces are just skipped.
            if (fmt_kindof(m) == FK_CHAR) {
                char buf[64];
                size_t n = end ? static_cast<size_t>(end - p - 1) : std::strlen(p + 1);
                if (n > sizeof buf - 1)
                    n = sizeof buf - 1;
                std::memcpy(buf, p + 1, n);
                buf[n] = 0;
                long v[4] = {0, 0, 0, 0};
                char *q = buf;
                for (int i = 0; i < 4 && *q; ++i) {
                    char *e = q;
                    v[i] = std::strtol(q, &e, 0);
                    if (e == q)
                        break;
                    q = e;
                    while (*q == ',' || *q == ' ')
                        ++q;
                }
                if (v[3] > 8)
                    m->opt3 |= FO3_MULTILINE;
            }
            // Without a closing brace the rest of the kind part belongs to the group, so no
            // options follow.
            if (!end)
                return;
            p = end;
            break;
        }
        default: break;
        }
    }
}

int add_pos(fmt_mask *m, int c, bool literal)
{
    // A full mask drops the position silently; this is how overlong literals are cut, while
    // repetitions are checked before they get here.
    if (m->npos >= FMT_MAXPOS)
        return 0;
    m->mask[m->npos] = static_cast<uint8_t>(c);
    m->lit[m->npos] = literal ? 1 : 0;
    m->npos++;
    if (!literal)
        m->nplain++;
    return 1;
}

// Expands the mask text into positions.
int expand_mask(fmt_mask *m, const char *p)
{
    bool havedot = false, allf = true;
    while (*p && m->npos < FMT_MAXPOS) {
        uint8_t c = static_cast<uint8_t>(*p);
        if (c == '[') {
            for (++p; *p && *p != ']'; ++p)
                add_pos(m, static_cast<uint8_t>(*p), true);
            if (*p)
                ++p;
            continue;
        }
        if (chr_is(c, CC_DIGIT)) {
            int n = 0;
            while (chr_is(static_cast<uint8_t>(*p), CC_DIGIT)) {
                // Once n is past the limit further digits are ignored; it stays at most 2549, so
                // it cannot overflow and still fails the check below.
                if (n <= FMT_MAXPOS)
                    n = n * 10 + (*p - '0');
                ++p;
            }
            int rc = static_cast<uint8_t>(*p);
            if (rc == '>') {
                ++p;
                continue;
            }
            // A count before ".", a literal or the end means digits. That character is not
            // consumed, so the next round handles it as the decimal point or the bracket.
            if (rc == '.' || rc == '[' || rc == 0)
                rc = '#';
            else
                ++p;
            if (m->npos + n > FMT_MAXPOS)
                return seterr(E_SHAPE, "format");
            for (int i = 0; i < n; ++i)
                add_pos(m, rc, false);
            if (rc != 'F')
                allf = false;
            continue;
        }
        ++p;
        if (c == '>')
            continue;
        // Only the first "." fixes the decimal position; later ones are added as ordinary
        // positions.
        if (c == '.' && !havedot) {
            havedot = true;
            m->decpos = m->npos;
        }
        if (c != 'F')
            allf = false;
        add_pos(m, c, false);
    }
    m->mask[m->npos] = 0;
    if (!havedot)
        m->decpos = m->npos;
    // Literals do not count against an all-"F" mask, but a mask of literals alone does not
    // qualify.
    if (allf && m->nplain > 0)
        m->opt3 |= FO3_ALLF;
    return 0;
}

// Digit positions left of the decimal point.
int int_positions(const fmt_mask *m)
{
    int n = 0;
    for (int i = 0; i < m->decpos && i < m->npos; ++i)
        if (!m->lit[i])
            n++;
    return n;
}

bool user_accepts(int mc, char16_t ch, const fmt_disp *)
{
    // The first element holding the character decides, so a later duplicate of it has no effect.
    for (int i = 1; i <= USERCHARS; ++i) {
        if (st.tul[i][0] != mc)
            continue;
        for (const char16_t *q = st.tuc[i]; *q; ++q)
            if (*q == ch)
                return true;
        return false;
    }
    return false;
}

bool is_user_char(int mc)
{
    // Unset elements hold 0 and are passed over, so a zero mask character never matches.
    for (int i = 1; i <= USERCHARS; ++i)
        if (st.tul[i][0] && st.tul[i][0] == mc)
            return true;
    return false;
}

bool is_letter(char16_t ch) { return ch < 256 && chr_is(ch, CC_LETTER); }
bool is_digit(char16_t ch) { return ch >= u'0' && ch <= u'9'; }
bool is_upper(char16_t ch) { return ch < 256 && chr_is(ch, CC_UPPER); }
bool is_lower(char16_t ch) { return ch < 256 && chr_is(ch, CC_LOWER); }
char16_t to_upper(char16_t ch)
{
    // Above ASCII the Latin-1 letters 0xE0 to 0xFE pair with capitals 32 lower, except the
    // division sign 0xF7. 0xDF and 0xFF have no capital in Latin-1 and stay unchanged.
    return ch < 128 && is_lower(ch)
               ? static_cast<char16_t>(ch - 32)
               : (ch >= 0xE0 && ch <= 0xFE && ch != 0xF7 ? static_cast<char16_t>(ch - 32) : ch);
}
char16_t to_lower(char16_t ch)
{
    // The mirror range 0xC0 to 0xDE leaves out the multiplication sign 0xD7.
    return ch < 128 && is_upper(ch)
               ? static_cast<char16_t>(ch + 32)
               : (ch >= 0xC0 && ch <= 0xDE && ch != 0xD7 ? static_cast<char16_t>(ch + 32) : ch);
}

// A letter, upper-cased (refused in lower case under "A").
bool accept_upper(const fmt_mask *m, char16_t ch, char16_t *out)
{
    if (!is_letter(ch))
        return false;
    if (is_lower(ch)) {
        if (m->kind & FKB_ASTYPED)
            return false;
        ch = to_upper(ch);
    }
    *out = ch;
    return true;
}

bool accept_lower(const fmt_mask *m, char16_t ch, char16_t *out)
{
    if (!is_letter(ch))
        return false;
    if (is_upper(ch)) {
        if (m->kind & FKB_ASTYPED)
            return false;
        ch = to_lower(ch);
    }
    *out = ch;
    return true;
}

int user_io(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    // The index is checked here because it is used below to address the arrays directly; 0 to 32
    // are valid.
    if (n > 1 || (n == 1 && (idx[0] < 0 || idx[0] > USERCHARS))) {
        char nm[256];
        return seterr(E_INDEX, varname(d, nm));
    }
    if (v && set && v->kind != K_STR) {
        char nm[256];
        return seterr(E_KIND, varname(d, nm));
    }
    int r = iotext16(d, idx, n, v, set);
    // The hook is reached only after a successful assignment to a single element, not for a read
    // or an access without an index.
    if (r < 0 || !v || !set || n == 0)
        return r;
    int e = idx[0];
    // An assignment to any of the three arrays calls the hook with the element's current texts, so
    // a client may see one updated before the other. The hook's result becomes the result of the
    // assignment.
    if (e != 0 && st.userhook)
        return st.userhook(e, st.tut[e], st.tuc[e]);
    return 0;
}

int sca_io(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    int r = iotext16(d, idx, n, v, set);
    // Runs after every successful access, reads included, so that st.disp follows kvlsca.
    if (r >= 0)
        sync_disp();
    return r;
}

} // namespace

const fmt_disp *fmt_defdisp() { return &st.disp; }

const char *fmt_default(int k, char *buf)
{
    // An element number out of range falls back to element 0 rather than failing.
    if (k < 0 || k > 7)
        k = 0;
    wstostr(buf, st.kvlfmt[k], 256);
    return buf;
}

// The hook stays installed and is not called, so the client does not hear that the user characters
// were cleared.
void fmt_reset()
{
    wsncpy(st.kvlsca, SCA_INIT, 11);
    for (int i = 0; i < 8; ++i)
        strtows(st.kvlfmt[i], FMT_INIT[i], 256);
    std::memset(st.tul, 0, sizeof st.tul);
    std::memset(st.tut, 0, sizeof st.tut);
    std::memset(st.tuc, 0, sizeof st.tuc);
    st.pcolor = 0;
    sync_disp();
}

fmt_userhook fmt_setuserhook(fmt_userhook fn) { return std::exchange(st.userhook, fn); }

int fmt_ini()
{
    fmt_reset();
    struct def {
        int number;
        void *storage;
        int kind, len, count;
        var_access access;
    };
    // Each length is one less than the array it describes, leaving room for the terminating zero.
    const def defs[] = {
        {SV_PCOLOR, &st.pcolor, K_SHORT, 0, 1, io16},
        {SV_KVLTUL, st.tul, K_WSTR, 1, USERCHARS + 1, user_io},
        {SV_KVLTUT, st.tut, K_WSTR, 16, USERCHARS + 1, user_io},
        {SV_KVLTUC, st.tuc, K_WSTR, 32, USERCHARS + 1, user_io},
        {SV_KVLSCA, st.kvlsca, K_WSTR, 10, 1, sca_io},
        {SV_KVLFMT, st.kvlfmt, K_WSTR, 255, 8, iotext16},
    };
    for (const def &e : defs) {
        int r = sysvreg(e.number, e.storage, e.kind, e.len, e.count, e.access);
        // Stops at the first failure; the variables registered before it stay registered.
        if (r < 0)
            return r;
    }
    return 0;
}

int fmt_split(const char *fmt, int vkind, char *kindpart, char *mask)
{
    return split_impl(fmt ? fmt : "", vkind, kindpart, mask, nullptr);
}

int fmt_parse(fmt_mask *m, const char *fmt, int vkind, const fmt_disp *disp)
{
    std::memset(m, 0, sizeof *m);
    char kindpart[64], mask[512];
    int nib = split_impl(fmt ? fmt : "", vkind, kindpart, mask, disp);
    if (nib < 0)
        return nib;
    const char *kp = kindpart;
    int place = 0;
    if (*kp == '-')
        place = 1;
    else if (*kp == '/')
        place = 2;
    else if (*kp == '+')
        place = 3;
    if (place)
        ++kp;
    // The placement goes to bits 5 and 6, between the flags 0x10 and 0x80 that parse_options adds:
    // "+N" gives 1 | 3 << 5 = 0x61.
    m->kind = static_cast<uint8_t>(nib | (place << FKB_PLACESHIFT));
    if (*kp)
        ++kp; // the kind letter
    if (nib == FK_MENU) {
        // The menu letter: S<n> message chapter, A<n> application
        // messages, C<n> the client's menu.
        if (*kp == 'S' || *kp == 'A') {
            char spec[16];
            int i = 0;
            spec[i++] = *kp++;
            while (chr_is(static_cast<uint8_t>(*kp), CC_DIGIT) && i < 10)
                spec[i++] = *kp++;
            spec[i] = 0;
            // Parsing such a format replaces the menu in slot 0, even when fmt_width only wants a
            // width. If loading fails, the value is treated as characters.
            int no = lib_msgload(spec);
            if (no <= 0)
                m->kind = static_cast<uint8_t>((m->kind & ~0x0F) | FK_CHAR);
            m->menuno = static_cast<uint8_t>(no > 0 && no < 256 ? no : 0);
        } else if (*kp == 'C') {
            ++kp;
            int no = std::atoi(kp);
            // The digits must be passed over, or a "0" or "3" among them would be read as the fill
            // or grouping option.
            while (chr_is(static_cast<uint8_t>(*kp), CC_DIGIT))
                ++kp;
            m->menuno = static_cast<uint8_t>(no > 0 && no < 256 ? no : 1);
            // Client menus live on the interface client, which a batch
            // engine does not have: the value shows as characters.
            m->kind = static_cast<uint8_t>((m->kind & ~0x0F) | FK_CHAR);
        }
    }
    // Must follow the menu step, which can turn the kind into characters and so decide whether a
    // brace group is evaluated.
    parse_options(m, kp, disp);
    // The setting is stored as it stands, without adding one: the initial "#" (0x23) has low bits
    // 3, the same as writing "v2".
    if (disp && fmt_vfield(m) == 0)
        m->opt = static_cast<uint16_t>(m->opt | ((((disp->sca[6] & 7u) % 8)) << FO_VSHIFT));
    if (disp && disp->zdefault && !(m->opt2 & (FO2_TRANS | FO2_TRANSD)))
        m->opt2 |= FO2_NOZEROS;
    int r = expand_mask(m, mask);
    if (r < 0)
        return r;
    int width = m->npos;
    if (fmt_kindof(m) == FK_NUM && (m->opt & FO_GROUP)) {
        int ni = int_positions(m);
        // One separator for every full group beyond the first digit: "N3:9.2" has 9 digits before
        // the point, so (9 - 1) / 3 = 2 and the width is 12 + 2 = 14.
        if (ni > 1)
            width += (ni - 1) / 3;
    }
    // Group separators could carry a full mask past what a display text
    // holds, and the digits at its end would be lost.
    if (width > FMT_MAXTEXT)
        return seterr(E_SHAPE, "format");
    m->width = static_cast<uint8_t>(width);
    return 0;
}

int fmt_width(const char *fmt, int vkind)
{
    // No display settings are passed, so neither the "v" nor the "z" default is applied.
    fmt_mask m;
    int r = fmt_parse(&m, fmt, vkind, nullptr);
    return r < 0 ? r : m.width;
}

bool fmt_accept(const fmt_mask *m, int mc, char16_t ch, char16_t *out, const fmt_disp *disp)
{
    *out = ch;
    // Line breaks pass whatever the mask character is, so this test comes before the switch.
    if ((ch == u'\r' || ch == u'\n') && (m->opt3 & FO3_MULTILINE))
        return true;
    switch (mc) {
    case ' ': return ch == u' ';
    case '#':
    case 'D':
    case 'M':
    case 'Y':
    case 'h':
    case 'm':
    case 's': return is_digit(ch);
    case '%':
    // A digit is kept as typed; only a letter goes through the case change, or is refused under
    // "A" if its case is wrong.
    case 'B': return is_digit(ch) || accept_upper(m, ch, out);
    case '&':
    case 'A': return accept_upper(m, ch, out);
    case 'a': return accept_lower(m, ch, out);
    case 'b': return is_digit(ch) || accept_lower(m, ch, out);
    case 'L': return is_letter(ch);
    case 'C': return is_digit(ch) || is_letter(ch);
    case '_': return ch == u'_' || is_digit(ch) || is_letter(ch);
    case '-': return ch == u'-' || ch == u'+';
    case 'F': {
        // Both "." and the display's decimal character are accepted. Only the single character is
        // judged, so the order of signs and digits is not checked here.
        char16_t dsep = disp ? disp->sca[3] : st.kvlsca[3];
        return is_digit(ch) || ch == u'-' || ch == u'+' || ch == u'.' || ch == dsep;
    }
    case 'H':
        if (is_digit(ch))
            return true;
        if (ch >= u'a' && ch <= u'f') {
            if (m->kind & FKB_ASTYPED)
                return false;
            *out = static_cast<char16_t>(ch - 32);
            return true;
        }
        return ch >= u'A' && ch <= u'F';
    case 'O': {
        const char16_t *ans = disp ? disp->answers : st.disp.answers;
        // Under "A" the letter is compared as typed, so a lower-case answer is refused when the
        // answers are capitals.
        char16_t c = (m->kind & FKB_ASTYPED) ? ch : to_upper(ch);
        if (c == ans[0] || c == ans[1]) {
            *out = c;
            return true;
        }
        return false;
    }
    // Control characters are refused: those below 32, 127, and 0x80 to 0x9F.
    case 'X': return ch >= 32 && ch != 127 && !(ch >= 0x80 && ch < 0xA0);
    default:
        // User characters come last, so one that equals a built-in mask character never takes
        // effect.
        if (is_user_char(mc))
            return user_accepts(mc, ch, disp);
        return false;
    }
}
