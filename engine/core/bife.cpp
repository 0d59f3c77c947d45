// The engine's built-in functions (see bife.h).
#include "engine/core/bife.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "comm/chan.h"
#include "comm/usr.h"
#include "comm/xport.h"
#include "engine/core/call.h"
#include "engine/core/fmt.h"
#include "engine/core/pars.h"
#include "engine/core/pw.h"
#include "lang/bifarg.h"
#include "lang/kvldefs.h"
#include "lang/var.h"
#include "runtime/iof.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/mes.h"
#include "runtime/objfile.h"
#include "runtime/path.h"
#include "runtime/str.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// Answers the language functions that report on errors, the session, sequential units, paths and
// files, that build special texts, and that compile, evaluate or call language code. A handler
// receives the result record, the running program and the node of the call; where it takes
// arguments, it evaluates them from that node, checks them, and only then fills the record. A
// negative return is an error, otherwise the return is the kind of the result. bife_reg passes the
// table of function codes and handlers to the evaluator. The handlers share the three hooks held
// here, which the hosting program may set or leave null.
struct bife_state {
    bife_errlinefn errline; // the engine's error line
    bife_inpmodefn inpmode; // the interface's input flags
    bife_lanmsgfn lanmsg;   // application messages
};
// Static storage starts the hooks at null, so a handler has to test a hook before calling it and
// have an answer of its own for the null case.
bife_state st;

// Both ver$(0) and bife_banner answer with this one array, so the two cannot drift apart.
const char BANNER[] = "korval language engine";
const char NOTICE[] = "korval run time";

// Integer argument k (0 first): evaluated, converted with cvlng.
int arg_int(prg_obj *p, prg_node *n, int k, int32_t *out)
{
    bif_tmp v;
    int r = bif_eval(&v, p, n, k);
    if (r < 0)
        return r;
    // The kind test comes before cvlng so that a text argument is refused with E_KIND under the
    // function's own name. After cvlng succeeds, the integer member holds the value.
    if (!bif_isnum(&v.v))
        return bif_err(n, E_KIND);
    if ((r = cvlng(&v)) < 0)
        return r;
    *out = v->integer;
    return 0;
}

// Text argument k as UTF-8 (at most size - 1 bytes).
int arg_utf8(prg_obj *p, prg_node *n, int k, char *out, int size)
{
    bif_tmp v;
    int r = bif_eval(&v, p, n, k);
    if (r < 0)
        return r;
    if (v->kind != K_STR)
        return bif_err(n, E_KIND);
    const char16_t *t = wvarstr_text(v->text);
    // An argument without text storage reads as the empty text. A longer text is cut to the
    // buffer, so callers with a length limit pass a buffer larger than that limit and test the
    // length afterwards.
    wstoutf8(out, t ? t : u"", size, nullptr);
    return 0;
}

int set_utf8(val_rec *res, const char *s)
{
    char16_t buf[1024];
    // When the conversion into the wide buffer reports failure, the original bytes go to
    // bif_settext8 instead, so the caller still gets a result rather than an error from this step.
    if (utf8tows(buf, s, 1024) < 0)
        return bif_settext8(res, s);
    return bif_settext(res, buf, -1);
}

// ---- error state

int errn_f(val_rec *res, prg_obj *, prg_node *) { return bif_setint(res, *err_lastcell()); }

int errl_f(val_rec *res, prg_obj *, prg_node *)
{
    // Without a hook the line comes from the parser's state.
    return bif_setint(res, st.errline ? st.errline() : pars_get().errline);
}

int errm_f(val_rec *res, prg_obj *, prg_node *)
{
    char buf[256];
    return set_utf8(res, errname(buf));
}

int errmes_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t x;
    int r = arg_int(p, n, 0, &x);
    if (r < 0)
        return r;
    if (x < 0)
        return bif_err(n, E_VALUE);
    return bif_settext8(res, getmes(0, 13, x));
}

