// Handlers of the sequential-unit instructions (see seqins.h).
#include "engine/data/seqins.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "comm/chan.h"
#include "comm/usr.h"
#include "comm/xport.h"
#include "engine/core/instab.h"
#include "engine/core/sesins.h"
#include "engine/core/start.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/iof.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/tra.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// Names of the default units.
const char U_READ[] = " ";
const char U_WRITE[] = "  ";
const char U_BOTH[] = "   ";

// Module state.
struct seq_state {
    int32_t code;   // Setcod
    uint8_t kvlium; // default character format (system variable kvlium)
};
seq_state st;

// A local value record freed on every path.
using tmp = cst_tmp;

const char *kwof(prg_node *in) { return kwname(KW_INSTR, in->w[0]); }

bool is_open(const char *name) { return iof_find(name) > 0; }

// The name of the unit an instruction names (w = its class entry), into
// out (5 bytes); false when the instruction names none.
} // namespace

int seq_unitname(prg_obj *p, int w, char *out, bool *named)
{
    *named = false;
    out[0] = 0;
    if (w == 0)
        return 0;
    cla_ent *c = prg_cla(p, w);
    if (!c)
        return seterr(E_BADARG, "unit");
    if (c->code != 0)
        return seterr(E_NOCLASS, idnfmt(p, w, 0));
    const char *id = cst_ide(p, c->name);
    if (!id)
        return seterr(E_BADARG, "unit");
    std::snprintf(out, 5, "%s", id);
    *named = true;
    return 0;
}

