// Checks of a compiled expression object received from a peer, by node
// kind: the constant each load node names lies inside its table.  Servers
// install it with rq_setobjchk (comm/rq.h) beside the structural checks the
// request interpreter makes itself.
#pragma once

struct prg_obj;

// 0, or error 26 "rq_objtab" for the first node whose constant is outside.
int lang_objchk(prg_obj *obj);
