// The screen-mask compiler: grammar run, link pass and writer.
#include "devtools/mskbuild/mskbuild.h"

#include <cstdio>
#include <cstring>

#include "devtools/common/kvltool.h"
#include "engine/core/pars.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/objfile.h"

namespace {

// Turns screen sources into compiled masks in stages that share the program held in tool_st().prg.
// msk_main registers msk_grammar and compiles the listed names in turn; tool_compile runs that
// grammar to build a tree of nodes, msk_link flattens the tree into lists chained through w5, and
// prg_write stores the result. Nodes are referred to by 1-based number, and 0 ends a chain. Once
// tool_compile has succeeded, each way out of msk_compile must go through free_program.
void throw_parse(int) { pars_throw(); }

bool nodeok(prg_obj *p, int n) { return n >= 1 && n <= p->t_exp.count; }

// A node the link pass adds, with an empty source position.
int link_node(prg_obj *p, int w1, int w2, int w3, int w4, int w5)
{
    int n = addexp(p, 0, w2, w3, w4, w1, w5);
    if (n < 0)
        return n;
    pos_ent pos{0, 0};
    int r = gc_add(&p->t_est, &pos, 1);
    return r < 0 ? r : n;
}

void free_program()
{
    prg_obj *p = &tool_st().prg;
    if (p->pool)
        prg_free(p);
    // Zeroing leaves the pool handle at 0, so a second call does not free the same program again.
    std::memset(static_cast<void *>(p), 0, sizeof *p);
}

} // namespace

int msk_grammar(prg_obj *p, const path_desc *path, int kind)
{
    // The source has a pool of its own: a failed parse frees the program's.
    pool_hdl fpool = kvg_newpool(nullptr, nullptr);
    if (fpool == 0)
        return -errlast();
    int r = pars_open(fpool, path, kind);
    if (r >= 0) {
        pars_setlinebase(TOOL_LINEBASE);
        // The trap is set only around pars_run, the parse it throws into; the former handler comes
        // back on success and on failure.
        tool_throw_fn old = tool_setthrow(throw_parse);
        r = pars_run(p, msk_parse);
        tool_setthrow(old);
        if (r < 0)
            tool_setpos(tool_srcline(pars_get().errline), pars_get().errcol);
    }
    r = pars_close(r);
    kvg_free(fpool);
    return r;
}

void msk_push(prg_obj *p, int *head, int node)
{
    // Pushing in front reverses the order: nodes 1, 2, 3 end up chained as 3, 2, 1.
    prg_exp(p, node)->w[5] = static_cast<uint16_t>(*head);
    *head = node;
}

// start heads a chain of two value nodes, say 10 to 11; with parent 5 it becomes 10, 11, 5, so the
// box can be reached from the values. A second node that already links onward is left alone.
void msk_attach(prg_obj *p, int start, int parent)
{
    if (!nodeok(p, start))
        return;
    int second = prg_exp(p, start)->w[5];
    if (nodeok(p, second) && prg_exp(p, second)->w[5] == 0)
        prg_exp(p, second)->w[5] = static_cast<uint16_t>(parent);
}

