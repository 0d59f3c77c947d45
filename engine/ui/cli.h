// The user-interface services the engine core calls, in the form a session
// without a client takes (batch mode 4, and every session while the client
// protocol is not built): message and error boxes write their text on
// standard error and answer with their default button, the client never
// asks for an interrupt, the end of the session sends nothing.  Recorded
// jobs are kept and never run.  Instructions of the interface family answer
// error 4 named after their keyword.
#pragma once
#include "engine/core/engsvc.h"

struct eval_tab;

// The service set for engsvc_setui.
const eng_uisvc &ui_services();
// Instruction family: the handlers of the interface instructions.
void ui_register();
// Evaluator registrations: the class kind "M" (screen masks: none loaded).
void ui_evalreg(eval_tab *t);

int cli_start(const char *appl, int mode, const char *chan, int unused);
int cli_poll();
int cli_msgbox(int kind, const char *title, const char *text, int deflt, int option);
int err_boxn(int n);
int err_box(const char *text);
// Records a job in the first free of 10 slots; error 26 "wait_job" when full.
int wait_job(int value, void (*fn)(int));
// Jobs recorded so far.
int wait_jobs();
