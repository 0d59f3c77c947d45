// The engine's information system variables and start-up record.
#include "engine/core/info.h"

#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "comm/usr.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// Keeps one static record, st, behind four system variables and the start-up data. info_init fills
// in the path and flags and registers an access routine for each variable. In those routines a
// null v means reset (refused by dbgstr), v without set is a read into v, and v with set stores v.
// info() hands out part of the same record by reference, so a change made there shows in the next
// read. Hooks are called only when non-null, so the variables also work before a hook is
// installed.
constexpr int DBGLONG_ITEMS = 105; // items 0 to 104
constexpr int DBGSTR_ITEMS = 134;  // items 0 to 133
constexpr int MASK_SLOTS = 80;
constexpr int TRACE_STREAMS = 3; // dbgstr 131 to 133

struct info_module {
    info_state pub;
    char progpath[PATH_MAX]; // absolute path of the engine program
    const char *flags[3];    // "-b", "-m", "-u" as given
    int nflags;
    char set98[256];            // dbgstr item 98
    FILE *trace[TRACE_STREAMS]; // dbgstr 131 to 133
    // Each entry is owned here and freed with wvarstr_freepool when it is cleared or replaced;
    // null reads as an empty text.
    wvar_str *log[4];           // dbglog items 1 to 3 (0 unused)
    info_switchfn dbgswitch;
    info_clientfn clientset;
    info_dbtracefn dbtrace;
    info_counterfn counter;
};
info_module st;

int name_err(int err, var_desc *d)
{
    char nm[256];
    return seterr(err, varname(d, nm));
}

// ---- dbglong