int mess_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int na = bif_nargs(p, n);
    if (na < 2)
        return bif_err(n, E_SYNTAX);
    // The third argument is optional, and source stays 0 without it, which selects the engine's
    // own messages.
    int32_t no, chapter, source = 0;
    int r;
    if ((r = arg_int(p, n, 0, &no)) < 0 || (r = arg_int(p, n, 1, &chapter)) < 0)
        return r;
    if (na > 2 && (r = arg_int(p, n, 2, &source)) < 0)
        return r;
    if (no < 0 || chapter < 0 || source < 0)
        return bif_err(n, E_VALUE);
    // Only the engine's own messages have their chapter checked against mes_chapters here; for
    // another source the chapter goes to the hook as given.
    if (source == 0) {
        if (chapter >= mes_chapters(0))
            return bif_err(n, E_SYNTAX);
        return bif_settext8(res, getmes(0, chapter, no));
    }
    if (!st.lanmsg)
        return bif_err(n, E_NOTSUP);
    char buf[256] = {};
    // The language passes message then chapter, while the hook takes chapter then message. The
    // value of source is not handed on: any positive source reaches the same hook. The buffer
    // starts zeroed, so a hook that writes nothing yields an empty text.
    if ((r = st.lanmsg(chapter, no, buf)) < 0)
        return r;
    return set_utf8(res, buf);
}

// ---- process and environment

int dir_f(val_rec *res, prg_obj *, prg_node *)
{
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf))
        return seterr_errno("dir$");
    return set_utf8(res, buf);
}

int getenv_f(val_rec *res, prg_obj *p, prg_node *n)
{
    // One UTF-16 unit takes at most 3 bytes in UTF-8, so this holds 256 units and the final zero.
    // A name cut to fit is still far beyond 255 bytes and is refused below, so a shortened name is
    // never looked up.
    char name[256 * 3 + 1];
    int r = arg_utf8(p, n, 0, name, sizeof name);
    if (r < 0)
        return r;
    // The limit counts bytes, not characters: 86 characters of 3 bytes make 258 and are refused.
    if (std::strlen(name) > 255)
        return bif_err(n, E_VALUE);
    const char *v = std::getenv(name);
    // An unset variable and one set to nothing give the same empty text.
    return set_utf8(res, v ? v : "");
}

int kvlpid_f(val_rec *res, prg_obj *, prg_node *) { return bif_setint(res, static_cast<int32_t>(getpid())); }
int kvltyp_f(val_rec *res, prg_obj *, prg_node *) { return bif_setint(res, usrkind(1, 0)); }
int nbruser_f(val_rec *res, prg_obj *, prg_node *) { return bif_setint(res, nbrusr(2)); }

int kvluid_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t k;
    int r = arg_int(p, n, 0, &k);
    if (r < 0)
        return r;
    if (k != 1 && k != 2)
        return bif_err(n, E_VALUE);
    return bif_setint(res, usrgetid(k));
}

int kvlmac_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t k;
    int r = arg_int(p, n, 0, &k);
    if (r < 0)
        return r;
    if (k < -2 || k > 8)
        return bif_err(n, E_VALUE);
    // Numbers 0 to 8 read the host of that folder entry. The two negative ones are moved up by 2
    // for com_hostnm, so -2 asks for its name 0 and -1 for its name 1.
    if (k >= 0)
        return bif_settext8(res, folder_tab[k].host);
    char buf[256] = {};
    if ((r = com_hostnm(k + 2, buf, sizeof buf)) < 0)
        return r;
    return bif_settext8(res, buf);
}

int kvltcp_f(val_rec *res, prg_obj *, prg_node *) { return bif_setint(res, getport()); }

int freemem_f(val_rec *res, prg_obj *, prg_node *)
{
    uint64_t b = kvg_budget(), u = kvg_used();
    // Both counts are unsigned, so the comparison keeps use above the budget from wrapping to a
    // huge number. The result is then capped to fit an integer: with 3 GiB left the answer is
    // 2147483647.
    uint64_t f = b > u ? b - u : 0;
    return bif_setint(res, f > INT32_MAX ? INT32_MAX : static_cast<int32_t>(f));
}

int inpmode_f(val_rec *res, prg_obj *, prg_node *) { return bif_setint(res, st.inpmode ? st.inpmode() : 2); }

// ---- sequential units

