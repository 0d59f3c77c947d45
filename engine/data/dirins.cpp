// The instructions Saxparse, Opldap, Clldap, Srldapbs/Srldaplv/Srldaptr and
// Nxldap: their operands evaluated, then the work of engine/data/saxins and
// engine/data/ldcins.
#include "engine/data/dirins.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/call.h"
#include "engine/core/instab.h"
#include "engine/data/ldcins.h"
#include "engine/data/saxins.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

// A local value record freed on every path.
using tmpval = cst_tmp;

const char *kwop(int opcode) { return kwname(KW_INSTR, opcode); }

// Expression nodes are numbered from 1, so a word holding 0 (operand left out) fails here just as
// a number past the table does. Handlers test with this before prg_exp looks the node up.
bool valid_exp(prg_obj *p, int node) { return node >= 1 && node <= p->t_exp.count; }

// A text expression into out; error 10 named kw when it is not a text.
int text_of(prg_obj *p, int node, std::u16string *out, const char *kw)
{
    tmpval v;
    int r = calcchk(&v.v, p, node);
    if (r < 0)
        return r;
    if (v.v.kind != K_STR)
        return seterr(E_KIND, kw);
    const char16_t *t = v.v.text ? wvarstr_text(v.v.text) : nullptr;
    // The text is copied out because v releases its record when this function returns. A value
    // without a text record gives an empty string, not an error.
    out->assign(t ? t : u"");
    return 0;
}

// The integer counterpart of text_of: another kind is error 10 named kw. On any failure *out keeps
// what the caller put there.
int int_of(prg_obj *p, int node, int32_t *out, const char *kw)
{
    tmpval v;
    int r = calcchk(&v.v, p, node);
    if (r < 0)
        return r;
    if (v.v.kind != K_INT)
        return seterr(E_KIND, kw);
    *out = v.v.integer;
    return 0;
}

// The connection name of word `cla`: an identifier without class, else
// error 7; none: three blanks.
int conn_name(prg_obj *p, int cla, char out[LDC_NAMEMAX + 1])
{
    // The blanks go in first, so the early return for word 0 already leaves a usable name in out.
    std::strcpy(out, LDC_NONAME);
    if (cla == 0)
        return 0;
    cla_ent *e = prg_cla(p, cla);
    if (!e || e->code != 0)
        return seterr(E_NOCLASS, "");
    const char *name = cst_ide(p, e->name);
    // Names longer than LDC_NAMEMAX are cut here without an error, so two long names that differ
    // only past that length reach the same connection.
    std::snprintf(out, LDC_NAMEMAX + 1, "%s", name ? name : "");
    return 0;
}

int set_fstat(int32_t status)
{
    val_rec v{};
    v.kind = K_INT;
    v.integer = status;
    return varputn(sysv_class(), kwcode(KW_SYSV, SV_FSTAT), 0, &v);
}

// ---------------------------------------------------------------- Saxparse

prg_obj *sax_prog = nullptr; // program running the innermost Saxparse

// The parser's callback carries no program, so the caller's program is taken from sax_prog. It is
// therefore only meaningful while saxparse_i is running.
int sax_call(const char *program, const char *label, arg_ent *args)
{
    return call_sub(sax_prog, program, label, args, nullptr);
}

// Checks that the operand is a text variable, loads its value and parses it with sax_call
// installed as the callback. Success answers word 2 of the instruction, as the other handlers here
// do; failure answers the negative error.
int saxparse_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int node = in->w[3];
    if (!valid_exp(p, node) || prg_exp(p, node)->w[0] != N_VAR)
        return seterr(E_SHAPE, "Saxparse");
    // The reference is resolved before the value is loaded, so that a variable of another kind is
    // refused under its own name.
    arg_ent a{};
    int r = varslice(p, prg_exp(p, node), &a);
    if (r < 0)
        return r;
    char b[256];
    if (a.var->kind != K_STR)
        return seterr(E_SHAPE, varname(a.var, b));
    tmpval v;
    if ((r = loadvar(&v.v, p, prg_exp(p, node))) < 0)
        return r;
    const char16_t *t = v.v.text ? wvarstr_text(v.v.text) : nullptr;
    int len = v.v.text ? wvarstr_len(v.v.text) : 0;
    // A label called during the parse may itself execute Saxparse. The previous program and
    // callback are kept in locals and put back after the parse, before its result is looked at, so
    // an outer parse continues with its own even when the inner one failed.
    prg_obj *saved = sax_prog;
    sax_prog = p;
    sax_callfn old = sax_setcall(sax_call);
    r = saxparse(t ? t : u"", t ? len : 0);
    sax_setcall(old);
    sax_prog = saved;
    return r < 0 ? r : in->w[2];
}

// ---------------------------------------------------------------- directory

int opldap_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    const char *kw = kwop(in->w[0]);
    if (!valid_exp(p, in->w[3]))
        return seterr(E_BADARG, kw);
    prg_node *srv = prg_exp(p, in->w[3]);
    // Host, user, password: the first missing one ends the list.
    const int nodes[3] = {srv->w[0], srv->w[3], srv->w[4]};
    std::u16string text[3];
    int ntexts = 0, r = 0;
    // With host and password given but no user, ntexts stops at 1 and the password is neither
    // evaluated nor counted.
    while (ntexts < 3 && nodes[ntexts] != 0) {
        if ((r = text_of(p, nodes[ntexts], &text[ntexts], kw)) < 0)
            return r;
        ntexts++;
    }
    int32_t port = 0;
    if (srv->w[2] && (r = int_of(p, srv->w[2], &port, kw)) < 0)
        return r;
    std::u16string tls[3];
    // At most three texts are taken from the chain; later nodes are not evaluated and missing ones
    // stay empty. Whether TLS is requested depends on word 5 alone, so an empty chain still sets
    // that argument.
    if (in->w[5]) {
        int k = 0;
        for (int e = valid_exp(p, in->w[5]) ? prg_exp(p, in->w[5])->w[2] : 0; e && k < 3;
             e = prg_exp(p, e)->w[5]) {
            if ((r = text_of(p, e, &tls[k++], kw)) < 0)
                return r;
        }
    }
    char name[LDC_NAMEMAX + 1];
    if ((r = conn_name(p, in->w[4], name)) < 0)
        return r;
    // The pointers borrow from name, text and tls, which live only until this handler returns.
    ldc_open_args a{name,
                    text[0].c_str(),
                    text[1].c_str(),
                    text[2].c_str(),
                    ntexts,
                    port,
                    in->w[5] != 0,
                    {tls[0].c_str(), tls[1].c_str(), tls[2].c_str()}};
    r = ldc_open(&a);
    return r < 0 ? r : in->w[2];
}