int32_t pools_in_use()
{
    // Summed in 64 bits, since up to 255 pool sizes can exceed the 32-bit result; the total is
    // then clamped to INT32_MAX.
    uint64_t sum = 0;
    for (pool_hdl i = 1; i <= 255; ++i) {
        pool_hdl h = kvg_curhdl(i);
        if (h)
            sum += kvg_poolsize(h);
    }
    return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

// Slot 0 is left out of the count, which agrees with item 8 giving KVF_SLOTS - 1 as the total.
int32_t kvf_inuse()
{
    int n = 0;
    for (int h = 1; h < KVF_SLOTS; ++h)
        if (kvf_pool(h))
            ++n;
    return n;
}

// The switch and the counter range answer first; the counter hook is asked only for the numbers
// left over, so it cannot override an item handled here.
int32_t dbglong_item(int i)
{
    switch (i) {
    case 0: return pools_in_use();
    case 1: return kvg_used() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(kvg_used());
    case 2: return kvg_budget() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(kvg_budget());
    case 6: return kvf_inuse();
    case 8: return KVF_SLOTS - 1;
    case 14: return MASK_SLOTS;
    case 20: return st.pub.tracelevel;
    case 94: return 1;
    case 95: return usrslots(2);
    case 96: return 255;
    case 97: return 64;
    case 99: return 7;
    case 100: return usrslots(1);
    case 104: return 2;
    default: break;
    }
    if (i >= 32 && i < 32 + INFO_COUNTERS)
        return st.pub.counters[i - 32];
    if (st.counter) {
        int32_t v = st.counter(i);
        return v < 0 ? 0 : v;
    }
    return 0;
}

int dbglong_io(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (n > 1)
        return seterr(E_BADARG, "io_dbgl");
    // A missing subscript means item 0, so a plain read gives the pool total and a plain write is
    // refused as read-only.
    int i = n == 1 ? idx[0] : 0;
    if (i < 0 || i >= DBGLONG_ITEMS)
        return name_err(E_INDEX, d);
    if (v && !set) {
        cst_setint(v, dbglong_item(i));
        return 0;
    }
    if (i != 20 && (i < 32 || i >= 32 + INFO_COUNTERS))
        return name_err(E_READONLY, d);
    // Stays 0 when v is null, so a reset stores 0 in the trace level or the chosen counter.
    int32_t x = 0;
    if (v) {
        if (v->kind != K_INT && v->kind != K_DEC && v->kind != K_DBL)
            return name_err(E_KIND, d);
        // The conversion works on a copy without the text pointer, so v keeps its own kind, value
        // and text.
        val_rec t = *v;
        t.text = nullptr;
        int r = exintg(&t, &x);
        if (r < 0)
            return r;
    }
    if (i == 20)
        st.pub.tracelevel = x;
    else
        st.pub.counters[i - 32] = x;
    return 0;
}

// ---- dbgstr

// The class path of kind k: each class as prefix "[" name "]"; the
// markers of the default path as ",[M]", ",[F]", ",[L]".
void class_path(int kind, char *out, int size, bool commas_first)
{
    int32_t path[CLS_PATHMAX];
    out[0] = 0;
    int n = clspathget(kind, path, CLS_PATHMAX);
    int len = 0;
    // A zero entry ends the path early; a negative n skips the loop and leaves out empty.
    for (int i = 0; i < n && path[i]; ++i) {
        char item[64];
        int c = path[i];
        if (c == CLS_MARK_M || c == CLS_MARK_F || c == CLS_MARK_L)
            std::snprintf(item, sizeof item, ",[%c]", c == CLS_MARK_M ? 'M' : c == CLS_MARK_F ? 'F' : 'L');
        else if (commas_first)
            std::snprintf(item, sizeof item, ",[%s]", clsname(c) ? clsname(c) : "");
        else
            std::snprintf(item, sizeof item, "%s[%s]", len ? "," : "", clsname(c) ? clsname(c) : "");
        int il = static_cast<int>(std::strlen(item));
        // An item that does not fit together with its terminator is dropped whole and ends the
        // text. With size 256 and len 250, five more characters fit (255) but six do not.
        if (len + il >= size)
            break;
        std::memcpy(out + len, item, static_cast<size_t>(il) + 1);
        len += il;
    }
}

// out must hold 256 characters, the limit used by the branches below.
int dbgstr_read(int i, char *out)
{
    out[0] = 0;
    switch (i) {
    case 0: class_path(CK_NONE, out, 256, false); return 0;
    case 1: class_path(CK_M, out, 256, true); return 0;
    case 2: class_path(CK_F, out, 256, true); return 0;
    case 57:
        // strtod and %f follow the locale's decimal sign, so the text shows which one is active:
        // "0.500000-0.000000" with a point, "0,000000-0,500000" with a comma.
        std::snprintf(out, 256, "%f-%f", std::strtod("0.5", nullptr), std::strtod("0,5", nullptr));
        return 0;
    case 98: std::snprintf(out, 256, "%s", st.set98); return 0;
    case 106: std::strcpy(out, "[ ]3#"); return 0;
    default: break;
    }
    if ((i >= 99 && i <= 105) || i == 107 || i == 108) {
        std::strcpy(out, "2.1");
        return 0;
    }
    // The longest 16-bit subscript, -32768, makes 14 characters, so the buffer holds it with its
    // terminator.
    char b[16];
    std::snprintf(b, sizeof b, "dbgstr(%d)", i);
    return seterr(E_NOTSUP, b);
}

// The old stream is closed before anything else, so an empty name just switches the trace off, and
// a failed open leaves the slot null rather than on the old file. Mode "w" empties an existing
// file.
int trace_open(int k, const char *name)
{
    if (st.trace[k])
        std::fclose(st.trace[k]);
    st.trace[k] = nullptr;
    if (!name[0])
        return 0;
    st.trace[k] = std::fopen(name, "w");
    if (!st.trace[k])
        return seterr_errno(name);
    return 0;
}

int dbgstr_io(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (n > 1)
        return name_err(E_INDEX, d);
    int i = n == 1 ? idx[0] : 0;
    if (!v)
        return name_err(E_READONLY, d);
    if (!set) {
        char buf[256];
        int r = dbgstr_read(i, buf);
        if (r < 0)
            return r;
        return cst_settext8(v, buf);
    }
    if (v->kind != K_STR)
        return name_err(E_KIND, d);
    if (i < 129 || i > 133)
        return name_err(E_READONLY, d);
    // One UTF-16 unit needs at most three bytes in UTF-8, so this has room for 256 units and the
    // terminator.
    char name[256 * 3 + 1];
    wstoutf8(name, wvarstr_text(v->text) ? wvarstr_text(v->text) : u"", sizeof name, nullptr);
    if (i <= 130) {
        if (!st.dbtrace)
            return seterr(E_NOTSUP, i == 129 ? "db_opentra" : "db_openlog");
        // Item 129 reaches the hook as 1 and 130 as 2; items 131 to 133 become trace slots 0 to 2
        // below.
        return st.dbtrace(i - 128, name);
    }
    return trace_open(i - 131, name);
}

// ---- dbgmode

int mode_err(var_desc *d) { return seterr(E_INDEX, kwcode(KW_SYSV, SV_DBGMODE)); }

// Without a hook this counts as success. If the request for element 37 fails, element 38 is not
// sent.
int mode_notify(int value)
{
    if (!st.clientset)
        return 0;
    int r = st.clientset(37, value ? "X" : "");
    if (r < 0)
        return r;
    return st.clientset(38, value ? "X" : "");
}

int dbgmode_io(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (n > 1 || (n == 1 && (idx[0] < 0 || idx[0] > 2)))
        return mode_err(d);
    // Only a reset without subscript notifies the client; a reset of one item falls through,
    // stores 0 and calls no hook.
    if (!v && n == 0) {
        std::memset(st.pub.mode, 0, sizeof st.pub.mode);
        return mode_notify(0);
    }
    int i = n == 1 ? idx[0] : 0;
    if (v && !set) {
        cst_setint(v, st.pub.mode[i]);
        return 0;
    }
    int32_t x = 0;
    if (v) {
        if (v->kind != K_INT && v->kind != K_DEC && v->kind != K_DBL)
            return name_err(E_KIND, d);
        val_rec t = *v;
        t.text = nullptr;
        int r = exintg(&t, &x);
        if (r < 0)
            return r;
        // Checked before the store because the item is a single byte: 256 would otherwise be kept
        // as 0.
        if (x < 0 || x > 255) {
            char b[300], nm[256];
            std::snprintf(b, sizeof b, "%s=%d", varname(d, nm), x);
            return seterr(E_OVERFLOW, b);
        }
    }
    // Stored before the hooks run, so when a hook fails its error is returned but the new value
    // stays.
    st.pub.mode[i] = static_cast<uint8_t>(x);
    if (v && i == 1 && st.pub.mode[0] && st.dbgswitch)
        return st.dbgswitch(x != 0);
    if (v && i == 2)
        return mode_notify(x);
    return 0;
}

// ---- dbglog

int dbglog_io(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (n > 1 || (n == 1 && (idx[0] < 1 || idx[0] > 3)))
        return name_err(E_INDEX, d);
    if (!v) {
        for (int i = 1; i <= 3; ++i)
            if (n == 0 || idx[0] == i) {
                if (st.log[i])
                    wvarstr_freepool(st.log[i]);
                st.log[i] = nullptr;
            }
        return 0;
    }
    int i = n == 1 ? idx[0] : 1;
    if (!set)
        return cst_settext16(v, st.log[i] && wvarstr_text(st.log[i]) ? wvarstr_text(st.log[i]) : u"");
    // A text; a date is its eight-digit text.
    if (v->kind != K_STR && v->kind != K_DATE)
        return name_err(E_KIND, d);
    // set doubles as the work record: the value is copied there and, if it is a date, converted to
    // text there, leaving v as it was.
    int r = valcpy(set, v);
    if (r < 0 || (set->kind != K_STR && (r = rsconv(set, K_STR)) < 0))
        return r;
    const char16_t *t = wvarstr_text(set->text) ? wvarstr_text(set->text) : u"";
    // The new string is complete before the old one is freed, so a failed allocation or copy keeps
    // the previous text.
    wvar_str *w = wvarstr_new(0, wslen(t));
    if (!w)
        return -errlast();
    if ((r = wvarstr_set(w, t)) < 0) {
        wvarstr_freepool(w);
        return r;
    }
    if (st.log[i])
        wvarstr_freepool(st.log[i]);
    st.log[i] = w;
    return 0;
}

void keep_path(const char *argv0)
{
    char buf[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = 0;
        std::snprintf(st.progpath, sizeof st.progpath, "%s", buf);
        return;
    }
    if (argv0 && argv0[0] == '/') {
        std::snprintf(st.progpath, sizeof st.progpath, "%s", argv0);
        return;
    }
    char cwd[PATH_MAX];
    // Only a name containing a slash is relative to the current directory: "bin/eng" started in
    // /srv becomes "/srv/bin/eng". A bare name was found some other way and is kept as given.
    if (argv0 && std::strchr(argv0, '/') && getcwd(cwd, sizeof cwd)) {
        std::snprintf(st.progpath, sizeof st.progpath, "%.2048s/%.1024s", cwd, argv0);
        return;
    }
    std::snprintf(st.progpath, sizeof st.progpath, "%s", argv0 ? argv0 : "");
}

} // namespace

