// Control-flow and variable instructions: loops, branches, Gosub and the
// error branches, End and Chain, Inter, assignments and declarations.
#pragma once

struct prg_obj;

// The branch routine of Gosub and of the error and interrupt branches: the
// target instruction (with the pending program set when it lies in another
// program), or minus an error.
int branch(prg_obj *p, const char *name, const char *label, int ins, int ret);
// The key a table instruction names by its hint node: 0 without a node, -2
// for Nohint, -1 for an empty name, else the table's key of that name.
int key_eval(int table, prg_obj *p, int node);
// Registers the handlers of this family, and those of the System family.
void ctl_register();
void sys_register();

struct val_rec;
// The print and interface channel the System family's other members
// (Report, Send, Seldest, Selimp, Callocx, Callilog, Listimp, Getui,
// Callui, Askui) talk through; the engine's main fills it when a client
// layer exists (sys_setlp returns the previous set).  Without it these
// instructions answer error 4 named after their keyword.
struct sys_lpsvc {
    int (*level)();                            // the client's protocol level
    int (*open)(const char *host, int opcode); // host null or empty: the client
    int (*wrval)(val_rec *v);                  // one argument
    int (*flush)();
    int (*rdline)(char *buf, int size); // above 0 while lines come
    int (*rdint)(val_rec *v);
    int (*call)(val_rec *v); // Askui: the answer's length
    int (*close)(int status);
};
sys_lpsvc sys_setlp(const sys_lpsvc &s);

// Handlers (program, instruction number).
int for_i(prg_obj *p, int n);
// The handler of For over a table (forms 3 and 4), which the data layer
// plugs in; returns the previous one.  Without it those forms answer
// error 4.
using ins_fn = int (*)(prg_obj *p, int n);
ins_fn for_settab(ins_fn fn);
int next_i(prg_obj *p, int n);
int while_i(prg_obj *p, int n);
int goto_i(prg_obj *p, int n);
int until_i(prg_obj *p, int n);
int if_i(prg_obj *p, int n);
int case_i(prg_obj *p, int n);
int break_i(prg_obj *p, int n);
int gosub_i(prg_obj *p, int n);
int return_i(prg_obj *p, int n);
int resume_i(prg_obj *p, int n);
int onerrgo_i(prg_obj *p, int n);
int inter_i(prg_obj *p, int n);
int end_i(prg_obj *p, int n);
int chain_i(prg_obj *p, int n);
int dbgaff_i(prg_obj *p, int n);
int assign_i(prg_obj *p, int n);
int assignto_i(prg_obj *p, int n);
int decla_i(prg_obj *p, int n);
