// The mail description's keyword table and message store.
#include <strings.h>

#include <cstring>

#include "runtime/err.h"
#include "runtime/mem.h"
#include "tools/mailsend/mail.h"
#include "mailgram.tab.h" // token numbers, generated from maildefs.def

namespace {

// Looks keywords up in both directions, from a word to its codes and from a code back to its name,
// and builds and reads the message tree. All of it works on the one state S. Reads go through
// mail_at or a count test, so a position outside its table gives null or an empty text. Words and
// strings are cut to MAIL_TOKMAX before they are stored.
struct kw_ent {
    const char *text;
    int cls;
    int code;
    int token;
};

// Sorted by upper-case text: mail_kwfind searches it by halves.
constexpr kw_ent kwtab[] = {
#define MAIL_KW(name, text, cls, code, token) {text, cls, code, token},
#include "tools/mailsend/maildefs.def"
};
constexpr int KW_COUNT = sizeof kwtab / sizeof kwtab[0];

mail_state S;

} // namespace

mail_state &mail_st() { return S; }

// The three outputs are left untouched when no entry matches, so the result must be tested before
// they are used.
int mail_kwfind(const char *word, int *cls, int *tok, int *code)
{
    // Letters compare alike in either case, and the table's order is that
    // of its upper-case names.
    int lo = 0, hi = KW_COUNT - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcasecmp(word, kwtab[mid].text);
        if (c == 0) {
            *cls = kwtab[mid].cls;
            *tok = kwtab[mid].token;
            *code = kwtab[mid].code;
            return 1;
        }
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return 0;
}

const char *mail_kwname(int cls, int code)
{
    for (const kw_ent &k : kwtab)
        if (k.cls == cls && k.code == code)
            return k.text;
    return "";
}

prg_node *mail_at(int i) { return i >= 1 && i <= S.obj.t_ins.count ? prg_ins(&S.obj, i) : nullptr; }

const char *mail_text(int node)
{
    const prg_node *n = mail_at(node);
    if (!n)
        return "";
    switch (n->w[0]) {
    case MN_TEXT: return n->w[3] && n->w[3] <= S.obj.t_ide.count ? prg_ide(&S.obj, n->w[3]) : "";
    case MN_HDRNAME: return mail_kwname(MC_HEADER, n->w[3]);
    case MN_KEYWORD: return mail_kwname(MC_CONTENT, n->w[3]);
    default: return "";
    }
}

int mail_node(int kind, int aux, int op1, int op2, int link)
{
    // The order changes here: addins takes aux after the link.
    return addins(&S.obj, kind, op1, op2, link, aux, 0);
}

int mail_ide(const char *text, size_t len)
{
    char buf[MAIL_TOKMAX + 1];
    if (len > MAIL_TOKMAX)
        len = MAIL_TOKMAX;
    std::memcpy(buf, text, len);
    buf[len] = 0;
    return stfide(&S.obj, buf);
}

// Stops at the first zero byte, so the bytes a, b, 0, c are stored as "ab".
int mail_str(const unsigned char *text, size_t len)
{
    char16_t buf[MAIL_TOKMAX + 1];
    if (len > MAIL_TOKMAX)
        len = MAIL_TOKMAX;
    size_t n = 0;
    for (size_t i = 0; i < len && text[i]; i++)
        buf[n++] = text[i];
    if (n == 0)
        return 0; // position 0 is the empty text
    buf[n] = 0;
    return stfstu(&S.obj, buf);
}

// Does nothing when a is outside the table. The link is kept in 16 bits, so b must be a position
// up to 65535.
void mail_chain(int a, int b)
{
    if (prg_node *n = mail_at(a))
        n->w[2] = static_cast<uint16_t>(b);
}

// Returns the length stored, at most size - 1. To notice a text that is too long, a caller offers
// room for one character beyond its limit.
size_t mail_str8(int pos, char *out, size_t size)
{
    size_t n = 0;
    if (pos > 0 && pos <= S.obj.t_stu.count)
        for (const char16_t *s = prg_stu(&S.obj, pos); *s && n + 1 < size; s++)
            out[n++] = static_cast<char>(*s & 0xff);
    if (size)
        out[n] = 0;
    return n;
}

void mail_end()
{
    if (S.obj.pool)
        prg_free(&S.obj);
    // With the counts at zero, mail_at returns null for positions of the freed store.
    std::memset(static_cast<void *>(&S.obj), 0, sizeof S.obj);
    S.root = 0;
}
