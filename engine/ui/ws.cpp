// Calls made by the client while the engine waits for it (events 53 and
// 54): the engine runs the subprogram the client names and answers with
// the call status, the result and the changed elements of the arguments.
//
// The call, as it arrives (all integers big-endian):
//   event data   the call text as a counted text: "prefix.PROGRAM:LABEL"
//   descriptors  32-bit length, 16-bit word count, then per argument the
//                words element count, values sent, element length (for
//                strings) and value kind; a client of level 64 or below
//                sends the first three only (the kind comes from the
//                argument's first value)
//   values       32-bit length, 16-bit value count, the values: each in
//                the packed form, or for kinds 380 and 381 a 6-byte head
//                (pk_kindbyte(kind), 4, 32-bit data length) and the bytes (381
//                as UTF-8)
//
// The answer:
//   status       frame 19/1: reference of window 1, error number (0: the
//                call succeeded), line of the error, program of the
//                error, 1 when the error number is not 0 (else 0), message
//   result       32-bit length, then the function's result (code 54) or
//                the empty value (two zero bytes)
//   outputs      32-bit length, 16-bit count, then per changed element of
//                an argument: argument number (from 0), element number
//                (from 0), the value
// A call whose set-up fails is answered with the status and two empty
// records (0, 0, 0, 2, 0, 0 each), so the client is never left waiting.
// The answer stays in the request buffer: the engine goes back to waiting
// for the client at once, and that read writes it out together with the
// field request asked again, in one write.
//
// The arguments become the variables ARGUMENT0, ARGUMENT1, ... of a class
// made for the call and are passed by reference: a parameter the
// subprogram declares with Variable stores into them, and every store
// marks its element, which is then sent back.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm/chan.h"
#include "engine/core/call.h"
#include "engine/core/interp.h"
#include "engine/ui/callblk.h"
#include "engine/ui/cli.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/var.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

constexpr int64_t ARGBYTES_MAX = 1 << 24; // storage of one argument variable

struct call_arg {
    int count = 0; // elements
    int sent = 0;  // values sent
    int len = 0;   // element length (strings)
    int kind = 0;
    var_desc *var = nullptr;
    std::vector<uint8_t> changed; // one flag per element
};

// A call being served; calls may nest (the called subprogram may wait for
// the client, which may call again).
struct ws_call {
    int cls = 0;
    bool running = false; // stores count as changes
    std::vector<call_arg> args;
    ws_call *outer = nullptr;
};
ws_call *calls = nullptr;

call_arg *arg_of(const var_desc *d)
{
    for (ws_call *c = calls; c; c = c->outer)
        if (c->cls == d->cls) {
            int i = std::atoi(d->name + 8); // "ARGUMENT%i"
            return i >= 0 && i < int(c->args.size()) && c->running ? &c->args[size_t(i)] : nullptr;
        }
    return nullptr;
}

// Access of an argument variable: its elements live in the class's data
// area; a store or a clear marks what it touched.
int io_wsarg(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    auto *base = static_cast<uint8_t *>(varaddr(d, nullptr, 0));
    auto *a = static_cast<uint8_t *>(varaddr(d, idx, n));
    if (!base || !a)
        return -errlast();
    int size = typsize(d->kind, d->len);
    if (v && !set)
        return ld_val(v, a, d->kind, d->len, 0);
    call_arg *arg = arg_of(d);
    size_t first = size > 0 ? size_t(a - base) / size_t(size) : 0;
    if (!v) {
        int64_t bytes = n == 0 ? varsize(d) : size;
        std::memset(a, 0, size_t(bytes));
        size_t last = n == 0 || !arg ? (arg ? arg->changed.size() : 0) : first + 1;
        for (size_t e = first; arg && e < last && e < arg->changed.size(); e++)
            arg->changed[e] = 1;
        return 0;
    }
    int r = st_val(a, d->kind, d->len, v, 0);
    if (r >= 0 && arg && first < arg->changed.size())
        arg->changed[first] = 1;
    return r;
}

// ---- reading the call

