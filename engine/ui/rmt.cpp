// Outgoing calls: Calliu and funciu into the client (level 65 and above)
// or into a remote engine bound to a unit by Opkvld, and the remote-engine
// side of Opkvld (serving its start, ending the exchange).
//
// A call to a remote engine, as it goes out (all integers big-endian):
//   event        00 00 (empty value), 00 (no further values), 16-bit length,
//                16-bit code 1024 + 53 (procedure) or 54 (function), the
//                reference 01 00 00 00 00 00, the call text (counted)
//   descriptors  block of the call format (engine/ui/callblk.h), four
//                words per argument
//   values       block of the call format
// The remote engine answers with requests of the client protocol (served
// by the remote table), then the call status 19/1, the result record and
// the output block; it then asks for a field (14/30) when it is ready for
// the next call.  Ending the exchange sends the hang-up event
// 00 00 00 00 02 04 33.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm/chan.h"
#include "comm/xport.h"
#include "engine/core/call.h"
#include "engine/core/instab.h"
#include "engine/data/seqins.h"
#include "engine/ui/callblk.h"
#include "engine/ui/cli.h"
#include "engine/ui/coldisp.h"
#include "engine/ui/rmt.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kw.h"
#include "lang/var.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/iof.h"
#include "runtime/obj.h"
#include "runtime/tra.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

constexpr uint8_t END_REQUEST[7] = {0, 0, 0, 0, 2, 4, 51};
constexpr int UNIT_CHARS = 4; // characters of a unit name

// While this engine waits for a remote engine, the end of that peer's
// input is an error of the exchange, not a hang-up of this session.
void peer_end() {}
struct hup_guard {
    com_hupfn old;
    hup_guard() : old(com_sethup(peer_end)) {}
    ~hup_guard() { com_sethup(old); }
};

// The result of the last function call when it is a block (valid until
// the next call).
cb_bytes last_block;

// The elements a reference argument stands for, each by its indexes.
struct elem_ref {
    int16_t idx[VAR_MAXDIM];
};

// The elements of a slice, in order (the last dimension fastest).
std::vector<elem_ref> slice_elems(const arg_ent &a)
{
    std::vector<elem_ref> out;
    int nd = a.ndim > 0 && a.ndim <= VAR_MAXDIM ? a.ndim : 1;
    int16_t cur[VAR_MAXDIM] = {}, cnt[VAR_MAXDIM] = {};
    for (int k = 0; k < nd; k++) {
        cur[k] = a.start[k];
        cnt[k] = a.count[k] > 0 ? a.count[k] : 1;
    }
    for (;;) {
        elem_ref e{};
        std::memcpy(e.idx, cur, sizeof cur);
        out.push_back(e);
        if (out.size() > size_t(CB_ELEMSMAX))
            return out;
        int k = nd - 1;
        for (; k >= 0; k--) {
            if (++cur[k] < a.start[k] + cnt[k])
                break;
            cur[k] = a.start[k];
        }
        if (k < 0)
            return out;
    }
}

bool long_kind(int kind) { return kind == K_STR || kind == K_BLOCK; }

// The descriptor and value blocks of the arguments: a value adds one
// value, a reference every element of its slice.
int put_args(arg_ent *args, cb_bytes &desc, cb_bytes &vals, std::vector<std::vector<elem_ref>> &elems)
{
    int nargs = 0, nvals = 0;
    for (arg_ent *a = args; a && a->kind != ARG_END; a++)
        nargs++;
    if (nargs > CB_ARGSMAX)
        return seterr(E_COUNT, "rmt_call");
    elems.assign(size_t(nargs), {});
    cb_put16(desc, unsigned(4 * nargs));
    cb_put16(vals, 0);
    for (int i = 0; i < nargs; i++) {
        arg_ent &a = args[i];
        int count = 1, len = 0, kind;
        if (a.kind == ARG_REF) {
            elems[size_t(i)] = slice_elems(a);
            count = int(elems[size_t(i)].size());
            if (count > CB_ELEMSMAX)
                return seterr(E_VALUE, "rmt_call");
            kind = a.var->kind;
            len = a.var->len;
            for (elem_ref &e : elems[size_t(i)]) {
                val_rec v{};
                int r = varget(a.var, e.idx, a.var->ndim, &v);
                if (r >= 0)
                    r = cb_putval(vals, &v, long_kind(v.kind));
                cst_freetmp(&v);
                if (r < 0)
                    return r;
            }
        } else {
            kind = a.value.kind;
            int r = cb_putval(vals, &a.value, long_kind(kind));
            if (r < 0)
                return r;
        }
        nvals += count;
        for (int w : {count, count, len, kind})
            cb_put16(desc, unsigned(w));
    }
    if (nvals > 0xFFFF)
        return seterr(E_VALUE, "rmt_call");
    be_put16(vals.data(), unsigned(nvals));
    return nargs;
}

