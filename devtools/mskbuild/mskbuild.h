// The screen-mask compiler: compiles ECR/<name>.srm of an application
// folder into the compiled mask ECR/<name>.msk that the engine loads.
#pragma once
#include "lang/kvldefs.h"
#include "runtime/obj.h"
#include "runtime/path.h"

inline constexpr const char *MSK_USAGE = "%s : Application [ Liste de Masques ]\n";

// Node kinds of the screen language.
enum : int {
    MSK_BOX = N_MSKBOX,
    MSK_PAGE = N_MSKPAGE,
    MSK_LABEL = N_MSKLABEL,
    MSK_TEXT = N_MSKTEXT,
    MSK_FIELD = N_MSKFIELD,
    MSK_DECL = N_IDENT,
    MSK_PAIR = N_MSKPAIR,
    MSK_COLUMN = N_MSKCOLUMN,
    MSK_COLHEAD = N_MSKCOLHEAD,
    MSK_ITEM = N_MSKITEM,
};

// The link pass's lists (w5 chains).
enum : int { ML_BOXES, ML_FIELDS, ML_LABELS, ML_TEXTS, ML_COLUMNS, ML_COUNT };

// Every listed mask in turn; the first failure's error report ends the run.
int msk_main(int argc, char **argv);
// Parse, link pass and write of one mask.  0 or minus an error.
int msk_compile(const char *name);
// The screen grammar over the current parser input: 0 accepted, 1 failed.
int msk_parse();
// The grammar run that the tool library's compile operation uses.
int msk_grammar(prg_obj *p, const path_desc *path, int kind);
// Rearranges the parsed nodes of p into the engine's chains.
int msk_link(prg_obj *p);
void msk_thread(prg_obj *p, int *heads, int parent, int first);
void msk_push(prg_obj *p, int *head, int node);
void msk_attach(prg_obj *p, int start, int parent);