// The unit a built-in names by its 4-character name or by its number:
// its slot, 0 for none.
int arg_unit(prg_obj *p, prg_node *n, int *unit)
{
    bif_tmp v;
    int r = bif_eval(&v, p, n, 0);
    if (r < 0)
        return r;
    if (v->kind == K_STR) {
        char name[16];
        // The name is converted into 16 bytes, and a missing text is searched as an empty name.
        // Unlike a number, a name that finds no unit is an error.
        wstostr(name, wvarstr_text(v->text) ? wvarstr_text(v->text) : u"", sizeof name);
        *unit = iof_find(name);
        if (*unit < 1)
            return bif_err(n, E_NOUNIT);
        return 0;
    }
    if (!bif_isnum(&v.v))
        return bif_err(n, E_KIND);
    if ((r = cvlng(&v)) < 0)
        return r;
    // A number: below 0 the terminal (no unit: answers 0); 0 and 1 the
    // default reading and writing units, each the three-blank unit when it
    // is open; from 2 the unit of slot number - 1.
    int32_t k = v->integer;
    if (k < 0) {
        *unit = 0;
        return 0;
    }
    // Here a failed search is no error: if neither the three-blank unit nor the default one is
    // found, the slot stays 0. The three-blank unit wins for reading and writing alike; only the
    // fallback name differs between 0 and 1.
    if (k <= 1) {
        *unit = iof_find("   ");
        if (*unit == 0)
            *unit = iof_find(k == 0 ? " " : "  ");
        return 0;
    }
    // Only the range is checked, not whether the slot is in use. The highest number accepted is
    // IOF_MAX + 1, which gives slot IOF_MAX.
    if (k - 1 > IOF_MAX)
        return bif_err(n, E_NOUNIT);
    *unit = static_cast<int>(k - 1);
    return 0;
}

int kvlnfs_f(val_rec *res, prg_obj *p, prg_node *n)
{
    if (bif_nargs(p, n) != 1)
        return bif_err(n, E_SYNTAX);
    int32_t k;
    int r = arg_int(p, n, 0, &k);
    if (r < 0)
        return r;
    char name[8] = {};
    // This function takes the slot itself, without the shift made by arg_unit: 4 means slot 4 here
    // but slot 3 in kvlioa_f. A number outside the slots leaves the zeroed buffer alone and
    // answers an empty text, not an error.
    if (k >= 1 && k <= IOF_MAX)
        iof_name(k, name);
    return bif_settext8(res, name);
}

int kvlcio_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int u, r = arg_unit(p, n, &u);
    if (r < 0)
        return r;
    // Two functions share this handler, so the function code in word 0 of the node decides which
    // item iof_info is asked for.
    return bif_setint(res, iof_info(u, n->w[0] == F_KVLCIO ? 2 : 1));
}

int kvlioa_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int u, r = arg_unit(p, n, &u);
    if (r < 0)
        return r;
    char name[8] = {};
    iof_name(u, name);
    return bif_settext8(res, name);
}

// ---- texts

int ver_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t k = 0;
    int r = arg_int(p, n, 0, &k);
    if (r < 0)
        return r;
    if (k < 0 || k > 4)
        return bif_err(n, E_VALUE);
    const char *const texts[5] = {BANNER, "", "2.1", "C++20", "Linux"};
    return bif_settext8(res, texts[k]);
}

int cop_f(val_rec *res, prg_obj *, prg_node *) { return bif_settext8(res, NOTICE); }

int format_f(val_rec *res, prg_obj *p, prg_node *n)
{
    bif_tmp f, v;
    int r = bif_eval(&f, p, n, 0);
    if (r < 0)
        return r;
    if (f->kind != K_STR)
        return bif_err(n, E_KIND);
    if ((r = bif_eval(&v, p, n, 1)) < 0)
        return r;
    char fmt[FMT_MAXTEXT * 3 + 1];
    wstostr(fmt, wvarstr_text(f->text) ? wvarstr_text(f->text) : u"", FMT_MAXTEXT + 1);
    char16_t out[FMT_MAXTEXT + 1];
    // The scope is opened before formatting so that an overflow error can be dropped while the
    // text already written to out is kept as the result.
    err_scope scope;
    r = fmt_format(out, &v.v, fmt, 0, nullptr);
    // A number too long for its mask still gives the overflow text.
    if (r == -E_OVERFLOW) {
        scope.forget();
        r = 0;
    }
    // The error is raised again through bif_err so that it carries this function's name.
    if (r == -E_SHAPE)
        return bif_err(n, E_SHAPE);
    if (r < 0)
        return r;
    return bif_settext(res, out, -1);
}

