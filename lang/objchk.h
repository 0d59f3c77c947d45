// Checks of a compiled expression object received from a peer, by node
// kind: the constant each load node names lies inside its table.  Servers
// install it with rq_setobjchk (comm/rq.h) beside the structural checks the
// request interpreter makes itself.
#pragma once

struct prg_obj;

// 0, or error 26 "rq_objtab" for the first node whose constant is outside.
int lang_objchk(prg_obj *obj);

struct prg_node;
// The words of a received node that are node numbers, for rq_setlinks: a
// table field (N_FIELD) and a whole-table mark (N_CLSARG) carry an offset
// and a length in words 3 and 4, a field node of a create request
// (N_EMPTY) its length and dimension: only word 5 links them.  An index
// node of a create request (N_EMPTY too) has its first part in word 3:
// whoever follows it checks it against the node table.
int lang_nodelinks(const prg_node *n);