namespace {

int read_unit(prg_obj *p, int w, char *out)
{
    bool named;
    int r = seq_unitname(p, w, out, &named);
    if (r < 0 || named)
        return r;
    std::strcpy(out, is_open(U_BOTH) ? U_BOTH : U_READ);
    return 0;
}

int write_unit(prg_obj *p, int w, char *out)
{
    bool named;
    int r = seq_unitname(p, w, out, &named);
    if (r < 0 || named)
        return r;
    std::strcpy(out, is_open(U_BOTH) ? U_BOTH : U_WRITE);
    return 0;
}

// The storage of a text system variable of class "S" (null when it is
// not registered or has an access routine of its own).
const char *sysv_cell(int number)
{
    var_desc *d = nullptr;
    err_scope scope;
    const char *cell = nullptr;
    if (sysv_class() && varlookup(sysv_class(), kwcode(KW_SYSV, number), &d) > 0 && d && !d->access &&
        d->kind == K_STR8)
        cell = static_cast<const char *>(varaddr(d, nullptr, 0));
    if (!cell)
        scope.forget();
    return cell;
}

// The process-wide unit defaults follow the system variables kvlium,
// kvlifs and kvlirs, which programs may change at any time: their storage
// is read before each transfer.
void sync_defaults()
{
    static const char *fs = sysv_cell(SV_KVLIFS);
    static const char *rs = sysv_cell(SV_KVLIRS);
    if (fs)
        iof_setdeffsep(static_cast<uint8_t>(fs[0]));
    if (rs) {
        char sep[3] = {rs[0], rs[0] ? rs[1] : '\0', 0};
        iof_setdefrsep(sep);
    }
    iof_setdefformat(st.kvlium);
}

int eval_text8(prg_obj *p, int node, prg_node *in, char *out, int size)
{
    out[0] = 0;
    if (node == 0)
        return 0;
    tmp v;
    int r = calcchk(&v.v, p, node);
    if (r < 0)
        return r;
    if (v.v.kind != K_STR)
        return seterr(E_KIND, kwof(in));
    wstoutf8(out, wvarstr_text(v.v.text) ? wvarstr_text(v.v.text) : u"", size, nullptr);
    return 0;
}

int eval_int(prg_obj *p, int node, int32_t dflt, int32_t *out)
{
    *out = dflt;
    if (node == 0)
        return 0;
    return calcint(p, node, out);
}

// What a unit wrote must reach its peer before the unit waits for an
// answer (a connection, or a file open for reading and writing).
int flush_before_read(const char *name)
{
    int u = iof_find(name);
    return u > 0 ? fl_iof(u) : 0;
}

// ---- variable ranges

struct var_run {
    var_desc *d;
    int16_t idx[VAR_MAXDIM];
    int n;     // indexes of one element (d->ndim)
    int count; // elements in the run
};

// A variable reference stands for one element, or with one index fewer for
// every element of its last dimension.
int var_range(prg_obj *p, int node, const char *who, var_run *run)
{
    if (node < 1 || node > p->t_exp.count)
        return seterr(E_BADARG, who);
    prg_node *e = prg_exp(p, node);
    if (e->w[0] != N_VAR && e->w[0] != N_SYSVAR)
        return seterr(E_BADARG, who);
    int sel, ref;
    int ni = varidx(p, e, &sel, &ref, run->idx);
    if (ni < 0)
        return ni;
    int r = varfind(p, sel, ref, &run->d, 0);
    if (r < 0)
        return r;
    int nd = run->d->ndim;
    if (ni == nd) {
        run->n = ni;
        run->count = 1;
        return 0;
    }
    if (ni != nd - 1) {
        char nm[256];
        return seterr(E_NDIM, varname(run->d, nm));
    }
    int sizes[VAR_MAXDIM], lowers[VAR_MAXDIM];
    if ((r = give_vrange(run->d, sizes, lowers, VAR_MAXDIM)) < 0)
        return r;
    run->idx[nd - 1] = static_cast<int16_t>(lowers[nd - 1]);
    run->n = nd;
    run->count = nd == 1 && run->d->access ? run->d->size : sizes[nd - 1];
    return 0;
}

void run_step(var_run *run) { run->idx[run->n - 1]++; }

// ---- opening and closing

int openio_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int mode;
    const char *dflt;
    switch (in->w[0]) {
    case I_OPENI:
        mode = 1;
        dflt = U_READ;
        break;
    case I_OPENO:
        mode = 2;
        dflt = U_WRITE;
        break;
    case I_OPENIO:
        mode = 3;
        dflt = U_BOTH;
        break;
    default: return seterr(E_BADARG, "openio_i");
    }
    char file[256 * 3 + 1];
    int r = eval_text8(p, in->w[3], in, file, sizeof file);
    if (r < 0)
        return r;
    if (std::strlen(file) > 255)
        return seterr(E_VALUE, kwof(in));
    int32_t pos;
    if ((r = eval_int(p, in->w[4], mode == 2 ? -1 : 0, &pos)) < 0)
        return r;
    char name[8];
    bool named;
    if ((r = seq_unitname(p, in->w[5], name, &named)) < 0)
        return r;
    if (named) {
        if (is_open(name) && (r = cl_iofnam(name)) < 0)
            return r;
    } else {
        if (is_open(U_BOTH)) {
            if ((r = cl_iofnam(U_BOTH)) < 0)
                return r;
        } else if (is_open(dflt) && (r = cl_iofnam(dflt)) < 0) {
            return r;
        }
        std::strcpy(name, dflt);
    }
    if (!file[0])
        return in->w[2];
    sync_defaults();
    if ((r = op_iof(file, pos, name, 1, mode)) < 0)
        return r;
    return in->w[2];
}

int opsock_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    if (!in->w[3] && !in->w[4] && !in->w[5])
        return seterr(E_BADARG, kwof(in));
    char host[256 * 3 + 1];
    int r = eval_text8(p, in->w[3], in, host, sizeof host);
    if (r < 0)
        return r;
    int32_t port;
    if ((r = eval_int(p, in->w[4], 0, &port)) < 0)
        return r;
    char name[8];
    bool named;
    if ((r = seq_unitname(p, in->w[5], name, &named)) < 0)
        return r;
    if (!named)
        std::strcpy(name, U_BOTH);
    if (is_open(name) && (r = cl_iofnam(name)) < 0)
        return r;
    if (!host[0] || port == 0)
        return in->w[2];
    if (port < 0 || port > 65535)
        return seterr(E_VALUE, kwof(in));
    sync_defaults();
    if ((r = op_iof(host, port, name, 1, 4)) < 0)
        return r;
    return in->w[2];
}