void trace_outputs(const cb_bytes &outs, const std::vector<cb_out> &list)
{
    if (!tra_file(2))
        return;
    tra_puts("Reading the output parameters: \n", 2);
    tra_puts("Segment Read: \n", 2);
    tra_hexdump(outs.data(), int(outs.size()), 2);
    tra_puts("Dumping Output Parameters: \n", 2);
    char line[64];
    std::snprintf(line, sizeof line, "Nb. output values: %d \n", int(list.size()));
    tra_puts(line, 2);
    for (const cb_out &o : list) {
        std::snprintf(line, sizeof line, "Rang: %d \n", o.arg);
        tra_puts(line, 2);
        std::snprintf(line, sizeof line, "Index: %d \n", o.elem);
        tra_puts(line, 2);
        std::snprintf(line, sizeof line, "Type: %d \n", int(o.v.kind));
        tra_puts(line, 2);
        tra_puts("Value :  ", 2);
        cb_bytes one;
        val_rec v = o.v;
        if (cb_putval(one, &v, long_kind(v.kind)) < 0)
            clrerr();
        tra_hexdump(one.data(), int(one.size()), 2);
        tra_puts("\n", 2);
    }
}

// Stores the entries of an output block into the reference arguments.
int store_outputs(arg_ent *args, const std::vector<std::vector<elem_ref>> &elems, std::vector<cb_out> &list)
{
    for (cb_out &o : list) {
        if (o.arg < 0 || size_t(o.arg) >= elems.size() || args[o.arg].kind != ARG_REF)
            continue;
        arg_ent &a = args[o.arg];
        if (size_t(o.elem) >= elems[size_t(o.arg)].size()) {
            char b[256];
            return seterr(E_INDEX, varname(a.var, b));
        }
        if (o.v.kind == K_NONE)
            continue;
        int r = varputconv(a.var, elems[size_t(o.arg)][size_t(o.elem)].idx, a.var->ndim, &o.v);
        if (r < 0)
            return r;
    }
    return 0;
}

// The status of a call answered by the client in the form of an event:
// w error, w line, s program, b flag, s message.
int client_status(int ch)
{
    cli_evt e{};
    int r = cli_rdevent(ch, cli_level(), &e);
    cli_evtfree(&e);
    if (r < 0)
        return r;
    const uint8_t *d = e.data;
    int n = e.ndata, at = 4;
    if (n < 4)
        return seterr(E_VALUE, "rmt_call");
    int err = be_get16(d);
    auto text = [&](std::string &out) {
        if (at + 4 > n)
            return;
        int bytes = be_get16(d + at) - 2;
        at += 4;
        if (bytes < 0 || at + bytes > n)
            bytes = 0;
        out.assign(reinterpret_cast<const char *>(d + at), size_t(bytes));
        at += bytes;
    };
    std::string prog, msg;
    text(prog);
    at++; // flag byte
    text(msg);
    if (err) {
        char name[300];
        trap_name(name, sizeof name, prog.c_str(), err);
        return trap_add(name, msg.c_str());
    }
    return 0;
}

int empty7(rq_call *c) { return rpc_event(c->channel, nullptr, 7); }

// The call event of a call to a remote engine.
void put_event(cb_bytes &b, int code, const char *text)
{
    size_t n = std::strlen(text);
    b.insert(b.end(), {0, 0, 0});
    cb_put16(b, unsigned(2 + 6 + 4 + n));
    cb_put16(b, unsigned(1024 + code));
    b.insert(b.end(), {1, 0, 0, 0, 0, 0});
    cb_put16(b, unsigned(n + 2));
    cb_put16(b, unsigned(n));
    b.insert(b.end(), text, text + n);
}

int channel_of(const char *unit)
{
    int u = iof_find(unit);
    return u > 0 ? iof_info(u, 3) : 0;
}

// Unbinds and closes the unit and its channel.
void drop_exchange(const char *unit, int ch)
{
    iof_unbind(unit);
    if (com_desc(ch))
        com_free(ch);
    if (cl_iofnam(unit) < 0)
        clrerr();
}