int xcrypt_f(val_rec *res, prg_obj *p, prg_node *n)
{
    bif_tmp v;
    int r = bif_eval(&v, p, n, 0);
    if (r < 0)
        return r;
    if (v->kind != K_STR)
        return bif_err(n, E_KIND);
    // The prefix fills the first 6 positions and the scrambled text is written straight after it,
    // from out + 6. A change of prefix must change that offset and the spare room together.
    char16_t out[PW_BUFSIZE + 8] = u"CRYPT:";
    r = pw_scramble16(wvarstr_text(v->text) ? wvarstr_text(v->text) : u"", nullptr, out + 6);
    if (r < 0)
        return r;
    return bif_settext(res, out, -1);
}

int graph_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int na = bif_nargs(p, n);
    int32_t count = 1, k = 0;
    int r;
    // With two arguments the count comes first and the character second; with a single one it is
    // the character, and the count stays 1.
    if (na >= 2) {
        if ((r = arg_int(p, n, 0, &count)) < 0 || (r = arg_int(p, n, 1, &k)) < 0)
            return r;
    } else if ((r = arg_int(p, n, 0, &k)) < 0) {
        return r;
    }
    // The upper limit of 255 keeps the loop inside out. A count of 0 is accepted and gives an
    // empty text. With k from 0 to 10 the codes run from 149 to 159, so a call with 3 and 2 gives
    // three characters of code 151.
    if (count < 0 || count > 255 || k < 0 || k > 10)
        return bif_err(n, E_VALUE);
    char16_t out[256];
    for (int i = 0; i < count; ++i)
        out[i] = static_cast<char16_t>(149 + k);
    // The length is passed explicitly because the loop writes no final zero.
    return bif_settext(res, out, count);
}

int tab_f(val_rec *res, prg_obj *p, prg_node *n)
{
    if (bif_nargs(p, n) == 0)
        return bif_settext(res, u"\t", 1);
    int32_t k;
    int r = arg_int(p, n, 0, &k);
    if (r < 0)
        return r;
    if (k < 0)
        return bif_err(n, E_VALUE);
    if (k > 4096)
        return bif_err(n, E_VALUE);
    if ((r = val_needtext(res)) < 0)
        return r;
    // With an argument the text starts with the codes 11 and 6, followed by k tabs: an argument of
    // 3 gives five characters, and 0 gives the two codes alone. This differs from the call without
    // arguments, which is one plain tab.
    if ((r = wvarstr_clear(res->text)) < 0 || (r = wvarstr_catc(res->text, 11)) < 0 ||
        (r = wvarstr_catc(res->text, 6)) < 0)
        return r;
    for (int i = 0; i < k; ++i)
        if ((r = wvarstr_catc(res->text, u'\t')) < 0)
            return r;
    // The text was built directly in the record, without bif_settext, so the kind has to be set by
    // hand.
    res->kind = K_STR;
    return K_STR;
}

// ---- files

int filinfo_f(val_rec *res, prg_obj *p, prg_node *n)
{
    char path[256 * 3 + 1];
    int r = arg_utf8(p, n, 0, path, sizeof path);
    if (r < 0)
        return r;
    int32_t k;
    if ((r = arg_int(p, n, 1, &k)) < 0)
        return r;
    if (k < 0 || k > 10)
        return seterr(E_VALUE, path);
    path_desc pd;
    path_parse(&pd, path);
    // The item numbers of kvf_stat start at 1, so 0 to 10 in the language become 1 to 11.
    int64_t x = kvf_stat(&pd, k + 1);
    // A failed query is not raised: the error is cleared, and whatever kvf_stat returned becomes
    // the answer.
    clrerr();
    return bif_setint(res, static_cast<int32_t>(x));
}