int seek_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int whence = in->w[3] == I_FIRST ? SEEK_SET : in->w[3] == I_LAST ? SEEK_END : SEEK_CUR;
    int32_t off;
    int r = eval_int(p, in->w[4], 0, &off);
    if (r < 0)
        return r;
    char name[8];
    bool named;
    if ((r = seq_unitname(p, in->w[5], name, &named)) < 0)
        return r;
    if (!named) {
        if (is_open(U_BOTH))
            std::strcpy(name, U_BOTH);
        else if (off != 0 || whence != SEEK_CUR)
            std::strcpy(name, U_READ);
        else
            std::strcpy(name, U_WRITE);
    }
    if ((r = sk_iof(name, off, whence)) < 0)
        return r;
    return in->w[2];
}

// ---- text records

int wrseq_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    if (!in->w[4])
        return seterr(E_BADARG, "wrseq_i");
    char name[8];
    int r = write_unit(p, in->w[5], name);
    if (r < 0)
        return r;
    sync_defaults();
    int written = 0;
    bool last_sep = false;
    tmp v;
    int count = p->t_exp.count;
    int steps = 0;
    for (int e = in->w[4]; e != 0; ++steps) {
        if (e < 1 || e > count || steps > count)
            return seterr(E_BADARG, "wrseq_i");
        prg_node *el = prg_exp(p, e);
        int next = el->w[5];
        if (el->w[0] == N_EMPTY || el->w[0] == 0) {
            last_sep = true;
            e = next;
            continue;
        }
        last_sep = false;
        if ((r = calcchk(&v.v, p, e)) < 0)
            return r;
        // As an assignment to a growable text: a date is its eight-digit
        // text.
        if (v.v.kind != K_STR && (r = rsconv(&v.v, K_STR)) < 0)
            return r;
        if (written > 0 && (r = wr_ioffsep(name)) < 0)
            return r;
        const char16_t *t = wvarstr_text(v.v.text);
        if ((r = wr_iofval(name, t ? t : u"")) < 0)
            return r;
        ++written;
        e = next;
    }
    if (written == 0)
        return in->w[2];
    r = last_sep ? wr_ioffsep(name) : wr_iofrsep(name);
    if (r < 0)
        return r;
    return in->w[2];
}

// Characters a field for an element of kind k (length len) may hold.
int field_room(int k, int len)
{
    switch (k) {
    case K_STR8:
    case K_STR8Z:
    case K_WSTR: return len > 0 ? len : 255;
    case K_STR: {
        int size = typsize(K_STR, len) / 2;
        return size > VARSTR_MAX ? VARSTR_MAX : size;
    }
    default: return 255;
    }
}

// Stores a field's text into an element: an empty field clears it.
int store_field(var_desc *d, const int16_t *idx, int ni, const char16_t *text)
{
    if (!text[0])
        return varclr(d, idx, ni);
    val_rec v{};
    int r = cst_settext16(&v, text);
    if (r >= 0)
        r = varputconv(d, idx, ni, &v);
    cst_freetmp(&v);
    return r;
}

