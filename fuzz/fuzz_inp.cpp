// Client events fed to the field input machine: a window showing a mask of
// plain fields (one with a control, one hidden, one display-only) and a
// mask with a list column, walked in input mode while a batch session's
// answerer takes every field and line request's answer from the input.
// No crash, no leak, no walk that goes on without asking, and the column's
// line count within its rows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/chan.h"
#include "devtools/common/kvltool.h"
#include "devtools/mskbuild/mskbuild.h"
#include "devtools/trtbuild/tests/trtstart.h"
#include "engine/core/instab.h"
#include "engine/core/prgld.h"
#include "engine/ui/cli.h"
#include "engine/ui/inp.h"
#include "engine/ui/win.h"
#include "fuzz/fuzzfol.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/err.h"

namespace {

const uint8_t *in_data;
size_t in_left;
int asked;

int take()
{
    if (in_left == 0)
        return -1;
    in_left--;
    return *in_data++;
}

// Answers 14/30 and 14/12 from the input: a code byte, a line byte, a
// value length byte (0 none) and its characters.  Codes that end the
// session or carry client calls are moved aside.  At the end of the input
// the answer is 7 (leave); a walk that asks more than 400 times is a fault
// (it would not end).
int answerer(int ch, const uint8_t *f, int len)
{
    if (len < 2 || f[0] != RC_SCREEN || (f[1] != 30 && f[1] != 12))
        return 0;
    if (++asked > 400)
        __builtin_trap();
    int code = take(), line = take(), n = take();
    if (code < 0 || line < 0)
        code = 7, line = 0, n = 0;
    if (code == 0 || code == 51 || code == 53 || code == 54)
        code = 1;
    if (asked > 200)
        code = 7; // bounded input: leave
    char text[256];
    int k = 0;
    for (; n > 0 && k < n && k < 255; k++) {
        int c = take();
        if (c < 0)
            break;
        text[k] = static_cast<char>(c & 0x7F ? c & 0x7F : ' ');
    }
    text[k] = 0;
    val_rec v{};
    if (k > 0)
        cst_settext8(&v, text);
    int r = com_sndval(ch, &v);
    cst_freetmp(&v);
    uint8_t tail[] = {0,
                      0,
                      8,
                      uint8_t((code + 1024) >> 8),
                      uint8_t(code + 1024),
                      len >= 6 ? f[2] : uint8_t(0),
                      len >= 6 ? f[3] : uint8_t(0),
                      len >= 6 ? f[4] : uint8_t(0),
                      len >= 6 ? f[5] : uint8_t(0),
                      0,
                      uint8_t(line)};
    if (r >= 0)
        r = com_snd(ch, tail, sizeof tail);
    return r < 0 ? r : 1;
}

// A screen source whose abbreviation is its name.
void write_src(const std::string &dir, const char *name, const std::string &body)
{
    FILE *f = std::fopen((dir + name + ".srm").c_str(), "w");
    if (!f)
        std::abort();
    std::fprintf(f, "#<KvlVL>@(#)1.0.0.0 Screen\n#  %s\n1,1\t20,60\n", name);
    std::fputs(body.c_str(), f);
    std::fclose(f);
}

int entry, slots[2];

void start()
{
    const std::string &fil = fuzz_fildir();
    std::string ecr = fil.substr(0, fil.size() - 4) + "ECR/";
    mkdir(ecr.c_str(), 0700);
    std::string kvldir = std::getenv("KVLDIR");
    trtstart::start(); // the message files of the template
    setenv("KVLDIR", kvldir.c_str(), 1);
    vol_init(nullptr);
    fold_set("FOL", "");
    tool_setgrammar(msk_grammar);
    write_src(ecr, "FLD",
              "{\nA\t306\t10\t1\n2,3\t\"X(10)\"\t1\n0\t0\nOnevent CONTROL C = \"ran\"\n}\n"
              "{\nB\t306\t10\t1\n3,3\t\"-X(10)\"\t2\n0\t0\n}\n"
              "{\nC\t306\t10\t1\n4,3\t\"PX(10)\"\t3\n0\t0\n}\n"
              "{\nD\t301\t2\t2\n5,3\t\"9(3)\"\t4\n0\t0\n}\n");
    write_src(ecr, "COL",
              "%\n6,1\t3,40\n5,0\t\"R\"\tLST\t1\n\n{\n1\t\"X(10)\"\nI1\t306\t10\t1\n0\t0\n\n}\n"
              "{\n2\t\"X(4)\"\nI2\t306\t4\t1\n0\t0\n\n}\n%\n");
    if (msk_compile("FLD") < 0 || msk_compile("COL") < 0)
        std::abort();
    int v, s;
    if (clsinit(&v, &s) < 0)
        std::abort();
    int32_t pv[] = {v, 0}, ps[] = {s, 0};
    clspathset(CK_V, pv);
    clspathset(CK_S, ps);
    clspathset(CK_NONE, pv);
    clscreset(v);
    if (eval_init(1, nullptr) < 0 || ins_init(prg_push, nullptr) < 0)
        std::abort();
    clskindreg(CK_M, msk_clslookup, msk_clsof);
    if (msk_init() < 0 || inicom("", nullptr) < 0 || cli_start("FOL", 4, "", 0) != 1)
        std::abort();
    cli_setanswer(answerer);
    msk_slot q[2]{};
    std::snprintf(q[0].name, sizeof q[0].name, "FLD");
    std::snprintf(q[1].name, sizeof q[1].name, "COL");
    if (msk_load(q, 2) < 0) {
        std::fprintf(stderr, "fuzz_inp: masks not loaded (%d)\n", errlast());
        std::abort();
    }
    entry = win_open("DLG", 0, 0, q[0].slot, 1);
    if (entry <= 0 || win_setmask(entry, 1, q[1].slot) < 0)
        std::abort();
    for (int k = 0; k < 2; k++) {
        slots[k] = q[k].slot;
        msk_slot *m = msk_get(q[k].slot);
        std::strcpy(m->objname, k ? "V" : "W");
        m->window = win_get(entry)->number;
        for (int i = 0; i < m->nfld; i++)
            std::snprintf(m->flds[i].name, sizeof m->flds[i].name, "%s",
                          m->flds[i].kind == 21 ? m->cols[m->flds[i].elem - 1].name : m->flds[i].var->name);
    }
    clrerr();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
    }
    if (size < 2)
        return 0;
    // First bytes: the status the input starts with, the column's lines.
    inp_setint(SV_STATUS, data[0] & 7);
    msk_slot *col = msk_get(slots[1]);
    for (int k = 0; k < 2; k++)
        msk_clrvars(slots[k], 0, 0, -1);
    var_desc *lst = nullptr;
    varlookup(col->cls, "LST", &lst);
    val_rec n{};
    cst_setint(&n, data[1] % 6);
    if (!lst || varput(lst, nullptr, 0, &n) < 0)
        std::abort();
    in_data = data + 2;
    in_left = size - 2;
    asked = 0;
    int mode = (data[0] >> 3) & 3;
    msk_winrun(entry, mode == 3 ? INP_DSPZO : mode, nullptr, 0);
    if (col->cols[0].lines < 0 || col->cols[0].lines > col->cols[0].maxlines)
        __builtin_trap();
    inp_settext(SV_ZONSUI, "");
    clrerr();
    return 0;
}
