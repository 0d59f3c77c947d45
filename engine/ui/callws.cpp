// Callws: three screen masks and five texts sent to a web-service server
// (program kind 11), the third mask's values read back.
//
// The request is one frame: the byte 1, five counted texts (the server
// operand's third and second texts, then the instruction's third, first
// and second texts), the seven table sizes of each mask's compiled object,
// then two bytes of each mask's object kind (its kind and sub-kind
// letters); after the frame the tables of each mask's object, then for the
// first two masks a descriptor block (per variable: element count, element
// count, element length) and a value block (every element, strings and
// blocks in their long form).  The answer has the form of a call answer:
// the call status frame (19/1), the result record (skipped) and the output
// block, whose entries fill the third mask's variables in order.
#include "engine/ui/callws.h"

#include <cstring>
#include <string>
#include <vector>

#include "comm/chan.h"
#include "comm/rq.h"
#include "comm/xport.h"
#include "engine/core/instab.h"
#include "engine/ui/callblk.h"
#include "engine/ui/msk.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/var.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/objfile.h"
#include "runtime/path.h"
#include "runtime/varstr.h"

namespace {

constexpr int WS_KIND = 11;  // program kind of the web-service server
constexpr int WS_MASKS = 3;  // masks of a call
constexpr int WS_FRAMEMAX = 4096;

const char *who() { return kwname(KW_INSTR, I_CALLWS); }

// While the engine waits for the server, the end of the server's output
// is an error of the call, not a hang-up of the session.
void server_end() {}
struct hup_guard {
    com_hupfn old;
    hup_guard() : old(com_sethup(server_end)) {}
    ~hup_guard() { com_sethup(old); }
};

bool nodeok(prg_obj *p, int n) { return n >= 1 && n <= p->t_exp.count; }

// A string operand as 8-bit text (error `err` named by the keyword for
// another kind).
int text_of(prg_obj *p, int node, std::string &out, int err)
{
    out.clear();
    if (!nodeok(p, node))
        return 0;
    val_rec v{};
    int r = calcchk(&v, p, node);
    if (r >= 0 && v.kind != K_STR)
        r = seterr(err, who());
    if (r >= 0) {
        for (const char16_t *t = wvarstr_text(v.text); t && *t; t++)
            out += static_cast<char>(*t & 0xFF);
    }
    cst_freetmp(&v);
    return r < 0 ? r : 0;
}

// The sub-kind letter of a mask's file (its header).
int subkind_of(const msk_slot *m)
{
    path_desc pd;
    if (path_make(&pd, "ECR", m->name, "msk", nullptr, nullptr, nullptr) < 0)
        return 0;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return 0;
    err_scope scope;
    int h = kvf_open(pool, &pd, "r");
    obj_hdr hdr{};
    int r = h < 0 ? h : rd_fheader(h, &hdr);
    if (h >= 0)
        kvf_close(h);
    kvg_free(pool);
    if (r < 0) {
        scope.forget();
        return 0;
    }
    return static_cast<uint8_t>(hdr.subkind);
}

void put_text(cb_bytes &b, const std::string &t)
{
    uint8_t buf[4 + 3 * 256];
    int n = com_u8str(buf, sizeof buf, t.c_str());
    b.insert(b.end(), buf, buf + n);
}

// The descriptor and value blocks of a mask's variables.
int mask_blocks(msk_slot *m, cb_bytes &out)
{
    cb_bytes desc, vals;
    cb_put16(desc, unsigned(3 * m->nvar));
    cb_put16(vals, 0);
    int nvals = 0;
    for (int i = 0; i < m->nvar; i++) {
        var_desc *d = m->vars[i].var;
        if (!d)
            continue;
        if (d->ndim > 1)
            return seterr(E_NOTSUP, d->name);
        for (int w : {int(d->size), int(d->size), int(d->len)})
            cb_put16(desc, unsigned(w));
        for (int e = 0; e < d->size; e++) {
            int16_t idx = static_cast<int16_t>(d->lower + e);
            val_rec v{};
            int r = varget(d, &idx, 1, &v);
            if (r >= 0)
                r = cb_putval(vals, &v, v.kind == K_STR || v.kind == K_BLOCK);
            cst_freetmp(&v);
            if (r < 0)
                return r;
            nvals++;
        }
    }
    if (nvals > 0xFFFF)
        return seterr(E_VALUE, who());
    be_put16(vals.data(), unsigned(nvals));
    cb_putblock(out, desc);
    cb_putblock(out, vals);
    return 0;
}

// The status frame of the answer: 0, or the error the server reports
// (its number, named by its message).
int read_status(int ch)
{
    uint8_t h[3];
    int r = com_rcv(ch, h, 3);
    if (r < 0)
        return r;
    int n = be_get16(h + 1);
    std::vector<uint8_t> d(static_cast<size_t>(n));
    if (n > 0 && (r = com_rcv(ch, d.data(), n)) < 0)
        return r;
    if (n < 2 || d[0] != RC_CALLST || d[1] != 1)
        return seterr(E_VALUE, who());
    // The reference in the channel's form, then the error number, the
    // line, the program, the flag and the message.
    size_t at = 2;
    if (com_level(ch) >= 2) {
        at += 6;
    } else {
        if (at + 2 > d.size())
            return seterr(E_VALUE, who());
        at += 2 + (be_get16(&d[at]) >= 2 ? be_get16(&d[at]) : 2);
    }
    if (at + 4 > d.size())
        return seterr(E_VALUE, who());
    int err = be_get16(&d[at]);
    at += 4;
    auto text = [&](std::string &out) {
        if (at + 4 > d.size())
            return;
        size_t bytes = be_get16(&d[at]) >= 2 ? be_get16(&d[at]) - 2 : 0;
        at += 4;
        if (at + bytes > d.size())
            bytes = d.size() - at;
        out.assign(reinterpret_cast<const char *>(&d[at]), bytes);
        at += bytes;
    };
    std::string prog, msg;
    text(prog);
    at++;
    text(msg);
    return err ? seterr(err, msg.c_str()) : 0;
}

// The output block's entries into the third mask's variables: entries in
// order, variable after variable; an entry whose element number does not
// follow the previous one's in the same variable starts the next variable.
int store_outputs(msk_slot *m, std::vector<cb_out> &list)
{
    int vi = 0, last = -1;
    for (cb_out &o : list) {
        while (vi < m->nvar && (!m->vars[vi].var || o.elem <= last || o.elem >= m->vars[vi].var->size)) {
            vi++;
            last = -1;
            if (vi < m->nvar && m->vars[vi].var && o.elem < m->vars[vi].var->size)
                break;
        }
        if (vi >= m->nvar)
            return 0;
        var_desc *d = m->vars[vi].var;
        int16_t idx = static_cast<int16_t>(d->lower + o.elem);
        int r = varputconv(d, &idx, 1, &o.v);
        if (r < 0)
            return r;
        last = o.elem;
    }
    return 0;
}

int exchange(int ch, msk_slot *const *masks, const std::string *texts)
{
    cb_bytes frame{1};
    for (const std::string *t : {&texts[5], &texts[4], &texts[2], &texts[0], &texts[1]})
        put_text(frame, *t);
    uint8_t sizes[WS_MASKS][2 * RQ_NTAB];
    int largest = 0;
    for (int i = 0; i < WS_MASKS; i++) {
        int l = 0;
        com_objcnt(&masks[i]->prg, sizes[i], &l);
        if (l > largest)
            largest = l;
        frame.insert(frame.end(), sizes[i], sizes[i] + 2 * RQ_NTAB);
    }
    for (int i = 0; i < WS_MASKS; i++) {
        frame.push_back(masks[i]->prg.kind);
        frame.push_back(static_cast<uint8_t>(subkind_of(masks[i])));
    }
    if (frame.size() > size_t(WS_FRAMEMAX))
        return seterr(E_VALUE, who());
    int r = com_send(ch, 0, frame.data(), static_cast<int>(frame.size()));
    std::vector<uint8_t> scratch(static_cast<size_t>(largest) + 1);
    for (int i = 0; r >= 0 && i < WS_MASKS; i++)
        r = com_objsnd(ch, sizes[i], &masks[i]->prg, scratch.data());
    cb_bytes blocks;
    for (int i = 0; r >= 0 && i < 2; i++)
        r = mask_blocks(masks[i], blocks);
    if (r >= 0)
        r = com_put(ch, blocks.data(), static_cast<int>(blocks.size()));
    if (r >= 0)
        r = com_flush(ch);
    if (r >= 0)
        r = read_status(ch);
    if (r < 0)
        return r;
    cb_bytes res, outs;
    if ((r = cb_readblock(ch, res, who())) < 0 || (r = cb_readblock(ch, outs, who())) < 0)
        return r;
    std::vector<cb_out> list;
    if ((r = cb_outputs(outs.data(), outs.size(), list, who())) < 0)
        return r;
    r = store_outputs(masks[2], list);
    cb_freeouts(list);
    return r;
}

// Callws texts Using masks [host: text @ text]: w3 the three texts, w4 the
// masks, w5 the server operand (its three expressions in w2, w3, w4).
int callws_i(prg_obj *p, int n)
{
    const prg_node in = *prg_ins(p, n);
    msk_slot *masks[WS_MASKS] = {};
    int count = 0;
    for (int k = in.w[4], steps = 0; k != 0 && nodeok(p, k); k = prg_exp(p, k)->w[5]) {
        if (++steps > p->t_exp.count)
            return seterr(E_BADARG, who());
        if (count == WS_MASKS)
            continue;
        int cls = idnclsfind(p, prg_exp(p, k)->w[2], CK_M);
        if (cls < 0)
            return cls;
        int s = msk_byid(cls);
        if (s <= 0 || !(masks[count] = msk_get(s)))
            return seterr(E_NOCLASS, clsname(cls));
        count++;
    }
    if (count < WS_MASKS)
        return seterr(E_COUNT, who());
    // texts[0..2] the instruction's, texts[3..5] the server operand's.
    std::string texts[6];
    int r = 0, k = in.w[3];
    for (int i = 0; i < 3; i++) {
        if ((r = text_of(p, k, texts[i], E_KIND)) < 0)
            return r;
        k = nodeok(p, k) ? prg_exp(p, k)->w[5] : 0;
    }
    if (nodeok(p, in.w[5])) {
        const prg_node srv = *prg_exp(p, in.w[5]);
        for (int i = 0; i < 3; i++)
            if ((r = text_of(p, srv.w[2 + i], texts[3 + i], E_SHAPE)) < 0)
                return r;
    }
    int ch = 0;
    if ((r = com_open(texts[3].c_str(), WS_KIND, nullptr, &ch)) < 0)
        return r;
    {
        hup_guard g;
        r = exchange(ch, masks, texts);
    }
    int f = com_free(ch);
    if (r >= 0 && f < 0)
        clrerr(); // the exchange is over: its channel is only dropped
    return r < 0 ? r : in.w[2];
}

} // namespace

void callws_register() { ins_reg(I_CALLWS, callws_i); }