int rdseq_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    if (!in->w[4])
        return seterr(E_BADARG, "rdseq_i");
    char name[8];
    int r = read_unit(p, in->w[5], name);
    if (r < 0)
        return r;
    sync_defaults();
    if ((r = flush_before_read(name)) < 0)
        return r;
    char16_t *buf = nullptr;
    int bufroom = 0;
    bool eor = false, eof = false;
    int count = p->t_exp.count, steps = 0;
    for (int e = in->w[4]; e != 0 && r >= 0; ++steps) {
        if (e < 1 || e > count || steps > count) {
            r = seterr(E_BADARG, "rdseq_i");
            break;
        }
        var_run run{};
        if ((r = var_range(p, e, "rdseq_i", &run)) < 0)
            break;
        int room = field_room(run.d->kind, run.d->len);
        if (room + 1 > bufroom) {
            // A first pass has no buffer yet: freeing none would record
            // an error that a later report would name.
            if (buf)
                kvg_dfree(buf);
            buf = static_cast<char16_t *>(kvg_dmalloc(static_cast<size_t>(room + 1) * sizeof(char16_t)));
            if (!buf) {
                r = -errlast();
                break;
            }
            bufroom = room + 1;
        }
        for (int k = 0; k < run.count && r >= 0; ++k, run_step(&run)) {
            buf[0] = 0;
            if (!eor && !eof) {
                int end = 0;
                int got = rd_ioffld(name, buf, room, &end);
                if (got < 0) {
                    r = got;
                    break;
                }
                if (got == 0) {
                    // The end of the file: a last field without a separator
                    // still counts, then every element is empty.
                    if (buf[0])
                        eor = true;
                    else
                        eof = true;
                }
                if (end)
                    eor = true;
                if (eof)
                    buf[0] = 0;
            }
            r = store_field(run.d, run.idx, run.n, buf);
        }
        e = prg_exp(p, e)->w[5];
    }
    if (buf)
        kvg_dfree(buf);
    if (r < 0)
        return r;
    // A record not read to its end leaves its other fields for the next
    // reading instruction.
    if ((r = fstat_set(eof ? 1 : 0)) < 0)
        return r;
    return in->w[2];
}

// ---- stored values

// Writes one value in its stored form for kind k (length len).
int put_value(const char *unit, val_rec *v, int k, int len)
{
    int size = typsize(k, len);
    if (size <= 0)
        return seterr(E_KIND, "putseq_i");
    uint8_t small[64];
    uint8_t *buf = size <= static_cast<int>(sizeof small)
                       ? small
                       : static_cast<uint8_t *>(kvg_dmalloc(static_cast<size_t>(size)));
    if (!buf)
        return -errlast();
    std::memset(buf, 0, static_cast<size_t>(size));
    int r = st_val(buf, k, len, v, 0);
    if (r >= 0) {
        int bytes = k == K_BLOCK ? 4 + static_cast<int>(be_get32(buf)) : size;
        r = wr_iof(unit, buf, bytes);
    }
    if (buf != small)
        kvg_dfree(buf);
    return r;
}

int putseq_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    tmp c;
    int r = calcchk(&c.v, p, in->w[3]);
    if (r < 0)
        return r;
    if (c.v.kind != K_INT)
        return seterr(E_KIND, "");
    int32_t left = c.v.integer;
    if (!in->w[4])
        return seterr(E_BADARG, "putseq_i");
    char name[8];
    if ((r = write_unit(p, in->w[5], name)) < 0)
        return r;
    int count = p->t_exp.count, steps = 0;
    for (int e = in->w[4]; e != 0 && left > 0; ++steps) {
        if (e < 1 || e > count || steps > count)
            return seterr(E_BADARG, "putseq_i");
        prg_node *el = prg_exp(p, e);
        if (el->w[0] == N_VAR || el->w[0] == N_SYSVAR) {
            var_run run{};
            if ((r = var_range(p, e, "putseq_i", &run)) < 0)
                return r;
            for (int k = 0; k < run.count && left > 0; ++k, run_step(&run), --left) {
                tmp v;
                if ((r = varget(run.d, run.idx, run.n, &v.v)) < 0)
                    return r;
                if ((r = put_value(name, &v.v, run.d->kind, run.d->len)) < 0)
                    return r;
            }
        } else {
            tmp v;
            if ((r = calcchk(&v.v, p, e)) < 0)
                return r;
            int k = v.v.kind == K_STR ? static_cast<int>(K_WSTR) : static_cast<int>(v.v.kind);
            int len = 0;
            if (k == K_WSTR)
                len = wvarstr_len(v.v.text) > 255 ? 255 : wvarstr_len(v.v.text);
            if ((r = put_value(name, &v.v, k, len)) < 0)
                return r;
            --left;
        }
        e = el->w[5];
    }
    return in->w[2];
}