void msk_thread(prg_obj *p, int *heads, int parent, int first)
{
    // Pushing a node overwrites its w5: the next sibling is read first.
    int steps = 0;
    // The step limit ends this walk even if a sibling chain loops back on itself.
    for (int n = first, next; nodeok(p, n) && steps <= p->t_exp.count; n = next, steps++) {
        prg_node *x = prg_exp(p, n);
        next = x->w[5];
        switch (x->w[0]) {
        case MSK_BOX:
            msk_attach(p, x->w[3], parent);
            // A box is pushed before its entries, so once msk_link reverses the list an outer box
            // precedes its inner ones. Its w2 is cleared only after the recursion has followed it.
            msk_push(p, &heads[ML_BOXES], n);
            msk_thread(p, heads, n, x->w[2]);
            prg_exp(p, n)->w[2] = 0;
            break;
        case MSK_FIELD:
            if (nodeok(p, x->w[3]))
                msk_attach(p, prg_exp(p, x->w[3])->w[2], parent);
            msk_push(p, &heads[ML_FIELDS], n);
            break;
        case MSK_LABEL:
            msk_attach(p, x->w[3], parent);
            msk_push(p, &heads[ML_LABELS], n);
            break;
        case MSK_TEXT:
            msk_attach(p, x->w[3], parent);
            msk_push(p, &heads[ML_TEXTS], n);
            break;
        case MSK_COLUMN:
            if (nodeok(p, x->w[3]))
                msk_attach(p, prg_exp(p, x->w[3])->w[2], parent);
            msk_push(p, &heads[ML_COLUMNS], n);
            break;
        default:
            break;
        }
    }
}

int msk_link(prg_obj *p)
{
    int heads[ML_COUNT] = {};
    int screen = p->entry;
    if (!nodeok(p, screen))
        return seterr(E_FORMAT, p->name);
    msk_thread(p, heads, 0, screen);
    // The box list back in source order, the screen first.
    int boxes = 0;
    for (int n = heads[ML_BOXES], next; nodeok(p, n); n = next) {
        next = prg_exp(p, n)->w[5];
        msk_push(p, &boxes, n);
    }
    int second = link_node(p, 0, boxes, heads[ML_COLUMNS], 0, 0);
    if (second < 0)
        return second;
    // The page moves to the entry node; the screen box keeps no title.
    int empty = link_node(p, 0, 0, 0, 0, 0);
    if (empty < 0)
        return empty;
    int page = prg_exp(p, screen)->w[1];
    prg_exp(p, screen)->w[1] = static_cast<uint16_t>(empty);
    // The entry node leads to everything: page in w1, fields, labels and texts in w2 to w4, and in
    // w5 the second node, with the boxes in its w2 and the columns in its w3.
    int entry = link_node(p, page, heads[ML_FIELDS], heads[ML_LABELS], heads[ML_TEXTS], second);
    if (entry < 0)
        return entry;
    p->entry = entry;
    return 0;
}

int msk_compile(const char *name)
{
    path_desc src, out;
    int r = path_make(&src, "ECR", name, "srm", folder_tab[0].name, nullptr, nullptr);
    if (r < 0 || (r = path_make(&out, "ECR", name, "msk", folder_tab[0].name, nullptr, nullptr)) < 0)
        return r;
    if ((r = tool_compile(&src, 'V')) < 0)
        return r;
    prg_obj *p = &tool_st().prg;
    if ((r = msk_link(p)) < 0) {
        free_program();
        return r;
    }
    obj_hdr hdr{};
    // The source is opened again just for its header, whose text and tag are passed on to the
    // mask.
    int h = kvf_open(p->pool, &src, "r");
    if (h < 0) {
        free_program();
        return h;
    }
    r = rd_fheader(h, &hdr);
    kvf_close(h);
    if (r >= 0) {
        r = prg_write(&out, p, 'v', 'L', hdr.text, hdr.tag);
        // A file cut by a failed write is not left for an engine to load.
        char phys[256];
        if (r < 0 && kvf_resolve(&out, phys) > 0) {
            // The write's error is saved before the unlink, which could replace it, and is then
            // set again under the mask's name.
            int e = errlast();
            kvf_unlink(&out);
            clrerr();
            seterr(e, name);
        }
    }
    free_program();
    return r < 0 ? r : 0;
}

int msk_main(int argc, char **argv)
{
    tool_setusage(MSK_USAGE);
    tool_setgrammar(msk_grammar);
    if (tool_init(argc, argv, 3) < 0)
        tool_fatal(nullptr);
    for (int i = 2; i < argc; i++)
        if (msk_compile(argv[i]) < 0)
            tool_fatal(nullptr);
    return 0;
}