// The path arguments: directory, file, extension, then folder (a text or
// an entry 0 to 8 of the folder list; -1: none), volume and host.
int arg_path(prg_obj *p, prg_node *n, path_desc *pd)
{
    char part[6][256 * 3 + 1] = {};
    // A null entry means the part was not given. Directory, file and extension then become empty
    // texts, while folder, volume and host reach path_make as null, so an absent part stays
    // distinct from an empty one.
    const char *given[6] = {};
    int na = bif_nargs(p, n);
    int r;
    for (int k = 0; k < na && k < 6; ++k) {
        bif_tmp v;
        if ((r = bif_eval(&v, p, n, k)) < 0)
            return r;
        if (k == 3 && bif_isnum(&v.v)) {
            if ((r = cvlng(&v)) < 0)
                return r;
            int32_t f = v->integer;
            // An entry from 0 to 8 must also have a name in the folder list. With -1 nothing is
            // stored, and the folder counts as not given.
            if (f < -1 || f > 8 || (f >= 0 && !folder_tab[f].name[0]))
                return bif_err(n, E_VALUE);
            if (f >= 0) {
                std::snprintf(part[k], sizeof part[k], "%s", folder_tab[f].name);
                given[k] = part[k];
            }
            continue;
        }
        if (v->kind != K_STR)
            return bif_err(n, E_KIND);
        wstoutf8(part[k], wvarstr_text(v->text) ? wvarstr_text(v->text) : u"", sizeof part[k], nullptr);
        if (k == 2 && std::strlen(part[k]) > 12)
            return bif_err(n, E_VALUE);
        if (k == 4 && std::strlen(part[k]) > 1)
            return bif_err(n, E_VALUE);
        given[k] = part[k];
    }
    // The count is tested after the loop, so an argument that fails to evaluate or has a wrong
    // kind is reported ahead of a missing one.
    if (na < 3)
        return bif_err(n, E_SYNTAX);
    for (int k = 0; k < 6; ++k)
        if (given[k] && std::strlen(given[k]) > 255)
            return bif_err(n, E_VALUE);
    return path_make(pd, given[0] ? given[0] : "", given[1] ? given[1] : "", given[2] ? given[2] : "",
                     given[3], given[4], given[5]);
}

int filpath_f(val_rec *res, prg_obj *p, prg_node *n)
{
    path_desc pd;
    int r = arg_path(p, n, &pd);
    if (r < 0)
        return r;
    char phys[256] = {};
    clrerr();
    int rr = kvf_resolve(&pd, phys);
    // A path that cannot be resolved is not raised as an error. Its number is kept aside, and the
    // text is returned with whatever phys holds.
    int keep = rr < 0 ? -rr : 0;
    char out[600];
    if (pd.host && pd.host[0])
        std::snprintf(out, sizeof out, "%s@%s", pd.host, phys);
    else
        std::snprintf(out, sizeof out, "%s", phys);
    // The result is stored before the status is written to the last-error cell, so nothing done
    // while storing can overwrite it. The program reads the status with the function behind
    // errn_f; 0 means the path was resolved.
    r = set_utf8(res, out);
    *err_lastcell() = static_cast<int16_t>(keep);
    return r;
}

int filcom_f(val_rec *res, prg_obj *p, prg_node *n)
{
    path_desc pd;
    int r = arg_path(p, n, &pd);
    if (r < 0)
        return r;
    // The pool serves only this open file, and each later exit has to free it.
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    int h = kvf_open(pool, &pd, "r");
    if (h < 0) {
        kvg_free(pool);
        return h;
    }
    obj_hdr hdr{};
    int hr;
    {
        err_scope scope;
        // A header that is absent or cannot be read gives an empty text, and its error is
        // forgotten. A file that cannot be opened, by contrast, has already returned an error
        // above.
        hr = rd_fheader(h, &hdr);
        if (hr <= 0)
            scope.forget();
    }
    kvf_close(h);
    kvg_free(pool);
    return set_utf8(res, hr > 0 ? hdr.text : "");
}

// ---- compiling expression texts