info_state &info() { return st.pub; }

int info_init(const char *argv0, int bflag, int mflag, int uflag)
{
    keep_path(argv0);
    // Restarting the count keeps a repeated call within the three entries of flags.
    st.nflags = 0;
    if (bflag)
        st.flags[st.nflags++] = "-b";
    if (mflag)
        st.flags[st.nflags++] = "-m";
    if (uflag)
        st.flags[st.nflags++] = "-u";
    struct def {
        int number;
        int kind, len, count;
        var_access access;
    };
    const def defs[] = {
        {SV_DBGLONG, K_INT, 0, DBGLONG_ITEMS, dbglong_io},
        {SV_DBGSTR, K_STR8, 255, DBGSTR_ITEMS, dbgstr_io},
        {SV_DBGMODE, K_BYTE, 0, 3, dbgmode_io},
        {SV_DBGLOG, K_STR, 0, 4, dbglog_io},
    };
    for (const def &e : defs) {
        // No storage address is passed, as the values go through the access routine. The first
        // failure ends the loop with the earlier variables still registered.
        int r = sysvreg(e.number, nullptr, e.kind, e.len, e.count, e.access);
        if (r < 0)
            return r;
    }
    return 0;
}

const char *info_progpath() { return st.progpath; }

int info_startflags(const char **out)
{
    for (int i = 0; i < st.nflags; ++i)
        out[i] = st.flags[i];
    return st.nflags;
}