// The length a variable of `kind` needs for the values of an argument.
int elem_len(int kind, int given, const std::vector<val_rec> &vals)
{
    switch (kind) {
    case K_WSTR:
    case K_STR8:
    case K_STR8Z: return given > 0 && given <= 255 ? given : 255;
    case K_DATE: return 3;
    case K_STR:
    case K_BLOCK: {
        size_t need = 0;
        for (const val_rec &v : vals) {
            size_t n = v.kind == K_STR && v.text ? 2 * size_t(wvarstr_len(v.text)) + 8
                       : v.kind == K_BLOCK       ? size_t(v.integer) + 4
                                                 : 0;
            need = n > need ? n : need;
        }
        int p = 0;
        while (p < 15 && size_t(typsize(kind, p)) < need)
            p++;
        return p;
    }
    default: return 0;
    }
}

// The descriptor and value blocks of the call: the arguments' variables
// made in the call's class and loaded.  The word count, or minus an error.
int ws_rdargs(int ch, ws_call *call)
{
    cb_bytes desc, vals;
    int r = cb_readblock(ch, desc, "ws_rdargs");
    int rv = cb_readblock(ch, vals, "ws_rdargs");
    if (r < 0)
        return r;
    if (rv < 0)
        return rv;
    std::vector<cb_arg> wire;
    int per = cli_level() >= CB_LEVELKIND ? 4 : 3;
    int nargs = cb_desc(desc.data(), desc.size(), per, wire, "ws_rdargs");
    if (nargs < 0)
        return nargs;
    std::vector<std::vector<val_rec>> loaded;
    if ((r = cb_values(vals.data(), vals.size(), wire, loaded, "ws_rdargs")) < 0)
        return r;
    call->args.resize(size_t(nargs));
    for (int i = 0; i < nargs; i++) {
        call_arg &a = call->args[size_t(i)];
        a.count = wire[size_t(i)].count;
        a.sent = wire[size_t(i)].sent;
        a.len = wire[size_t(i)].len;
        a.kind = wire[size_t(i)].kind;
    }
    auto free_all = [&] { cb_freevals(loaded); };
    int words = per * nargs;
    for (int i = 0; i < nargs && r >= 0; i++) {
        call_arg &a = call->args[size_t(i)];
        int len = elem_len(a.kind, a.len, loaded[size_t(i)]);
        if (typsize(a.kind, len) <= 0) {
            r = seterr(E_KIND, "ws_args");
            break;
        }
        // The client decides the sizes: an argument is refused before its
        // storage is asked of the class's pool.
        if (int64_t(typsize(a.kind, len)) * a.count > ARGBYTES_MAX) {
            r = seterr(E_VALUE, "ws_args");
            break;
        }
        char name[32];
        std::snprintf(name, sizeof name, "ARGUMENT%d", i);
        int size = a.count;
        r = varcreate(call->cls, name, a.kind, len, a.count > 1 ? &size : nullptr, nullptr,
                      a.count > 1 ? 1 : 0, io_wsarg);
        if (r >= 0 && varlookup(call->cls, name, &a.var) <= 0)
            r = seterr(E_INDEX, name);
        for (int k = 0; r >= 0 && k < int(loaded[size_t(i)].size()); k++) {
            if (loaded[size_t(i)][size_t(k)].kind == K_NONE)
                continue;
            int16_t idx = int16_t(k);
            r = varputconv(a.var, a.count > 1 ? &idx : nullptr, a.count > 1 ? 1 : 0,
                           &loaded[size_t(i)][size_t(k)]);
        }
        a.changed.assign(size_t(a.count), 0);
    }
    free_all();
    return r < 0 ? r : words;
}

// ---- the answer

// The status frame, on the client channel.
int ws_wrstat(int err, int line, const char *prog, const char *message)
{
    cli_req q;
    req_begin(&q, RC_CALLST, 1);
    req_ref(&q, cli_level(), fld_window(1));
    req_w(&q, err);
    req_w(&q, line);
    req_s(&q, prog ? prog : "");
    req_b(&q, err ? 1 : 0);
    req_s(&q, message ? message : "");
    return cli_send(&q, 0);
}

int ws_wrnull(int ch)
{
    static const uint8_t empty[12] = {0, 0, 0, 2, 0, 0, 0, 0, 0, 2, 0, 0};
    return com_bufw(ch, empty, sizeof empty);
}