// The text of a parse or evalue call, as "@" and UTF-8, into a buffer of
// the default pool (*out, to free with kvg_dfree).
int expr_text(prg_obj *p, prg_node *n, char **out)
{
    int a = bif_arg(p, n, 0);
    if (a == 0)
        return bif_err(n, E_SYNTAX);
    var_desc *d = nullptr;
    int first = 0, last = 0;
    bif_tmp v;
    // The argument comes back in one of two forms: a variable with a range of elements in d, first
    // and last, or a computed value in v with d left null.
    int r = varargref(p, prg_exp(p, a), &d, &first, &last, &v.v);
    if (r < 0) {
        if (errlast() == E_KIND)
            return seterr(E_KIND, kwname(KW_FUNC, F_EVALUE));
        return r;
    }
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    const char16_t *text = u"";
    char16_t *joined = nullptr;
    if (d) {
        // The elements are joined into one text allocated in the pool, so the pool must live until
        // the text has been converted into buf.
        if ((r = varjoin(d, first, last, &joined, pool)) < 0) {
            kvg_free(pool);
            return r;
        }
        text = joined ? joined : u"";
    } else if (wvarstr_text(v->text)) {
        text = wvarstr_text(v->text);
    }
    bool expand = false;
    if (bif_nargs(p, n) > 1) {
        int32_t flag;
        if ((r = arg_int(p, n, 1, &flag)) < 0) {
            kvg_free(pool);
            return r;
        }
        // Keywords are expanded only when a second argument is given and equals 0; without it the
        // text is used as it stands.
        expand = flag == 0;
    }
    int len = wslen(text);
    // Three bytes for each UTF-16 unit, plus the leading "@" and the final zero: a text of 10
    // units gives 32.
    int size = 3 * len + 2;
    char *buf = static_cast<char *>(kvg_dmalloc(static_cast<size_t>(size) * 2 + 2));
    if (!buf) {
        kvg_free(pool);
        return -errlast();
    }
    buf[0] = '@';
    wstoutf8(buf + 1, text, size, nullptr);
    kvg_free(pool);
    if (expand) {
        // A coded keyword (two or three bytes) spells out as a name of at
        // most 12 characters: eight times the text is room enough.
        char *ex = static_cast<char *>(kvg_dmalloc(static_cast<size_t>(size) * 8 + 2));
        if (!ex) {
            kvg_dfree(buf);
            return -errlast();
        }
        kwexpand(ex, buf);
        kvg_dfree(buf);
        buf = ex;
    }
    *out = buf;
    return 0;
}

// Compiles the text into a temporary object and, for evalue, evaluates it.
int compile_run(val_rec *res, prg_obj *p, prg_node *n, bool eval)
{
    char *text = nullptr;
    int r = expr_text(p, n, &text);
    if (r < 0)
        return r;
    prg_obj o{};
    if ((r = cobjinit(&o, 0)) < 0) {
        kvg_dfree(text);
        return r;
    }
    int entry = pars_string(&o, text);
    kvg_dfree(text);
    // In parse mode a compile error is an answer, not a failure: its number becomes the result,
    // and both the error and the last-error cell are cleared. On success the result is 0, and the
    // cell receives word 0 of the expression's root node, which must be read before the object is
    // freed.
    if (!eval) {
        if (entry < 0) {
            int e = -entry;
            clrerr();
            *err_lastcell() = 0;
            prg_free(&o);
            return bif_setint(res, e);
        }
        *err_lastcell() = static_cast<int16_t>(prg_exp(&o, entry)->w[0]);
        prg_free(&o);
        return bif_setint(res, 0);
    }
    // The temporary object has to outlive the evaluation, since calcchk walks its nodes. Here a
    // compile error is returned as an error of the call.
    if (entry >= 0)
        r = calcchk(res, &o, entry);
    else
        r = entry;
    prg_free(&o);
    return r;
}

int parse_f(val_rec *res, prg_obj *p, prg_node *n) { return compile_run(res, p, n, false); }
int evalue_f(val_rec *res, prg_obj *p, prg_node *n) { return compile_run(res, p, n, true); }

// ---- calling a label as a function