// Reads one element's stored form; from the end of the file on, zero
// bytes.  *eof is set when the file ended.
int get_value(const char *unit, var_desc *d, const int16_t *idx, int ni, bool *eof)
{
    int size = typsize(d->kind, d->len);
    if (size <= 0)
        return seterr(E_KIND, "getseq_i");
    auto *buf = static_cast<uint8_t *>(kvg_dmalloc(static_cast<size_t>(size)));
    if (!buf)
        return -errlast();
    std::memset(buf, 0, static_cast<size_t>(size));
    int r = 0;
    if (!*eof) {
        if (d->kind == K_BLOCK) {
            uint8_t lb[4] = {0, 0, 0, 0};
            int got = rd_iof(unit, lb, 4);
            if (got < 0)
                r = got;
            else if (got < 4)
                *eof = true;
            else {
                uint32_t len = be_get32(lb);
                if (len > static_cast<uint32_t>(size - 4))
                    r = seterr(E_VALUE, "getseq_i");
                else {
                    be_put32(buf, len);
                    got = len ? rd_iof(unit, buf + 4, static_cast<int>(len)) : 0;
                    if (got < 0)
                        r = got;
                    else if (static_cast<uint32_t>(got) < len) {
                        *eof = true;
                        std::memset(buf, 0, static_cast<size_t>(size));
                    }
                }
            }
        } else {
            int got = rd_iof(unit, buf, size);
            if (got < 0)
                r = got;
            else if (got < size) {
                *eof = true;
                std::memset(buf, 0, static_cast<size_t>(size));
            }
        }
    }
    if (r >= 0) {
        val_rec v{};
        r = ld_val(&v, buf, d->kind, d->len, 0);
        if (r >= 0)
            r = varput(d, idx, ni, &v);
        cst_freetmp(&v);
    }
    kvg_dfree(buf);
    return r;
}

int getseq_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int32_t left;
    int r = calcint(p, in->w[3], &left);
    if (r < 0)
        return r;
    if (!in->w[4])
        return seterr(E_BADARG, kwof(in));
    char name[8];
    if ((r = read_unit(p, in->w[5], name)) < 0)
        return r;
    if ((r = flush_before_read(name)) < 0)
        return r;
    bool eof = false;
    int count = p->t_exp.count, steps = 0;
    for (int e = in->w[4]; e != 0 && left > 0; ++steps) {
        if (e < 1 || e > count || steps > count)
            return seterr(E_BADARG, kwof(in));
        var_run run{};
        if ((r = var_range(p, e, kwof(in), &run)) < 0)
            return r;
        for (int k = 0; k < run.count && left > 0; ++k, run_step(&run), --left)
            if ((r = get_value(name, run.d, run.idx, run.n, &eof)) < 0)
                return r;
        e = prg_exp(p, e)->w[5];
    }
    if ((r = fstat_set(eof ? 1 : 0)) < 0)
        return r;
    return in->w[2];
}

// ---- settings

int iomode_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int setting = in->w[5];
    tmp v;
    int r = calcchk(&v.v, p, in->w[3]);
    if (r < 0)
        return r;
    char16_t text[3] = {0, 0, 0};
    if (setting == SV_KVLIUM) {
        if (v.v.kind != K_INT && v.v.kind != K_DEC && v.v.kind != K_DBL)
            return seterr(E_KIND, kwof(in));
        int32_t x;
        if ((r = cvlng(&v.v)) < 0 || (r = exintg(&v.v, &x)) < 0)
            return r;
        text[0] = static_cast<char16_t>(x & 0xFF);
        if (text[0] == 0)
            text[0] = 0;
    } else if (setting == SV_KVLIFS || setting == SV_KVLIRS) {
        if (v.v.kind != K_STR)
            return seterr(E_KIND, kwof(in));
        const char16_t *t = wvarstr_text(v.v.text);
        if (t && t[0]) {
            text[0] = t[0];
            if (setting == SV_KVLIRS)
                text[1] = t[1];
        }
    } else {
        return seterr(E_BADARG, kwof(in));
    }
    char name[8];
    bool named;
    if ((r = seq_unitname(p, in->w[4], name, &named)) < 0)
        return r;
    if (!named)
        return in->w[2];
    if ((r = iof_setsep(setting, name, text)) < 0)
        return r;
    return in->w[2];
}