void dbgstr_set98(const char *text) { std::snprintf(st.set98, sizeof st.set98, "%s", text ? text : ""); }

char *ctl_caret(char *text, int size)
{
    // Built in a separate buffer because a pair is longer than its source character, and writing
    // in place would overwrite text not yet read. The result is at most 1023 characters, however
    // large size is.
    char out[1024];
    int o = 0;
    int cap = size < static_cast<int>(sizeof out) ? size : static_cast<int>(sizeof out);
    for (const char *p = text; *p && o < cap - 1; ++p) {
        // Unsigned, so that bytes from 128 up are not taken as negative and therefore below 21.
        auto c = static_cast<unsigned char>(*p);
        if (c < 21) {
            // A pair is never split: with size 4, "ab" and a tab give "ab", while size 5 gives
            // "ab^I".
            if (o + 2 > cap - 1)
                break;
            out[o++] = '^';
            out[o++] = static_cast<char>(c + 64);
        } else {
            out[o++] = static_cast<char>(c);
        }
    }
    out[o] = 0;
    std::memcpy(text, out, static_cast<size_t>(o) + 1);
    return text;
}

// Returning the old hook lets a caller put it back later; passing null switches the hook off.
info_switchfn info_setdbgswitch(info_switchfn fn) { return std::exchange(st.dbgswitch, fn); }

info_clientfn info_setclientset(info_clientfn fn) { return std::exchange(st.clientset, fn); }

info_dbtracefn info_setdbtrace(info_dbtracefn fn) { return std::exchange(st.dbtrace, fn); }

info_counterfn info_setcounter(info_counterfn fn) { return std::exchange(st.counter, fn); }