int func_f(val_rec *res, prg_obj *p, prg_node *n)
{
    char prog[256] = "", label[256] = "";
    int nn = n->w[3];
    // Word 3 of the node is the number of the name expression, tested against the table before
    // use; word 4 starts the argument list, or is 0 without arguments.
    if (nn < 1 || nn > p->t_exp.count)
        return bif_err(n, E_SYNTAX);
    prg_node *name = prg_exp(p, nn);
    if (name->w[0] == N_NAME) {
        const char *a = cst_ide(p, name->w[3]);
        const char *b = name->w[4] ? cst_ide(p, name->w[4]) : nullptr;
        if (!a || (name->w[4] && !b))
            return bif_err(n, E_SYNTAX);
        // With two identifiers the first is the program and the second the label; a single one is
        // the label. An empty program name makes call_sub look in the calling program.
        std::snprintf(b ? prog : label, 256, "%s", a);
        if (b)
            std::snprintf(label, sizeof label, "%s", b);
    } else {
        char text[512];
        bif_tmp v;
        int r = calcchk(&v.v, p, nn);
        if (r < 0)
            return r;
        if (v->kind != K_STR)
            return bif_err(n, E_KIND);
        wstoutf8(text, wvarstr_text(v->text) ? wvarstr_text(v->text) : u"", sizeof text, nullptr);
        // The split is at the first dot, so "a.b.c" names program "a" and label "b.c". Without a
        // dot the whole text is the label.
        const char *dot = std::strchr(text, '.');
        if (dot) {
            std::snprintf(prog, sizeof prog, "%.*s", static_cast<int>(dot - text), text);
            std::snprintf(label, sizeof label, "%.255s", dot + 1);
        } else {
            std::snprintf(label, sizeof label, "%.255s", text);
        }
    }
    if (!label[0])
        return bif_err(n, E_KIND);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    arg_ent *args = nullptr;
    int r = 0;
    // The opcode passed here only supplies the name shown in errors. If call_args fails it
    // releases what it built and leaves args null, which args_free accepts.
    if (n->w[4])
        r = call_args(p, n->w[4], pool, I_CALL, &args);
    if (r >= 0) {
        // The kind is reset first, so a routine that sets no result yields K_NONE instead of a
        // leftover kind. Because a result record is passed, prg_run refuses a label that heads a
        // subprogram with E_NOLABEL.
        res->kind = K_NONE;
        r = call_sub(p, prog, label, args, res);
    }
    // The argument values are released while the array is still valid, because the array itself
    // lies in the pool freed next. A failure to free the pool is reported only if the call
    // succeeded.
    args_free(args);
    int f = kvg_free(pool);
    if (r >= 0 && f < 0)
        r = f;
    return r < 0 ? r : res->kind;
}

// A function code reaches its handler only through this table. Two codes may share a handler, as
// F_KVLCIO and F_KVLSEEK do, provided it tells them apart by word 0 of the node.
const eval_ent HANDLERS[] = {
    {F_ERRN, errn_f},     {F_ERRL, errl_f},       {F_ERRM, errm_f},       {F_ERRMESS, errmes_f},
    {F_MESS, mess_f},     {F_DIRS, dir_f},        {F_GETENVS, getenv_f},  {F_KVLPID, kvlpid_f},
    {F_KVLTYP, kvltyp_f}, {F_NBRUSER, nbruser_f}, {F_KVLUID, kvluid_f},   {F_KVLMAC, kvlmac_f},
    {F_KVLTCP, kvltcp_f}, {F_FREEMEM, freemem_f}, {F_INPMODE, inpmode_f}, {F_KVLNFS, kvlnfs_f},
    {F_KVLCIO, kvlcio_f}, {F_KVLSEEK, kvlcio_f},  {F_KVLIOA, kvlioa_f},   {F_VERS, ver_f},
    {F_COPS, cop_f},      {F_FORMATS, format_f},  {F_XCRYPT, xcrypt_f},   {F_GRAPHS, graph_f},
    {F_TABS, tab_f},      {F_FILINFO, filinfo_f}, {F_FILPATH, filpath_f}, {F_FILCOM, filcom_f},
    {F_PARSE, parse_f},   {F_EVALUE, evalue_f},   {F_FUNC, func_f},
};

} // namespace

void bife_reg(eval_tab *t) { evalregs(t, HANDLERS); }

// Passing null puts the parser's line back in use; keeping the returned hook lets a caller restore
// it later.
bife_errlinefn bife_seterrline(bife_errlinefn fn) { return std::exchange(st.errline, fn); }

// With null the input flags read as 2 again.
bife_inpmodefn bife_setinpmode(bife_inpmodefn fn) { return std::exchange(st.inpmode, fn); }

// With null, mess_f answers E_NOTSUP for any source other than 0.
bife_lanmsgfn bife_setlanmsg(bife_lanmsgfn fn) { return std::exchange(st.lanmsg, fn); }

bife_lanmsgfn bife_lanmsg() { return st.lanmsg; }

// The pointer is to a constant array that lives as long as the program, so the caller must not
// free it.
const char *bife_banner() { return BANNER; }