int sleep_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int32_t s;
    int r = calcint(p, in->w[3], &s);
    if (r < 0)
        return r;
    // A signal cuts the pause short; the rest is slept.
    for (unsigned left = s > 0 ? static_cast<unsigned>(s) : 0; left > 0;)
        left = sleep(left);
    return in->w[2];
}

int setcod_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int32_t x;
    int r = calcint(p, in->w[3], &x);
    if (r < 0)
        return r;
    st.code = x;
    return in->w[2];
}

int stinfops_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int bit, maxlen;
    switch (in->w[0]) {
    case I_SETFCT:
        bit = UF_FUNC;
        maxlen = 17;
        break;
    case I_SETGUS:
        bit = UF_USER;
        maxlen = 10;
        break;
    case I_SETMDU:
        bit = UF_MODE;
        maxlen = 0;
        break;
    default: return seterr(E_BADARG, "stinfops_i");
    }
    tmp v;
    int r = calcchk(&v.v, p, in->w[3]);
    if (r < 0)
        return r;
    // Without a record of this engine in the session registry nothing is
    // kept.
    if (usrgetid(1) <= 0)
        return in->w[2];
    if (maxlen == 0) {
        int32_t x;
        if ((r = cvlng(&v.v)) < 0 || (r = exintg(&v.v, &x)) < 0)
            return r;
        r = usrsti(1, bit, x, nullptr);
    } else {
        if (v.v.kind != K_STR)
            return seterr(E_KIND, kwof(in));
        char text[64];
        wstoutf8(text, wvarstr_text(v.v.text) ? wvarstr_text(v.v.text) : u"", maxlen + 1, nullptr);
        r = usrsti(1, bit, 0, text);
    }
    if (r < 0)
        return r;
    return in->w[2];
}

// ---- Opkvld

constexpr int OPK_LEVEL = 66; // the protocol level announced to the remote engine
constexpr int SVC_ENGINE = 7; // the engine service of a host's launcher

void no_hangup() {}

// This host's own name goes to the local launcher, as the empty host.
const char *route_host(const char *host)
{
    const host_ent *self = com_hostent(1);
    return self && self->name[0] && std::strcmp(host, self->name) == 0 ? "" : host;
}

seq_rmtsvc rmt; // the exchange with a remote engine (the interface layer's)

// The text of system variable `number` in 16 bits (empty when it has none).
void sysv_text(int number, char16_t *out, int size)
{
    out[0] = 0;
    err_scope scope;
    var_desc *d = nullptr;
    val_rec v{};
    if (sysv_class() && varlookup(sysv_class(), kwcode(KW_SYSV, number), &d) > 0 && d &&
        varget(d, nullptr, 0, &v) >= 0 && v.kind == K_STR && wvarstr_text(v.text)) {
        const char16_t *t = wvarstr_text(v.text);
        int k = 0;
        for (; t[k] && k < size - 1; k++)
            out[k] = t[k];
        out[k] = 0;
    }
    cst_freetmp(&v);
}

// One start-up record: the text of the next node of the parameter chain
// (which becomes the current one) when there is one, else the default;
// traced after `label` unless it is null (the password).
int opk_param(prg_obj *p, prg_node *in, int *cur, const char16_t *dflt, const char *unit, const char *label)
{
    tmp v;
    const char16_t *text = dflt;
    // -1: before the first parameter.
    int next = *cur == -1 ? in->w[4] : *cur > 0 ? prg_exp(p, *cur)->w[5] : 0;
    if (next > 0) {
        int r = calcchk(&v.v, p, next);
        if (r < 0)
            return r;
        if (v.v.kind != K_STR)
            return seterr(E_KIND, kwof(in));
        text = wvarstr_text(v.v.text) ? wvarstr_text(v.v.text) : u"";
        *cur = next;
    }
    if (label) {
        tra_puts(label, 2);
        tra_wputs(text, 2);
        tra_puts("\n", 2);
    }
    int r = wr_iofval(unit, text);
    return r < 0 ? r : wr_iofrsep(unit);
}

