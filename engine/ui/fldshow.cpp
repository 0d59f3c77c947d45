// Field display: the field reference and the value requests 17/70 and
// 17/71 (see msk.h).
#include <cstring>
#include <vector>

#include "engine/ui/cli.h"
#include "engine/ui/msk.h"
#include "lang/cst.h"
#include "lang/var.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

constexpr int LONG_TEXT = 255; // characters from which a string goes long

int key_append(uint8_t *key, int at, const char *name, int size)
{
    for (int i = 0; i < size && name[i] && at < 14; i++)
        key[at++] = static_cast<uint8_t>(name[i]);
    return at;
}

} // namespace

int fld_ident(int s, const msk_col *col, const msk_fld *f, fld_ref *out)
{
    *out = fld_ref{};
    msk_slot *m = msk_get(s);
    if (!m)
        return seterr(E_NOTLOADED, "fld_ident");
    if (!m->objname[0])
        return 0;
    int at = key_append(out->key, 0, m->objname, sizeof m->objname);
    if (col) {
        at = key_append(out->key, at, col->name, sizeof col->name);
        out->first = col->cur;
        out->second = 1;
    } else if (f) {
        key_append(out->key, at, f->name, sizeof f->name);
    }
    return 0;
}

int fld_valreq(std::vector<uint8_t> &head, std::vector<uint8_t> &tail, int level, int code, const fld_ref &ref,
               val_rec *v)
{
    cli_req q;
    bool lng = v->kind == K_BLOCK;
    const char16_t *text = nullptr;
    int nchars = 0;
    if (v->kind == K_STR && v->text) {
        text = wvarstr_text(v->text);
        nchars = wvarstr_len(v->text);
        lng = nchars >= LONG_TEXT;
    }
    req_begin(&q, RC_CONTROL, lng ? 71 : 70);
    if (level <= 1)
        req_b(&q, code);
    req_ref(&q, level, ref);
    tail.clear();
    if (lng) {
        std::vector<uint8_t> data;
        if (v->kind == K_BLOCK) {
            if (v->block)
                data.assign(v->block + 4, v->block + 4 + be_get32(v->block));
        } else {
            std::vector<char> u8(static_cast<size_t>(nchars) * 3 + 1);
            int n = wstoutf8(u8.data(), text ? text : u"", static_cast<int>(u8.size()), nullptr);
            if (n < 0)
                return n;
            data.assign(u8.begin(), u8.begin() + n);
        }
        uint8_t bh[10];
        uint32_t len = static_cast<uint32_t>(data.size());
        be_put32(bh, len + 6);
        bh[4] = static_cast<uint8_t>(v->kind & 0xFF);
        bh[5] = 4;
        be_put32(bh + 6, len);
        tail.assign(bh, bh + 10);
        tail.insert(tail.end(), data.begin(), data.end());
    } else if (v->kind == K_NONE) {
        req_b(&q, 0);
        req_b(&q, 0);
    } else {
        uint8_t buf[CLI_REQMAX];
        int n = pk_val(buf, sizeof buf, v, 0);
        if (n <= 0)
            return n < 0 ? n : seterr(E_VALUE, "fld_show");
        req_raw(&q, buf, n);
    }
    if (q.bad)
        return seterr(E_BADARG, "fld_show");
    head.assign(q.data, q.data + q.len);
    return lng ? 71 : 70;
}

int fld_show(int s, int field, int force)
{
    msk_slot *m = msk_get(s);
    if (!m || field < 1 || field > m->nfld)
        return seterr(E_BADARG, "fld_show");
    msk_fld &f = m->flds[field - 1];
    int level = cli_level();
    if ((f.kind == 0 && level < 2) || !f.name[0])
        return 0;
    bool column = f.kind == 21;
    if (!force && !column && msk_bit(s, 3, f.var, f.elem))
        return 0;
    fld_ref ref;
    int r = fld_ident(s, nullptr, &f, &ref);
    if (r < 0)
        return r;
    val_rec v{};
    var_desc *d = f.var->var;
    int16_t idx = static_cast<int16_t>(d->lower + f.elem);
    if (!msk_bit(s, 1, f.var, f.elem) && (r = varget(d, &idx, 1, &v)) < 0)
        return r;
    std::vector<uint8_t> head, tail;
    r = fld_valreq(head, tail, level, f.kind, ref, &v);
    cst_freetmp(&v);
    if (r < 0)
        return r;
    r = cli_sendraw(head.data(), static_cast<int>(head.size()), tail.data(), static_cast<int>(tail.size()),
                    cli_window());
    if (r < 0)
        return r;
    chav(3, f.var, f.elem, 1);
    return 0;
}
