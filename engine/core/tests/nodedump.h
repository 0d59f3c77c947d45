// Node dump of parsed texts, so that tests state expected trees as text:
//   integer 302        its value            12
//   decimal 303        "d" and its text     d1.5
//   string 306         quoted               'abc'
//   date 307           "date:" day number   date:146097
//   variable 309       [class]NAME and, with indices, (i, ... | r, ...)
//                      where the part after "|" is the range-end chain
//   system var 310     S<number>, with its class entry as [c]S<number>
//   empty node {0}     _
//   312, 332, 322      =expr, desc expr, cls [class]
//   assignment 1       S<number>[(index)]=value, "=" for an empty line
//   operators 256-272  {code operand ...}
//   any other node     <w0 w1 w2 w3 w4>
// Chains are written with ";" between their nodes.
#pragma once
#include <cstdio>
#include <string>

#include "engine/core/pars.h"
#include "lang/eval.h"
#include "runtime/dec.h"
#include "runtime/obj.h"

namespace nodedump {

inline std::string raw(prg_obj *o, int n)
{
    if (n < 1 || n > o->t_exp.count)
        return "?";
    const prg_node *p = prg_exp(o, n);
    std::string s;
    for (int i = 0; i < 6; i++)
        s += (i ? " " : "") + std::to_string(p->w[i]);
    return s;
}

std::string node(prg_obj *o, int n);

inline std::string chain(prg_obj *o, int n)
{
    std::string s;
    for (int steps = 0; n >= 1 && n <= o->t_exp.count && steps <= o->t_exp.count; steps++) {
        if (!s.empty())
            s += ";";
        s += node(o, n);
        n = prg_exp(o, n)->w[5];
    }
    return s;
}

inline std::string clsname(prg_obj *o, int c)
{
    if (c < 1 || c > o->t_cla.count)
        return "?";
    const cla_ent *e = prg_cla(o, c);
    std::string s = "[";
    if (e->code)
        s += std::string(prg_ide(o, e->code)) + ":";
    return s + (e->name ? prg_ide(o, e->name) : "") + "]";
}

inline std::string node(prg_obj *o, int n)
{
    if (n < 1 || n > o->t_exp.count)
        return "?";
    const prg_node *p = prg_exp(o, n);
    const uint16_t *w = p->w;
    switch (w[0]) {
    case 0: return "_";
    case N_LDINT: return std::to_string(prg_int(o, w[2]));
    case N_LDDCB: {
        char b[64];
        dcbstr(prg_dcb(o, w[2]), b, 60);
        return std::string("d") + b;
    }
    case N_LDSTR: {
        std::string s = "'";
        for (const char16_t *c = prg_stu(o, w[2]); *c; ++c)
            s += static_cast<char>(*c);
        return s + "'";
    }
    case N_LDDATE: return "date:" + std::to_string(prg_int(o, w[2]));
    case N_VAR: {
        const cid_ent *r = prg_cid(o, w[2]);
        std::string s = (r->cls ? clsname(o, r->cls) : "") + prg_ide(o, r->name);
        if (w[3])
            s += "(" + chain(o, w[3]) + (w[4] ? "|" + chain(o, w[4]) : "") + ")";
        return s;
    }
    case N_SYSVAR: return (w[1] ? clsname(o, w[1]) : "") + "S" + std::to_string(w[2]);
    case N_SUB: return "=" + node(o, w[2]);
    case N_DESC: return "desc " + node(o, w[3]);
    case N_CLSARG: return "cls " + clsname(o, w[2]);
    default: break;
    }
    if (w[0] == N_ASSIGN && w[1] == 0) {
        if (!w[2])
            return "=";
        return "S" + std::to_string(w[3]) + (w[4] ? "(" + node(o, w[4]) + ")" : "") + "=" + node(o, w[2]);
    }
    if (w[0] >= EV_NEG && w[0] <= EV_NE) {
        std::string s = "{" + std::to_string(w[0]) + " " + node(o, w[3]);
        if (w[0] != EV_NEG && w[0] != EV_NOT)
            s += " " + node(o, w[4]);
        return s + "}";
    }
    std::string s = "<";
    for (int i = 0; i < 5; i++)
        s += (i ? " " : "") + std::to_string(w[i]);
    return s + ">";
}

} // namespace nodedump