// When element 3 of dbglog names a file, the exchange is traced there.
void opk_trace()
{
    err_scope scope;
    var_desc *d = nullptr;
    val_rec v{};
    int16_t idx = 3;
    if (sysv_class() && varlookup(sysv_class(), kwcode(KW_SYSV, SV_DBGLOG), &d) > 0 && d &&
        varget(d, &idx, 1, &v) >= 0 && v.kind == K_STR && wvarstr_text(v.text) && wvarstr_text(v.text)[0]) {
        char path[512];
        wstoutf8(path, wvarstr_text(v.text), sizeof path, nullptr);
        tra_open(path, 2);
    }
    cst_freetmp(&v);
}

// The 17 start-up records of the remote engine: application, protocol
// "150066", language, user, password, five empty records, "5", six
// empty records.
int opk_startup(prg_obj *p, prg_node *in, const char *unit)
{
    char16_t dflt[256];
    int cur = -1; // before the first parameter
    // The application: the first parameter, passed over when it is an
    // integer (the next one is then used).
    int first = in->w[4];
    if (first > 0) {
        tmp v;
        int r = calcchk(&v.v, p, first);
        if (r < 0)
            return r;
        if (v.v.kind == K_INT)
            cur = first;
    }
    sysv_text(SV_NOMAP, dflt, 256);
    int r = opk_param(p, in, &cur, dflt, unit, "Application:  ");
    if (r >= 0) {
        char16_t proto[16];
        char text[16];
        std::snprintf(text, sizeof text, "150%3.3d", OPK_LEVEL);
        for (int k = 0; (proto[k] = char16_t(text[k])) != 0; k++) {
        }
        tra_puts("Protocol version: ", 2);
        tra_puts(text, 2);
        tra_puts("\n", 2);
        r = wr_iofval(unit, proto);
        if (r >= 0)
            r = wr_iofrsep(unit);
    }
    char16_t lang[256];
    int k = 0;
    for (const char *l = session().lang; *l && k < 255; l++)
        lang[k++] = char16_t(uint8_t(*l));
    lang[k] = 0;
    if (r >= 0)
        r = opk_param(p, in, &cur, lang, unit, "Language: ");
    if (r >= 0) {
        sysv_text(SV_KVLUSR, dflt, 256);
        r = opk_param(p, in, &cur, dflt, unit, "User: ");
    }
    if (r >= 0) {
        sysv_text(SV_PASSWORD, dflt, 256);
        r = opk_param(p, in, &cur, dflt, unit, nullptr);
    }
    for (int line = 6; line <= 17 && r >= 0; line++) {
        r = wr_iofval(unit, line == 11 ? u"5" : u"");
        if (r >= 0)
            r = wr_iofrsep(unit);
    }
    return r;
}