// The result record and the output block.
int ws_wrres(int ch, ws_call *call, val_rec *result)
{
    std::vector<uint8_t> res, out;
    val_rec none{};
    int r = cb_putval(res, result ? result : &none, true);
    if (r < 0)
        return r;
    int count = 0;
    cb_put16(out, 0);
    for (size_t i = 0; i < call->args.size(); i++) {
        call_arg &a = call->args[i];
        bool as_long = a.kind == K_STR || a.kind == K_BLOCK;
        for (size_t e = 0; e < a.changed.size(); e++) {
            if (!a.changed[e])
                continue;
            int16_t idx = int16_t(e);
            val_rec v{};
            call->running = false;
            r = varget(a.var, a.count > 1 ? &idx : nullptr, a.count > 1 ? 1 : 0, &v);
            cb_put16(out, unsigned(i));
            cb_put16(out, unsigned(e));
            if (r >= 0)
                r = cb_putval(out, &v, as_long);
            cst_freetmp(&v);
            if (r < 0)
                return r;
            count++;
        }
    }
    be_put16(out.data(), unsigned(count));
    std::vector<uint8_t> all;
    cb_put32(all, uint32_t(res.size()));
    all.insert(all.end(), res.begin(), res.end());
    cb_put32(all, uint32_t(out.size()));
    all.insert(all.end(), out.begin(), out.end());
    return com_bufw(ch, all.data(), int(all.size()));
}

// The program and label of a call text "prefix.PROGRAM:LABEL".
void call_target(const cli_evt *e, char *prog, char *label)
{
    prog[0] = label[0] = 0;
    if (e->ndata < 4)
        return;
    int bytes = be_get16(e->data) - 2, chars = be_get16(e->data + 2);
    int n = chars < bytes ? chars : bytes;
    if (n > e->ndata - 4)
        n = e->ndata - 4;
    if (n > CB_TEXTMAX)
        n = CB_TEXTMAX;
    if (n < 0)
        n = 0;
    char text[CB_TEXTMAX + 1];
    std::memcpy(text, e->data + 4, size_t(n));
    text[n] = 0;
    const char *dot = std::strchr(text, '.');
    const char *colon = std::strchr(text, ':');
    if (!dot || !colon || colon < dot)
        return;
    std::snprintf(prog, CB_TEXTMAX + 1, "%.*s", int(colon - dot - 1), dot + 1);
    std::snprintf(label, CB_TEXTMAX + 1, "%s", colon + 1);
}

} // namespace

int ws_exec(int code, const cli_evt *e)
{
    int ch = cli_channel();
    ws_call call;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (pool) {
        call.cls = clscreate(pool, "L", CK_L, 1024, 8, 1);
        if (call.cls < 0) {
            call.cls = 0;
            if (kvg_index(pool))
                kvg_free(pool); // a failed allocation has freed it already
        }
    }
    call.outer = calls;
    calls = &call;
    char prog[CB_TEXTMAX + 1], label[CB_TEXTMAX + 1];
    call_target(e, prog, label);
    // The blocks are read even when the class could not be made, so the
    // channel stays in step.
    int r = call.cls ? ws_rdargs(ch, &call) : errlast() ? -errlast() : seterr(E_NOMEM, "ws_exec");
    if (!call.cls) {
        std::vector<uint8_t> skip;
        cb_readblock(ch, skip, "ws_exec");
        cb_readblock(ch, skip, "ws_exec");
    }
    if (r >= 0 && (!prog[0] || !label[0]))
        r = seterr(E_NOLABEL, label[0] ? prog : label);
    val_rec result{};
    std::vector<arg_ent> args(call.args.size() + 1);
    for (size_t i = 0; r >= 0 && i < call.args.size(); i++)
        r = slicefill(call.args[i].var, nullptr, nullptr, 0, &args[i]);
    bool setup = r >= 0;
    if (setup) {
        args[call.args.size()].kind = ARG_END;
        call.running = true;
        r = call_sub(nullptr, prog, label, args.data(), code == 54 ? &result : nullptr);
        call.running = false;
    }
    int err = r < 0 ? errlast() : 0;
    char msg[256] = "";
    if (err)
        errtext(msg);
    interp_state &I = interp();
    int w = ws_wrstat(err, err && setup ? I.errline : 0, err && setup ? I.errprog : "", msg);
    clrerr();
    if (w >= 0)
        w = setup ? ws_wrres(ch, &call, code == 54 ? &result : nullptr) : ws_wrnull(ch);
    cst_freetmp(&result);
    calls = call.outer;
    if (call.cls)
        clsdelete(call.cls);
    if (w < 0)
        return w;
    return r < 0 ? -err : 0;
}