// A name that conn_name refuses skips the close, and its error is what the instruction answers.
int clldap_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    char name[LDC_NAMEMAX + 1];
    int r = conn_name(p, in->w[3], name);
    if (r >= 0)
        r = ldc_close(name);
    return r < 0 ? r : in->w[2];
}

// One handler serves the three search instructions. It evaluates the filter node, the limits, the
// attribute list and the connection name in that order, and the first failure ends it before any
// search is sent.
int srldap_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int op = in->w[0];
    // The search mode is later computed as op - I_SRLDAPBS, giving 0, 1 or 2, so the opcode must
    // lie in this consecutive range.
    if (op < I_SRLDAPBS || op > I_SRLDAPTR)
        return seterr(E_BADARG, "Srldap : invalid mode");
    const char *kw = kwop(op);
    if (!valid_exp(p, in->w[3]) || prg_exp(p, in->w[3])->w[0] != I_FILTER)
        return seterr(E_BADARG, "srldap");
    prg_node *f = prg_exp(p, in->w[3]);
    std::u16string base, filter;
    int r = text_of(p, f->w[3], &base, kw);
    if (r >= 0)
        r = text_of(p, f->w[4], &filter, kw);
    if (r < 0)
        return r;
    // Limits not given stay 0. A third node in the chain is ignored.
    int32_t limit[2] = {0, 0};
    int k = 0;
    for (int e = f->w[2]; e && k < 2; e = prg_exp(p, e)->w[5]) {
        if (!valid_exp(p, e))
            return seterr(E_BADARG, "srldap");
        if ((r = int_of(p, e, &limit[k++], "Sized")) < 0)
            return r;
    }
    // The attribute list: N_LDAPATTR nodes, w3 the variable, w4 the name.
    std::vector<std::u16string> names;
    // names and vars grow together: entry i of both belongs to the same attribute, and ldc_search
    // receives a single count for the two arrays.
    std::vector<arg_ent> vars;
    for (int e = in->w[4]; e; e = prg_exp(p, e)->w[5]) {
        if (!valid_exp(p, e) || names.size() > 0x7FFF)
            return seterr(E_BADARG, "srldap");
        prg_node *at = prg_exp(p, e);
        names.emplace_back();
        if ((r = text_of(p, at->w[4], &names.back(), kw)) < 0)
            return r;
        if (!valid_exp(p, at->w[3]) || prg_exp(p, at->w[3])->w[0] != N_VAR)
            return seterr(E_BADARG, "srldap");
        vars.emplace_back();
        if ((r = varslice(p, prg_exp(p, at->w[3]), &vars.back())) < 0)
            return r;
    }
    // The pointers are collected only once names is complete. Adding to the vector can move its
    // strings, which would leave earlier c_str() results dangling.
    std::vector<const char16_t *> np;
    for (const std::u16string &s : names)
        np.push_back(s.c_str());
    char name[LDC_NAMEMAX + 1];
    if ((r = conn_name(p, in->w[5], name)) < 0)
        return r;
    ldc_search_args a{name,     op - I_SRLDAPBS, base.c_str(), filter.c_str(), limit[0],
                      limit[1], int(np.size()),  np.data(),    vars.data()};
    // -1 marks that no status was delivered, in which case the system variable keeps its value. A
    // failure to store the status becomes the instruction's own error.
    int32_t fstat = -1;
    r = ldc_search(&a, &fstat);
    if (r >= 0 && fstat >= 0)
        r = set_fstat(fstat);
    return r < 0 ? r : in->w[2];
}

int nxldap_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    char name[LDC_NAMEMAX + 1];
    int r = conn_name(p, in->w[3], name);
    if (r < 0)
        return r;
    int32_t fstat = -1;
    r = ldc_next(name, &fstat);
    // Unlike in srldap_i, the status is stored even when ldc_next failed, and the result of
    // storing it is ignored, so r still decides the answer.
    if (fstat >= 0)
        set_fstat(fstat);
    return r < 0 ? r : in->w[2];
}

} // namespace

// Must run after data_register has filled the family with data_notbuilt, or these entries would be
// overwritten. The three search opcodes share a handler, which tells them apart by word 0.
void dir_register()
{
    ins_reg(I_SAXPARSE, saxparse_i);
    ins_reg(I_OPLDAP, opldap_i);
    ins_reg(I_CLLDAP, clldap_i);
    ins_reg(I_SRLDAPBS, srldap_i);
    ins_reg(I_SRLDAPLV, srldap_i);
    ins_reg(I_SRLDAPTR, srldap_i);
    ins_reg(I_NXLDAP, nxldap_i);
}

// The connection table is set up only if registering the parser's variable succeeded; the first
// error is returned.
int dir_varinit()
{
    int r = sax_sysvreg();
    return r < 0 ? r : ldc_inislt();
}