int opkvld_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    char name[8] = {};
    int r;
    if (in->w[0] != I_OPKVLD)
        return seterr(E_BADARG, kwof(in));
    if (in->w[1]) {
        if ((r = eval_text8(p, in->w[5], in, name, 5)) < 0)
            return r;
    } else {
        bool named;
        if ((r = seq_unitname(p, in->w[5], name, &named)) < 0)
            return r;
        if (!named)
            return seterr(E_BADARG, kwof(in));
    }
    int unit = iof_find(name);
    int chan = unit > 0 ? iof_info(unit, 3) : 0;
    // 2. Without a host the exchange ends.
    if (!in->w[3]) {
        if (chan <= 0)
            return seterr(E_NOEXCH, name);
        if (!rmt.close)
            return seterr(E_NOTSUP, kwof(in));
        r = rmt.close(name, int(chan));
        return r < 0 ? r : in->w[2];
    }
    // 3.
    if (chan > 0)
        return seterr(E_UNITBOUND, name);
    char host[256];
    if ((r = eval_text8(p, in->w[3], in, host, sizeof host)) < 0)
        return r;
    if (!rmt.start)
        return seterr(E_NOTSUP, kwof(in));
    // 4. to 8.
    opk_trace();
    if (unit > 0 && (r = cl_iofnam(name)) < 0)
        return r;
    // A launcher that ends before answering fails the opening; it is not
    // a hang-up of this session's client.
    com_hupfn hup = com_sethup(no_hangup);
    r = op_iofcom(name, route_host(host), SVC_ENGINE);
    com_sethup(hup);
    if (r < 0) {
        tra_err(0, 2);
        return r;
    }
    // The remote engine's requests and answers are read only through the
    // channel: one read takes what it has sent.
    if ((r = com_readahead(int(iof_info(iof_find(name), 3)), CX_REQIN)) < 0)
        return r;
    tra_puts("Connected to ", 2);
    tra_puts(host, 2);
    tra_puts(" via communication channel ", 2);
    tra_puts(name, 2);
    tra_puts("\n", 2);
    tra_puts("writing on the stream 17 startup parameters \n", 2);
    r = opk_startup(p, in, name);
    if (r >= 0 && (r = fl_iof(iof_find(name))) < 0)
        tra_err(0, 2);
    // 9. and 10.
    if (r >= 0)
        r = rmt.start(name);
    return r < 0 ? r : in->w[2];
}

// Session end: every unit still bound to a remote engine ends its
// exchange.
int rmt_closeall()
{
    for (int u = 1; u <= IOF_MAX; u++) {
        int ch = iof_info(u, 3);
        char name[5];
        if (ch > 0 && rmt.close && iof_name(u, name)) {
            if (rmt.close(name, ch) < 0)
                clrerr();
        }
    }
    return 0;
}

int kvlium_io(var_desc *d, const int16_t *idx, int ni, val_rec *v, val_rec *set)
{
    if (!v) {
        st.kvlium = 0;
        return 0;
    }
    if (!set) {
        cst_setint(v, st.kvlium);
        return 0;
    }
    // A character format is a number (its low 8 bits).
    int r = val_storable(v, K_BYTE, "kvlium");
    if (r < 0)
        return r;
    val_rec t = *v;
    t.text = nullptr;
    int32_t x;
    if ((r = exintg(&t, &x)) < 0)
        return r;
    st.kvlium = static_cast<uint8_t>(x & 0xFF);
    return 0;
}

struct ins_ent {
    int opcode;
    ins_fn h;
};
const ins_ent HANDLERS[] = {
    {I_OPENI, openio_i},    {I_OPENO, openio_i},    {I_OPENIO, openio_i},   {I_OPSOCK, opsock_i},
    {I_SEEK, seek_i},       {I_WRSEQ, wrseq_i},     {I_RDSEQ, rdseq_i},     {I_PUTSEQ, putseq_i},
    {I_GETSEQ, getseq_i},   {I_IOMODE, iomode_i},   {I_SLEEP, sleep_i},     {I_SETCOD, setcod_i},
    {I_SETFCT, stinfops_i}, {I_SETMDU, stinfops_i}, {I_SETGUS, stinfops_i}, {I_OPKVLD, opkvld_i},
};

} // namespace

seq_rmtsvc seq_setrmt(const seq_rmtsvc &s) { return std::exchange(rmt, s); }

int seq_rmtcloseall() { return rmt_closeall(); }

void seq_register()
{
    for (const ins_ent &e : HANDLERS)
        ins_reg(e.opcode, e.h);
    if (sysv_class() && varsearch(sysv_class(), kwcode(KW_SYSV, SV_KVLIUM)) < 0) {
        err_scope scope;
        if (sysvreg(SV_KVLIUM, nullptr, K_BYTE, 0, 1, kvlium_io) < 0)
            scope.forget();
    }
}

int32_t seq_code() { return st.code; }