// The result record and the output block, read after the call status.
int read_results(int ch, bool served, val_rec *result, arg_ent *args,
                 const std::vector<std::vector<elem_ref>> &elems)
{
    cb_bytes res, outs;
    int r = cb_readblock(ch, res, "rmt_call", served);
    int ro = cb_readblock(ch, outs, "rmt_call", served);
    if (r < 0 || ro < 0)
        return r < 0 ? r : ro;
    val_rec v{};
    if ((r = cb_result(res.data(), res.size(), &v, "rmt_call")) < 0)
        return r;
    if (result) {
        cst_freetmp(result);
        if (v.kind == K_BLOCK) {
            // The block lives in the record's buffer: kept until the next
            // call.
            last_block = res;
            v.block = last_block.data() + 2;
        }
        *result = v;
    } else {
        cst_freetmp(&v);
    }
    std::vector<cb_out> list;
    if ((r = cb_outputs(outs.data(), outs.size(), list, "rmt_call")) < 0)
        return r;
    trace_outputs(outs, list);
    r = store_outputs(args, elems, list);
    cb_freeouts(list);
    return r;
}

} // namespace

// ---------------------------------------------------------------- calls

int rpc_serve(const char *unit, int end_state)
{
    int ch = channel_of(unit);
    if (ch <= 0)
        return seterr(E_NOEXCH, unit);
    hup_guard g;
    int r = rpc_loop(ch, end_state, rpc_table());
    if (r < 0) {
        int e = errlast();
        drop_exchange(unit, ch);
        clrerr();
        return -e;
    }
    return 0;
}

int rmt_call(val_rec *result, const char *text, arg_ent *args, const char *unit, const fld_ref *dest)
{
    int ch;
    if (unit) {
        if ((ch = channel_of(unit)) <= 0)
            return seterr(E_NOEXCH, unit);
    } else {
        // The client takes calls from level 65 on.
        if (cli_batch() || cli_level() < CB_LEVELKIND || !cli_channel())
            return 0;
        ch = cli_channel();
    }
    if (std::strlen(text) > size_t(CB_TEXTMAX))
        return seterr(E_VALUE, "rmt_call");
    cb_bytes desc, vals;
    std::vector<std::vector<elem_ref>> elems;
    int r = put_args(args, desc, vals, elems);
    if (r < 0)
        return r;
    cb_bytes out;
    int code = result ? 54 : 53;
    trap_begin();
    if (unit) {
        hup_guard g;
        put_event(out, code, text);
        cb_putblock(out, desc);
        cb_putblock(out, vals);
        r = com_put(ch, out.data(), int(out.size()));
        if (r >= 0)
            r = com_flush(ch);
        rq_slot old = rpc_setop(RPC_LISTREQ, empty7);
        if (r >= 0)
            r = rpc_serve(unit, RPC_CALLST);
        if (r >= 0 && (r = read_results(ch, true, result, args, elems)) < 0) {
            // The exchange is out of step: it ends here.
            int e = errlast();
            drop_exchange(unit, ch);
            r = seterr(e, "rmt_call");
        }
        if (r >= 0) {
            tra_puts("Start communication loop \n", 2);
            tra_puts("Node NDGIST (115) expected to end properly the communication \n", 2);
            r = rpc_serve(unit, RPC_NDGIST);
            tra_puts("End communication loop \n", 2);
        }
        rpc_setop(RPC_LISTREQ, old);
    } else {
        cli_req q;
        req_begin(&q, RC_CONTROL, 11);
        req_ref(&q, cli_level(), dest ? *dest : fld_window(cli_window()));
        req_s(&q, text);
        r = cli_send(&q, 0);
        cb_putblock(out, desc);
        cb_putblock(out, vals);
        if (r >= 0)
            r = com_put(ch, out.data(), int(out.size()));
        if (r >= 0)
            r = com_flush(ch);
        if (r >= 0)
            r = client_status(ch);
        if (r >= 0)
            r = read_results(ch, false, result, args, elems);
    }
    // A failed exchange (the loop that served it has ended it and cleared
    // its error), or errors the peer reported: one error 129 with what the
    // peer said.
    bool failed = r < 0 && errlast() == 0;
    if (r < 0 && !failed && trap_count() == 0) {
        trap_end();
        return r;
    }
    if (r < 0 || trap_count() > 0)
        r = trap_error();
    trap_end();
    return r;
}

int rmt_close(const char *unit, int ch)
{
    hup_guard g;
    int r = com_put(ch, END_REQUEST, sizeof END_REQUEST);
    if (r >= 0)
        r = com_flush(ch);
    // The peer ends its session: its last requests, or the end of its
    // input, close the exchange.
    if (r >= 0 && (r = rpc_loop(ch, RPC_ENDSESS, rpc_table())) == -E_RMTREAD) {
        clrerr();
        r = 0;
    }
    drop_exchange(unit, ch);
    return r;
}

// ---------------------------------------------------------------- instructions

