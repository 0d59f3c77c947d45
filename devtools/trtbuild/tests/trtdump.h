// Node-dump helper of the compiler's tests: compiles a source text with the
// process grammar (and the finishing pass), and shows expression nodes as
// text so that tests state trees and links, never node numbers.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "devtools/common/kvltool.h"
#include "devtools/trtbuild/finish.h"
#include "devtools/trtbuild/tests/trtstart.h"
#include "devtools/trtbuild/trt.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/mes.h"
#include "runtime/path.h"

namespace trtdump {

using trtstart::start;

// Result of compiling a text.
struct compiled {
    int rc;             // 0 or minus the error
    std::string detail; // the error's name or detail text
    int line, col;      // error position
};

class Source : public ::testing::Test {
protected:
    std::string dir;
    prg_obj *p = nullptr;

    void SetUp() override
    {
        start();
        char tmpl[] = "/tmp/kvltrgXXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override
    {
        release();
        std::system(("rm -rf " + dir).c_str());
    }
    void release()
    {
        if (p && p->pool)
            prg_free(p);
        p = nullptr;
    }
    // Compiles text (finishing pass included unless raw).
    compiled compile(const std::string &text, bool raw = false)
    {
        release();
        clrerr();
        tool_setpos(0, 0);
        std::string file = dir + "/T.src";
        std::ofstream(file) << text;
        path_desc pd;
        path_parse(&pd, file.c_str());
        compiled c{};
        c.rc = tool_compile(&pd, 'T');
        if (c.rc >= 0) {
            p = &tool_st().prg;
            if (!raw)
                c.rc = ins_finish(p, 1);
        }
        char name[256];
        c.detail = errname(name);
        c.line = tool_st().line;
        c.col = tool_st().col;
        return c;
    }
    std::string mes(int chapter, int n) { return getmes_buf(0, chapter, n); }

    // ---- instructions
    prg_node *in(int i) { return prg_ins(p, i); }
    int count() { return p->t_ins.count; }
    // Instructions of opcode op, in number order.
    std::vector<int> all(int op)
    {
        std::vector<int> r;
        for (int i = 1; i <= count(); i++)
            if (in(i)->w[0] == op)
                r.push_back(i);
        return r;
    }
    int first(int op)
    {
        auto v = all(op);
        return v.empty() ? 0 : v[0];
    }
    int op(int i) { return i > 0 && i <= count() ? in(i)->w[0] : -1; }
    // Opcodes met from i following word 2 (at most 50).
    std::vector<int> walk(int i)
    {
        std::vector<int> r;
        for (int n = 0; i > 0 && i <= count() && n < 50; n++, i = in(i)->w[2])
            r.push_back(in(i)->w[0]);
        return r;
    }

    // ---- expressions as text
    std::string ide(int off)
    {
        const char *s = cst_ide(p, off);
        return s ? s : "?";
    }
    std::string var(int ref)
    {
        if (ref < 1 || ref > p->t_cid.count)
            return "?";
        const cid_ent *c = prg_cid(p, ref);
        std::string s = ide(c->name);
        if (c->cls && c->cls <= p->t_cla.count)
            s = "[" + ide(prg_cla(p, c->cls)->name) + "]" + s;
        return s;
    }
    // Chain from n through word 5, each item shown.
    std::string list(int n)
    {
        std::string s;
        for (int k = 0; n > 0 && n <= p->t_exp.count && k < 50; k++, n = prg_exp(p, n)->w[5])
            s += (s.empty() ? "" : " ") + expr(n);
        return "{" + s + "}";
    }
    std::string expr(int n)
    {
        if (n <= 0 || n > p->t_exp.count)
            return n == 0 ? "-" : "?";
        const prg_node *e = prg_exp(p, n);
        int k = e->w[0];
        static const char *ops[] = {"neg", "!", "+", "-",  "*", "/",  "^", "^", "|",
                                    "?",   "&", ">", ">=", "<", "<=", "=", "<>"};
        if (k >= EV_NEG && k <= EV_NE) {
            std::string s = std::string("(") + ops[k - EV_NEG] + " " + expr(e->w[3]);
            if (k != EV_NEG && k != EV_NOT)
                s += " " + expr(e->w[4]);
            return s + ")";
        }
        switch (k) {
        case N_EMPTY: return "0";
        case N_LDINT: return std::to_string(prg_int(p, e->w[2]));
        case N_LDSTR: return "\"str\"";
        case N_LDDCB: return "dec";
        case N_LDDATE: return "date:" + std::to_string(prg_int(p, e->w[2]));
        case N_IDENT: return "'" + ide(e->w[2]) + "'";
        case N_VAR: {
            std::string s = var(e->w[2]);
            if (e->w[3]) {
                s += list(e->w[3]);
                if (e->w[4])
                    s += list(e->w[4]);
            }
            return s;
        }
        case N_SYSVAR: return std::string("S") + std::to_string(e->w[2]);
        default: {
            // Structure nodes named by a keyword show its name.
            const char *kn = kwname(KW_INSTR, k);
            return kn && kn[0] ? std::string(kn) : "(" + std::to_string(k) + ")";
        }
        }
    }
};

} // namespace trtdump