namespace {

// The text of expression node n (a string, else error 10 named by who)
// in 8 bits, at most size - 1 characters (a longer one is error 50, or
// with cut its first characters).
int node_text(prg_obj *p, int n, char *out, int size, const char *who, bool cut = false)
{
    val_rec v{};
    int r = calcchk(&v, p, n);
    if (r >= 0 && v.kind != K_STR)
        r = seterr(E_KIND, who);
    if (r >= 0) {
        const char16_t *t = wvarstr_text(v.text) ? wvarstr_text(v.text) : u"";
        int k = 0;
        for (; t[k] && k < size - 1; k++)
            out[k] = char(t[k] & 0xFF);
        out[k] = 0;
        if (t[k] && !cut)
            r = seterr(E_VALUE, who);
    }
    cst_freetmp(&v);
    return r < 0 ? r : 0;
}

// The call of Calliu or funciu: text node, argument chain, and the
// destination (a unit from a class entry or a string node, a mask field
// from an expression node, else the client).
int do_call(prg_obj *p, int textnode, int argnode, int unitcls, int unitnode, val_rec *result, const char *who,
            int fieldnode = 0)
{
    char text[CB_TEXTMAX + 1], unit[UNIT_CHARS + 1] = "";
    fld_ref dest{};
    int r = 0;
    // The field must exist, whatever the client's level.
    if (fieldnode && (r = fld_refof(p, fieldnode, &dest)) < 0)
        return r;
    if ((r = node_text(p, textnode, text, sizeof text, who)) < 0)
        return r;
    bool remote = unitcls || unitnode;
    bool named = false;
    if (unitcls)
        r = seq_unitname(p, unitcls, unit, &named);
    else if (unitnode)
        r = node_text(p, unitnode, unit, sizeof unit, "Opkvld", true);
    if (r < 0)
        return r;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    arg_ent *args = nullptr;
    r = argnode ? call_args(p, argnode, pool, I_CALLIU, &args) : 0;
    if (r >= 0)
        r = rmt_call(result, text, args, remote ? unit : nullptr, fieldnode ? &dest : nullptr);
    args_free(args);
    int f = kvg_free(pool);
    return r < 0 ? r : f < 0 ? f : 0;
}

// Calliu name With args [Using [UNIT] | Using "unit"]: w4 the name (the
// unit's string chained after it), w5 the arguments, w1 the unit's class
// entry; Calliu expr From field With args: w3 the mask field whose
// reference the call names in the client.
int calliu_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int name = in->w[4];
    if (name < 1 || name > p->t_exp.count)
        return seterr(E_BADARG, kwname(KW_INSTR, I_CALLIU));
    int unitnode = in->w[3] ? 0 : prg_exp(p, name)->w[5];
    int r = do_call(p, name, in->w[5], in->w[3] ? 0 : in->w[1], unitnode, nullptr, kwname(KW_INSTR, I_CALLIU),
                    in->w[3]);
    return r < 0 ? r : in->w[2];
}

// funciu text [Using [UNIT]] With (args), or funciu text From field With
// (args) (w2 the field): the function's result.
int funciu_f(val_rec *res, prg_obj *p, prg_node *n)
{
    res->kind = K_NONE;
    int r = do_call(p, n->w[3], n->w[4], n->w[2] ? 0 : n->w[1], 0, res, kwname(KW_FUNC, F_FUNCIU), n->w[2]);
    if (r < 0)
        return r;
    if (res->kind == K_NONE)
        cst_setint(res, 0);
    return res->kind;
}

// Opkvld's exchange with the remote engine: its start-up requests are
// served until it asks for a field; its message boxes are errors.
rq_slot box_answer;
int box_trap(rq_call *c)
{
    int r = trap_add(c->s[1] ? c->s[1] : "", c->s[0] ? c->s[0] : "");
    return r < 0 ? r : box_answer(c);
}

int opk_start(const char *unit)
{
    rpc_initab();
    trap_begin();
    box_answer = rpc_setop(RPC_BOX, box_trap);
    tra_puts("Start communication loop \n", 2);
    tra_puts("Node NDGIST (115) expected to end properly the communication \n", 2);
    int r = rpc_serve(unit, RPC_NDGIST);
    tra_puts("End communication loop \n", 2);
    rpc_setop(RPC_BOX, box_answer);
    if (r < 0) {
        tra_puts("Remote processing errors: \n", 2);
        r = trap_error();
        tra_wputs(err_get().wname, 2);
        tra_puts("\n", 2);
    }
    trap_end();
    return r;
}

int opk_close(const char *unit, int ch)
{
    rpc_initab();
    return rmt_close(unit, ch);
}

} // namespace

void rmt_register()
{
    rpc_initab();
    ins_reg(I_CALLIU, calliu_i);
}

const seq_rmtsvc &rmt_units()
{
    static const seq_rmtsvc s{opk_start, opk_close};
    return s;
}

void rmt_evalreg(eval_tab *t) { evalreg(t, F_FUNCIU, funciu_f); }
