/* The process language grammar: program structure, names, expressions,
 * calls, declarations and control structures, and the data, file, socket,
 * directory, remote-call and interface statements.
 *
 * Every symbol's value is a pars_tok (value, auxiliary word, line, column);
 * rules without an action pass their first symbol's value on.  Expression
 * lists are chained through node word 5 from their first item; statement
 * lists through instruction word 2 from their first instruction, the
 * auxiliary word of a list's value holding the chain's last instruction.
 *
 * There is no error recovery: the first error ends the parse.  The error
 * productions only choose the message of the report.
 *
 * "Sorta A" (an expression followed by a variable list, or a variable list
 * alone) is read as the variable list A: the expression form needs a
 * variable list after the expression.
 */
%{
#define KVL_GRAMMAR 1
#include <cstring>

#include "devtools/common/kvltool.h"
#include "devtools/trtbuild/finish.h"
#include "devtools/trtbuild/trtgram.h"
#include "engine/core/insbld.h"
#include "engine/core/pars.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/obj.h"

#define YYSTYPE pars_tok

static int yylex(void);
static void yyerror(const char *msg);

namespace {

// Parse state of one run (reset by trt_parse).
struct {
    int nest;                       // open If, Case, While, Repeat and For structures
    int depth;                      // open loops
    int loops[TRT_MAXLOOPS];        // node-list entry of each open loop
    int errchar;                    // token at which the parse failed
} g;

prg_obj *P() { return pars_get().target; }

pars_tok at(const pars_tok &pos, int v)
{
    return pars_tok{static_cast<uint16_t>(v), 0, pos.line, pos.col};
}

const pars_tok none{0, 0, 0, 0};

// Expression node {kind, 0, w2, w3, w4} at pos.
pars_tok node(const pars_tok &pos, int kind, int w2 = 0, int w3 = 0, int w4 = 0)
{
    return pars_expnode(at(pos, kind), at(pos, w2), at(pos, w3), at(pos, w4));
}

pars_tok typed(pars_tok n, int w1)
{
    return pars_exptype(n, at(n, w1));
}

pars_tok binary(int code, const pars_tok &l, const pars_tok &r)
{
    return node(l, code, 0, l.v, r.v);
}

// Appends item to the word-5 chain of list; an empty list becomes item.
pars_tok append(pars_tok list, const pars_tok &item)
{
    if (!list.v)
        return item;
    if (item.v)
        pars_explink(list, item);
    return list;
}

// Last instruction of the word-2 chain from a.
int tail_of(int a)
{
    prg_obj *o = P();
    for (int steps = 0; a > 0 && steps <= o->t_ins.count; steps++) {
        int n = prg_ins(o, a)->w[2];
        if (n == 0)
            return a;
        a = n;
    }
    return a;
}

// Instruction {op, w1, 0, w3, w4, w5} at op's position; the value's
// auxiliary word is the instruction itself (the tail of a one-item list).
pars_tok emit(const pars_tok &op, int w3 = 0, int w4 = 0, int w5 = 0, int w1 = 0)
{
    pars_tok r = ins_emit(P(), op, at(op, w3), at(op, w4), at(op, w5));
    if (w1 && ins_setflg(P(), r.v, w1) < 0)
        pars_throw();
    r.w2 = r.v;
    return r;
}

pars_tok emit_as(const pars_tok &pos, int opcode, int w3 = 0, int w4 = 0, int w5 = 0, int w1 = 0)
{
    return emit(at(pos, opcode), w3, w4, w5, w1);
}

void set_w(int ins, int word, int v)
{
    prg_ins(P(), ins)->w[word] = static_cast<uint16_t>(v);
}

// Appends a statement (and what follows it on its word-2 chain) to a list.
pars_tok seq(pars_tok list, const pars_tok &line)
{
    if (!list.v) {
        pars_tok r = line;
        r.w2 = static_cast<uint16_t>(tail_of(line.v));
        return r;
    }
    int t = list.w2 ? list.w2 : tail_of(list.v);
    if (t != line.v)
        set_w(t, 2, line.v);
    list.w2 = static_cast<uint16_t>(tail_of(line.v));
    return list;
}

// Index lists: v heads the index chain, w2 the chain of upper bounds (0
// while no index is a range); once a range appears both chains run in
// parallel, an empty node standing for each index without a bound.
pars_tok index_more(pars_tok list, const pars_tok &idx)
{
    int before = prg_explen(P(), list.v);
    pars_explink(list, at(idx, idx.v));
    if (list.w2) {
        pars_explink(at(list, list.w2), idx.w2 ? at(idx, idx.w2) : node(idx, N_EMPTY));
    } else if (idx.w2) {
        pars_tok head = none;
        for (int i = 0; i < before; i++)
            head = append(head, node(idx, N_EMPTY));
        head = append(head, at(idx, idx.w2));
        list.w2 = head.v;
    }
    return list;
}

// Dimension lists of declarations: v lower bounds, w2 upper bounds, an
// empty node for a missing part.
pars_tok dim_more(pars_tok list, const pars_tok &d)
{
    pars_tok lo = d.v ? at(d, d.v) : node(d, N_EMPTY);
    pars_tok hi = d.w2 ? at(d, d.w2) : node(d, N_EMPTY);
    if (!list.v) {
        pars_tok r = lo;
        r.w2 = hi.v;
        return r;
    }
    pars_explink(list, lo);
    pars_explink(at(list, list.w2), hi);
    return list;
}

// Variable node of a declaration or an index list.
pars_tok with_index(pars_tok var, const pars_tok &idx)
{
    pars_upephe(var, at(var, idx.v));
    pars_upepta(var, at(var, idx.w2));
    return var;
}

bool call_node(pars_tok *res, const pars_tok &fn, const pars_tok &args)
{
    prg_node call{};
    call.w[0] = fn.v;
    uint16_t head = args.v;
    int count = insargchk(P(), &call, &head);
    if (count < 0) {
        pars_errat(fn, 0, 0);
        return false;
    }
    *res = node(fn, fn.v, count, args.v);
    return true;
}

// ---- loops and structures

int loop_top() { return g.depth > 0 ? g.loops[g.depth - 1] : 0; }

bool loop_push(const pars_tok &pos)
{
    if (g.depth >= TRT_MAXLOOPS) {
        pars_errat(pos, 21, 32);
        return false;
    }
    g.loops[g.depth++] = nodlst_add(0);
    return true;
}

// Closes the innermost loop with its closer instruction; gives the entry
// of the enclosing loop.
int loop_pop(int closer)
{
    int own = g.loops[--g.depth];
    nodlst.arr[own] = static_cast<uint16_t>(closer);
    return loop_top();
}

// The Next of a For: w3 = the variable written after it, w4 = the
// enclosing loop's entry; its number goes into the loop's own entry.
pars_tok close_next(const pars_tok &kw, const pars_tok &var)
{
    pars_tok n = emit(kw, var.v);
    set_w(n.v, 4, loop_pop(n.v));
    g.nest--;
    return n;
}

// Ends a For: the opener leads into the body, whose end leads to Next.
pars_tok close_for(pars_tok head, const pars_tok &body, const pars_tok &next)
{
    set_w(head.v, 2, body.v);
    set_w(body.w2 ? body.w2 : tail_of(body.v), 2, next.v);
    head.w2 = next.v;
    return head;
}

// Message of a failed statement, chosen by the token at which it failed
// (after the grammar: the token names are defined there).
int stmt_message();

// A label or subprogram name defined at instruction ins.
bool define(const pars_tok &name, int ins)
{
    if (lab_define(P(), name.v, ins) < 0) {
        pars_errat(name, 21, 17);
        return false;
    }
    return true;
}

// Reference node of a name used as a table or mask in Kill and Raz.
pars_tok clsname(const pars_tok &ref)
{
    return node(ref, N_CLSNAME, ref.v);
}

// The empty key condition: the current record.
pars_tok curr_key(const pars_tok &pos)
{
    return node(pos, N_KEYTEST, I_CURR);
}

// Range chain of a For over a table (see the statements' layout).
pars_tok for_range(const pars_tok &pos, const pars_tok &where, const pars_tok &bounds, const pars_tok &maxrows)
{
    pars_tok chain = where.v ? where : node(pos, N_EMPTY);
    append(chain, node(pos, N_EMPTY));
    if (maxrows.v) {
        append(chain, maxrows);
        if (bounds.v)
            append(chain, node(pos, N_EMPTY));
    }
    if (bounds.v)
        append(chain, bounds);
    return chain;
}

} // namespace

#define FAIL(pos, chapter, number)              \
    do {                                        \
        pars_errat((pos), (chapter), (number)); \
        YYABORT;                                \
    } while (0)
#define CHECK(ok) do { if (!(ok)) YYABORT; } while (0)
%}

%left '|'
%left '&'
%nonassoc KEYEND     /* a key value ends before '&' */
%left '?'
%left '>' '<' '='
%left '+' '-'
%left '*' '/'
%right UNARY
%left '^'

/* Shifts taken on purpose: Choose with an image clause before Starting;
   sigma of a variable; in a For over a table, a name or a key value
   written right after the table (before any separator) belongs to the
   For line rather than to the first statement of the body. */
%expect 9

%start program

%%

program : stmt_list                 { P()->entry = $1.v; }
        ;

stmt_list: line                     { $$ = seq(none, $1); }
        | stmt_list sep line        { $$ = seq($1, $3); }
        ;

sep     : ':'
        | '\n'
        ;

line    : stmt
        | ui_stmt
        | data_stmt
        ;

/* ---- names */

abbrev  : '[' T_IDENT ':' T_IDENT ']'   { $$ = pars_class($2, $4); $$.line = $1.line; $$.col = $1.col; }
        | '[' T_IDENT ']'               { $$ = pars_class(at($2, 0), $2); $$.line = $1.line; $$.col = $1.col; }
        | '[' error                     { FAIL($2, 21, 49); }
        | '[' T_IDENT error             { FAIL($3, 21, 49); }
        | '[' T_IDENT ':' error         { FAIL($4, 21, 49); }
        | '[' T_IDENT ':' T_IDENT error { FAIL($5, 21, 49); }
        ;

opt_abbrev: /* empty */             { $$ = pars_here(0); }
        | abbrev
        ;

abbrev_list: abbrev                 { $$ = node($1, N_CLSARG, $1.v); }
        | abbrev_list ',' abbrev    { $$ = append($1, node($3, N_CLSARG, $3.v)); }
        ;

opt_abbrev_list: /* empty */        { $$ = pars_here(0); }
        | abbrev_list
        ;

name    : T_IDENT                   { $$ = pars_cid(at($1, 0), $1); $$.line = $1.line; $$.col = $1.col; }
        | abbrev T_IDENT            { $$ = pars_cid($1, $2); }
        ;

var_name: name                      { $$ = node($1, N_VAR, $1.v); }
        | T_SYSVAR                  { $$ = node($1, N_SYSVAR, $1.v); }
        | abbrev T_SYSVAR           { $$ = typed(node($1, N_SYSVAR, $2.v), $1.v); }
        ;

var_ref : var_name
        | var_name '(' index_list close { $$ = with_index($1, $3); }
        ;

index_list: index
        | index_list ',' index      { $$ = index_more($1, $3); }
        ;

index   : expr
        | expr T_RANGE expr         { $$ = $1; $$.w2 = $3.v; }
        ;

name_arg: T_IDENT                   { $$ = node($1, N_IDENT, $1.v); }
        | T_STRCONST                { $$ = node($1, N_LDSTR, $1.v); }
        | '=' expr                  { $$ = node($1, N_SUB, $2.v); }
        | error                     { FAIL($1, 21, 50); }
        ;

string_arg: T_STRCONST              { $$ = node($1, N_LDSTR, $1.v); }
        | '=' expr                  { $$ = node($1, N_SUB, $2.v); }
        | error                     { FAIL($1, 21, 50); }
        ;

close   : ')'
        | error                     { FAIL($1, 21, 42); }
        ;

open    : '('
        | error                     { FAIL($1, 13, 2); }
        ;

equals  : '='
        | error                     { FAIL($1, 21, 48); }
        ;

/* ---- expressions */

expr_list: expr
        | expr_list ',' expr        { $$ = append($1, $3); }
        ;

opt_expr_list: /* empty */          { $$ = pars_here(0); }
        | expr_list
        ;

expr    : '(' expr close            { $$ = $2; }
        | expr '^' expr             { $$ = binary(EV_POW, $1, $3); }
        | expr '^' '^' expr         { $$ = binary(EV_POW, $1, $4); }
        | expr '*' expr             { $$ = binary(EV_MUL, $1, $3); }
        | expr '/' expr             { $$ = binary(EV_DIV, $1, $3); }
        | expr '+' expr             { $$ = binary(EV_ADD, $1, $3); }
        | expr '-' expr             { $$ = binary(EV_SUB, $1, $3); }
        | expr '|' expr             { $$ = binary(EV_OR, $1, $3); }
        | expr '&' expr             { $$ = binary(EV_AND, $1, $3); }
        | expr '?' expr             { $$ = binary(EV_XOR, $1, $3); }
        | expr '>' expr             { $$ = binary(EV_GT, $1, $3); }
        | expr '>' '=' expr         { $$ = binary(EV_GE, $1, $4); }
        | expr '<' expr             { $$ = binary(EV_LT, $1, $3); }
        | expr '<' '=' expr         { $$ = binary(EV_LE, $1, $4); }
        | expr '=' expr             { $$ = binary(EV_EQ, $1, $3); }
        | expr '<' '>' expr         { $$ = binary(EV_NE, $1, $4); }
        | '!' expr %prec UNARY      { $$ = node($1, EV_NOT, 0, $2.v); }
        | '-' expr %prec UNARY
                {
                    /* $0 is the symbol before the sign: a sign right after
                       the same sign is refused */
                    if ($0.v == '-') FAIL($1, 21, 30);
                    $$ = node($1, EV_NEG, 0, $2.v);
                }
        | '+' expr %prec UNARY
                {
                    if ($0.v == '+') FAIL($1, 21, 30);
                    $$ = $2;
                }
        | operand
        | error                     { FAIL($1, 21, 18); }
        ;

operand : var_ref
        | T_INTCONST                { $$ = node($1, N_LDINT, $1.v); }
        | T_DECCONST                { $$ = node($1, N_LDDCB, $1.v); }
        | T_STRCONST                { $$ = node($1, N_LDSTR, $1.v); }
        | '[' T_INTCONST '/' T_INTCONST '/' T_INTCONST ']'
                {
                    pars_tok d = pars_date($2, $4, $6);
                    if (d.v == 0) FAIL($1, 13, 56);
                    $$ = node($1, N_LDDATE, d.v);
                }
        | T_FUNC0                   { $$ = node($1, $1.v); }
        | T_FUNC0 '(' close         { $$ = node($1, $1.v); }
        | T_FUNCARGS open expr_list close   { CHECK(call_node(&$$, $1, $3)); }
        | T_SIGMA open var_ref equals expr ',' expr ',' expr close
                {
                    append(append(append($5, $7), $9), $3);
                    $$ = node($1, $1.v, 4, $5.v);
                }
        | T_SIGMA open expr ',' expr ',' expr close
                {
                    append(append($3, $5), $7);
                    $$ = node($1, $1.v, 3, $3.v);
                }
        | T_TYPE open var_ref close { $$ = node($1, $1.v, 1, $3.v); }
        | T_DIM open var_ref close  { $$ = node($1, $1.v, 1, $3.v); }
        | T_DIM open var_ref ',' expr close
                {
                    append($3, $5);
                    $$ = node($1, $1.v, 2, $3.v);
                }
        | T_FUNCCLS open abbrev close   { $$ = typed(node($1, $1.v, 1, $3.v), N_CLASS); }
        | T_FUNCCLS open expr close     { $$ = typed(node($1, $1.v, 1, $3.v), N_SUB); }
        | T_FUNCCLS2 open abbrev ',' expr close
                                    { $$ = typed(node($1, $1.v, 1, $3.v, $5.v), N_CLASS); }
        | T_FUNCCLS2 open expr ',' expr close
                                    { $$ = typed(node($1, $1.v, 1, $3.v, $5.v), N_SUB); }
        | T_TABS                    { $$ = node($1, $1.v); }
        | T_TABS '(' expr close     { $$ = node($1, $1.v, 1, $3.v); }
        | T_FUNC func_name opt_args { $$ = node($1, $1.v, 0, $2.v, $3.v); }
        | T_FUNC string_arg T_WITH opt_args
                                    { $$ = node($1, $1.v, 0, $2.v, $4.v); }
        | T_FUNCIU string_arg T_FROM var_ref T_WITH opt_args
                                    { $$ = node($1, $1.v, $4.v, $2.v, $6.v); }
        | T_FUNCIU string_arg opt_using T_WITH opt_args
                                    { $$ = typed(node($1, $1.v, 0, $2.v, $5.v), $3.v); }
        | T_FUNCIU string_arg T_USING opt_using T_WITH opt_args
                                    { $$ = typed(node($1, $1.v, 0, $2.v, $6.v), $4.v); }
        ;

func_name: T_IDENT                  { $$ = node($1, N_NAME, 0, $1.v); }
        | T_IDENT '.' T_IDENT       { $$ = node($1, N_NAME, 0, $1.v, $3.v); }
        ;

arg     : expr
        | abbrev                    { $$ = node($1, N_CLSARG, $1.v); }
        ;

arg_list1: arg
        | arg_list1 ',' arg         { $$ = append($1, $3); }
        ;

arg_list: /* empty */               { $$ = pars_here(0); }
        | arg_list1
        ;

opt_args: /* empty */               { $$ = pars_here(0); }
        | '(' arg_list ')'          { $$ = $2; }
        ;

opt_using: /* empty */              { $$ = pars_here(0); }
        | T_USING abbrev            { $$ = $2; }
        ;

key_value_list: key_value
        | key_value_list ';' key_value  { $$ = append($1, $3); }
        ;

key_value: expr
        | expr T_ASC
                {
                    if ($2.v == I_DESC) $$ = node($1, N_DESC, 0, $1.v);
                }
        ;

/* ---- statements */

stmt    : /* empty */               { $$ = emit_as(pars_here(0), I_EMPTY); }
        | param_decl
        | assignment
        | setcod_stmt
        | setmode_stmt
        | run_stmt
        | blk_stmt
        | goto_stmt
        | call_stmt
        | calliu_stmt
        | case_stmt
        | close_stmt
        | inter_stmt
        | decl_stmt
        | default_stmt
        | end_stmt
        | sleep_stmt
        | for_stmt
        | funprog_stmt
        | if_stmt
        | inftxt_stmt
        | iomode_stmt
        | seq_stmt
        | additm_stmt
        | kill_stmt
        | loop_stmt
        | onerr_stmt
        | onevent_stmt
        | onkey_stmt
        | insa_stmt
        | opkvld_stmt
        | open_stmt
        | opsock_stmt
        | send_stmt
        | seek_stmt
        | setlob_stmt
        | sort_stmt
        | callws_stmt
        | saxparse_stmt
        | label
        | assign_stmt
        | error sep                 { FAIL($1, 21, stmt_message()); }
        ;

label   : T_IDENT                   { $$ = emit_as($1, I_LABEL, $1.v); CHECK(define($1, $$.v)); }
        | '$' T_IDENT               { $$ = emit_as($1, I_LABEL, $2.v); CHECK(define($2, $$.v)); }
        ;

label_ref: T_IDENT
        | '$' T_IDENT               { $$ = $2; }
        ;

opt_from: /* empty */               { $$ = pars_here(0); }
        | T_FROM name_arg           { $$ = $2; }
        ;

goto_stmt: T_GOTO label_ref opt_from    { $$ = emit($1, $2.v, $3.v); }
        ;

onerr_stmt: T_ONERR                 { $$ = emit($1); }
        | T_ONERR label_ref opt_from    { $$ = emit($1, $2.v, $3.v); }
        ;

/* Structures: every opener is emitted at its head, before its body, so
   that instructions stand in source order; the words that name the body
   and the closer are filled in when the structure ends. */

/* If */
if_stmt : if_head then_part elsif_list else_part
                {
                    g.nest--;
                    $$ = $1;
                    set_w($$.v, 4, $2.v);
                    pars_tok rest = $3.v ? $3 : $4;
                    if ($3.v && $4.v) set_w($3.w2, 2, $4.v);
                    if (rest.v) set_w($$.v, 2, rest.v);
                }
        ;

if_head : T_IF expr                 { g.nest++; $$ = emit($1, $2.v); }
        ;

then_part: T_THEN stmt_list         { $$ = $2; }
        | stmt_list
        ;

elsif_list: /* empty */             { $$ = none; }
        | elsif_list elsif
                {
                    if ($1.v) {
                        set_w($1.w2, 2, $2.v);
                        $$ = $1;
                        $$.w2 = $2.v;
                    } else {
                        $$ = $2;
                    }
                }
        ;

elsif   : elsif_head then_part      { $$ = $1; set_w($$.v, 4, $2.v); }
        ;

elsif_head: T_ELSIF expr            { $$ = emit($1, $2.v); }
        ;

else_part: else_head stmt_list T_ENDIF  { $$ = $1; set_w($$.v, 4, $2.v); }
        | T_ENDIF                   { $$ = none; }
        ;

else_head: T_ELSE                   { $$ = emit($1); }
        ;

/* Case */
case_stmt: case_head when_list when_default T_ENDCASE
                {
                    g.nest--;
                    pars_tok whens = $2;
                    if ($3.v) {
                        if (whens.v) set_w(whens.w2, 2, $3.v);
                        else whens = $3;
                    }
                    $$ = $1;
                    set_w($$.v, 5, whens.v);
                }
        ;

case_head: T_CASE expr sep          { g.nest++; $$ = emit($1, $2.v); }
        ;

when_list: /* empty */              { $$ = none; }
        | when_list when
                {
                    if ($1.v) {
                        set_w($1.w2, 2, $2.v);
                        $$ = $1;
                        $$.w2 = $2.v;
                    } else {
                        $$ = $2;
                    }
                }
        ;

when    : when_head then_part       { $$ = $1; set_w($$.v, 4, $2.v); }
        ;

when_head: T_WHEN expr_list         { $$ = emit($1, $2.v); }
        ;

when_default: /* empty */           { $$ = none; }
        | default_head then_part    { $$ = $1; set_w($$.v, 4, $2.v); }
        ;

default_head: T_WHEN T_DEFAULT      { $$ = emit($1); }
        ;

/* While and Repeat */
loop_stmt: while_head stmt_list T_WEND
                {
                    $$ = $1;
                    int level = prg_ins(P(), $$.v)->w[1];
                    set_w($$.v, 2, $2.v);
                    pars_tok wend = emit($3, 0, 0, $$.v, level);
                    set_w(wend.v, 4, loop_pop(wend.v));
                    set_w($2.w2 ? $2.w2 : tail_of($2.v), 2, wend.v);
                    g.nest--;
                    $$.w2 = wend.v;
                }
        | repeat_head stmt_list T_UNTIL expr
                {
                    g.nest--;
                    $$ = $1;
                    set_w($$.v, 2, $2.v);
                    pars_tok until = emit($3, $4.v, 0, $$.v, g.nest);
                    set_w(until.v, 4, loop_pop(until.v));
                    set_w($2.w2 ? $2.w2 : tail_of($2.v), 2, until.v);
                    $$.w2 = until.v;
                }
        ;

while_head: T_WHILE expr
                {
                    g.nest++;
                    CHECK(loop_push($1));
                    $$ = emit($1, $2.v, 0, 0, g.nest);
                }
        ;

repeat_head: T_REPEAT
                {
                    $$ = emit($1, 0, 0, 0, g.nest);
                    g.nest++;
                    CHECK(loop_push($1));
                }
        ;

/* For: the body starts on the For's own line (its first statement is
   usually empty) and Next follows a separator. */
for_stmt: for_head stmt_list next_part  { $$ = close_for($1, $2, $3); }
        ;

for_head: for_kw var_ref for_range  { $$ = emit($1, $2.v, 0, $3.v, FOR_RANGE); }
        | for_kw var_ref '=' expr_list  { $$ = emit($1, $2.v, 0, $4.v, FOR_LIST); }
        ;

for_kw  : T_FOR                     { g.nest++; CHECK(loop_push($1)); }
        ;

for_range: '=' expr T_TO expr       { $$ = append($2, $4); }
        | '=' expr T_TO expr T_STEP expr    { $$ = append(append($2, $4), $6); }
        ;

next_part: next_kw                  { $$ = close_next($1, none); }
        | next_kw var_ref           { $$ = close_next($1, $2); }
        ;

next_kw : sep T_NEXT                { $$ = $2; }
        ;

/* Break, Inter, Nointer, Dbgaff */
inter_stmt: T_INTER expr
                {
                    if ($1.v == I_BREAK && g.depth == 0) FAIL($1, 21, 13);
                    $$ = emit($1, $2.v, 0, 0, loop_top());
                }
        | T_INTER
                {
                    if ($1.v == I_BREAK && g.depth == 0) FAIL($1, 21, 13);
                    $$ = emit($1, 0, 0, 0, loop_top());
                }
        ;

end_stmt: T_END                     { $$ = emit($1); }
        | T_END expr                { $$ = emit($1, $2.v); }
        ;

sleep_stmt: sleep_kw expr           { $$ = emit($1, $2.v); }
        ;

sleep_kw: T_SLEEP
        | T_SETFCT
        ;

/* Assignments */
assignment: simple_assign
        | abbrev '=' abbrev         { $$ = emit_as($1, I_ASSIGNMENT, $1.v, $3.v, 0, 1); }
        ;

simple_assign: var_ref equals expr  { $$ = emit_as($1, I_ASSIGNMENT, $1.v, $3.v); }
        | var_ref '+' '=' expr      { $$ = emit_as($1, I_ASSIGNMENT, $1.v, $4.v, 0, '+'); }
        | var_ref '-' '=' expr      { $$ = emit_as($1, I_ASSIGNMENT, $1.v, $4.v, 0, '-'); }
        | var_ref '*' '=' expr      { $$ = emit_as($1, I_ASSIGNMENT, $1.v, $4.v, 0, '*'); }
        | var_ref '/' '=' expr      { $$ = emit_as($1, I_ASSIGNMENT, $1.v, $4.v, 0, '/'); }
        ;

assign_stmt: T_ASSIGN expr T_WITH expr  { $$ = emit($1, $2.v, $4.v); }
        ;

/* Calls and subprograms */
call_stmt: T_CALL T_IDENT opt_args opt_from     { $$ = emit($1, $2.v, $4.v, $3.v, CALL_IDENT); }
        | T_CALL name_arg T_WITH opt_expr_list opt_from
                                    { $$ = emit($1, $2.v, $5.v, $4.v, CALL_NAMED); }
        | T_SUBPROG T_IDENT         { $$ = emit($1, $2.v); CHECK(define($2, $$.v)); }
        | T_SUBPROG T_IDENT '(' close
                                    { $$ = emit($1, $2.v); CHECK(define($2, $$.v)); }
        | T_SUBPROG T_IDENT '(' ident_list close
                                    { $$ = emit($1, $2.v, $4.v); CHECK(define($2, $$.v)); }
        ;

funprog_stmt: T_FUNC T_IDENT        { $$ = emit($1, $2.v); CHECK(define($2, $$.v)); }
        | T_FUNC T_IDENT '(' close  { $$ = emit($1, $2.v); CHECK(define($2, $$.v)); }
        | T_FUNC T_IDENT '(' ident_list close
                                    { $$ = emit($1, $2.v, $4.v); CHECK(define($2, $$.v)); }
        ;

calliu_stmt: T_CALLIU name_arg T_WITH arg_list opt_using
                                    { $$ = emit($1, 0, $2.v, $4.v, $5.v); }
        | T_CALLIU name_arg T_WITH arg_list T_USING string_arg
                                    { append($2, $6); $$ = emit($1, 0, $2.v, $4.v); }
        ;

ident_list: T_IDENT                 { $$ = node($1, N_IDENT, $1.v); }
        | ident_list ',' T_IDENT    { $$ = append($1, node($3, N_IDENT, $3.v)); }
        ;

/* Declarations */
decl_stmt: T_EXTERN scope typed_decl
                {
                    $$ = $3;
                    set_w($$.v, 4, $2.v);
                    set_w($$.v, 3, I_EXTERN);
                }
        | scope typed_decl          { $$ = $2; set_w($$.v, 4, $1.v); }
        ;

scope   : /* empty */               { $$ = pars_here(0); }
        | T_GLOBAL
        | T_LOCAL
        ;

typed_decl: T_DECLTYPE var_list     { $$ = emit($1, 0, 0, $2.v, decltyp($1.v)); }
        | T_CHARDECL char_decl_list { $$ = emit($1, 0, 0, $2.v, decltyp($1.v)); }
        ;

var_list: var_ref
        | var_list ',' var_ref      { $$ = append($1, $3); }
        ;

char_decl_list: char_decl
        | char_decl_list ',' char_decl  { $$ = append($1, $3); }
        ;

char_decl: var_name
        | var_name '(' expr close   { $$ = typed($1, $3.v); }
        | var_name '(' expr close '(' index_list close
                                    { $$ = with_index(typed($1, $3.v), $6); }
        ;

param_decl: param_mode T_DECLTYPE param_list opt_sized
                                    { $$ = emit($2, $4.v, $1.v, $3.v, decltyp($2.v)); }
        | param_mode T_CHARDECL char_param_list opt_sized
                                    { $$ = emit($2, $4.v, $1.v, $3.v, decltyp($2.v)); }
        ;

param_mode: T_VARIABLE
        | T_VALUE
        | T_CONST
        ;

param_list: param
        | param_list ',' param      { $$ = append($1, $3); }
        ;

param   : T_IDENT                   { $$ = node($1, N_VAR, pars_cid(at($1, 0), $1).v); }
        | T_IDENT '(' dim_list ')'
                {
                    $$ = node($1, N_VAR, pars_cid(at($1, 0), $1).v);
                    $$ = with_index($$, $3);
                }
        ;

char_param_list: char_param
        | char_param_list ',' char_param    { $$ = append($1, $3); }
        ;

char_param: T_IDENT                 { $$ = node($1, N_VAR, pars_cid(at($1, 0), $1).v); }
        | T_IDENT '(' ')'           { $$ = typed(node($1, N_VAR, pars_cid(at($1, 0), $1).v), 1); }
        | T_IDENT '(' ')' '(' dim_list ')'
                {
                    $$ = typed(node($1, N_VAR, pars_cid(at($1, 0), $1).v), 1);
                    $$ = with_index($$, $5);
                }
        ;

dim_list: dim                       { $$ = dim_more(none, $1); }
        | dim_list ',' dim          { $$ = dim_more($1, $3); }
        ;

dim     : /* empty */               { $$ = pars_here(0); }
        | expr
        | expr T_RANGE expr         { $$ = $1; $$.w2 = $3.v; }
        | expr T_RANGE
        ;

opt_sized: /* empty */              { $$ = pars_here(0); }
        | T_SIZED expr_list         { $$ = $2; }
        ;

/* ---- general statements */

onkey_stmt: scope T_ONKEY expr opt_image stmt
                                    { $$ = emit($2, $3.v, $5.v, $4.v, $1.v); }
        ;

onevent_stmt: scope T_ONEVENT T_IDENT stmt  { $$ = emit($2, $3.v, $4.v, 0, $1.v); }
        | scope T_ONEVENT           { $$ = emit($2, 0, 0, 0, $1.v); }
        ;

default_stmt: T_DEFAULT default_list    { $$ = emit($1, $2.v); }
        | T_DEFAULT                 { $$ = emit($1); }
        | T_DEFAULT T_GLOBAL        { $$ = emit($1, 0, 0, 0, $2.v); }
        | T_DEFAULT T_LOCAL         { $$ = emit($1, 0, 0, 0, $2.v); }
        | T_DEFAULT T_MASK abbrev   { $$ = emit($1, $3.v, 0, 0, $2.v); }
        | T_DEFAULT T_FILE abbrev   { $$ = emit($1, $3.v, 0, 0, $2.v); }
        | T_DEFAULT T_MASK expr     { $$ = emit($1, $2.v, $3.v); }
        | T_DEFAULT T_FILE expr     { $$ = emit($1, $2.v, $3.v); }
        ;

default_list: abbrev                { $$ = node($1, N_CLSARG, $1.v); }
        | default_list ',' abbrev   { $$ = append($1, node($3, N_CLSARG, $3.v)); }
        ;

opsock_stmt: T_OPSOCK expr ',' expr T_USING abbrev  { $$ = emit($1, $2.v, $4.v, $6.v); }
        ;

opkvld_stmt: T_OPKVLD opt_using     { $$ = emit($1, 0, 0, $2.v); }
        | T_OPKVLD T_USING string_arg   { $$ = emit($1, 0, 0, $3.v, 1); }
        | T_OPKVLD expr T_WITH expr_list T_USING abbrev { $$ = emit($1, $2.v, $4.v, $6.v); }
        | T_OPKVLD expr T_WITH expr_list T_USING string_arg { $$ = emit($1, $2.v, $4.v, $6.v, 1); }
        ;

open_stmt: T_OPEN opt_using         { $$ = emit($1, 0, 0, $2.v); }
        | T_OPEN expr opt_using     { $$ = emit($1, $2.v, 0, $3.v); }
        | T_OPEN expr ',' expr opt_using    { $$ = emit($1, $2.v, $4.v, $5.v); }
        ;

seq_stmt: T_RDSEQ var_list opt_using    { $$ = emit($1, 0, $2.v, $3.v); }
        | T_WRSEQ wrseq_list opt_using  { $$ = emit($1, 0, $2.v, $3.v); }
        | T_GETSEQ expr ',' var_list opt_using  { $$ = emit($1, $2.v, $4.v, $5.v); }
        | T_PUTSEQ expr ',' var_list opt_using  { $$ = emit($1, $2.v, $4.v, $5.v); }
        ;

wrseq_list: wrseq_item
        | wrseq_list wrseq_sep wrseq_item   { $$ = append($1, $3); }
        ;

wrseq_sep: ','
        | ';'
        ;

wrseq_item: /* empty */             { $$ = node(pars_here(0), N_EMPTY); }
        | expr
        ;

seek_stmt: T_SEEK expr opt_using    { $$ = emit($1, 0, $2.v, $3.v); }
        | T_SEEK seek_pos opt_using { $$ = emit($1, $2.v, 0, $3.v); }
        | T_SEEK seek_pos '+' expr opt_using    { $$ = emit($1, $2.v, $4.v, $5.v); }
        | T_SEEK seek_pos '-' expr opt_using
                                    { $$ = emit($1, $2.v, node($3, EV_NEG, 0, $4.v).v, $5.v); }
        ;

seek_pos: T_FIRST
        | T_CURR
        ;

setlob_stmt: T_SETLOB var_ref T_WITH expr_list
                                    { $$ = emit($1, $2.v, node($3, N_EMPTY, 0, $4.v).v); }
        ;

saxparse_stmt: T_SAXPARSE var_ref   { $$ = emit($1, $2.v); }
        ;

callws_stmt: T_CALLWS expr_list T_USING abbrev_list ws_server
                                    { $$ = emit($1, $2.v, $4.v, $5.v); }
        ;

ws_server: /* empty */              { $$ = pars_here(0); }
        | expr ':' expr '@' expr    { $$ = node($1, N_EMPTY, $1.v, $3.v, $5.v); }
        ;

iomode_stmt: T_IOMODE T_SYSVAR expr opt_using
                {
                    if ($2.v != SV_KVLIUM && $2.v != SV_KVLIFS && $2.v != SV_KVLIRS) FAIL($2, 21, 18);
                    $$ = emit($1, $3.v, $4.v, $2.v);
                }
        ;

send_stmt: send_kw expr opt_with_list   { $$ = emit($1, 0, $2.v, $3.v); }
        | send_kw opt_with_list T_USING var_ref
                {
                    pars_tok target = node($3, EV_EQ, 0, $4.v, node($3, N_LDSTR, 0).v);
                    $$ = emit($1, 0, target.v, $2.v);
                }
        ;

send_kw : T_REPORT
        | T_SEND
        | T_UICALL
        | T_SYSTEM
        ;

opt_with_list: /* empty */          { $$ = pars_here(0); }
        | T_WITH expr_list          { $$ = $2; }
        ;

setcod_stmt: T_SETCOD '(' expr ')'  { $$ = emit($1, $3.v); }
        ;

setmode_stmt: T_SETMODE             { $$ = emit($1); }
        | T_SETMODE ident_list      { $$ = emit($1, $2.v); }
        ;

additm_stmt: T_ADDITM expr_list image_clause T_TO expr T_AT expr
                                    { $$ = emit($1, $3.v, $2.v, $5.v, $7.v); }
        ;

blk_stmt: T_BLK var_ref T_USING var_ref { $$ = emit($1, $2.v, $4.v); }
        ;

kill_stmt: T_KILL kill_list         { $$ = emit($1, $2.v); }
        | T_RAZ raz_list            { $$ = emit($1, $2.v); }
        ;

kill_list: kill_item
        | kill_list ',' kill_item   { $$ = append($1, $3); }
        ;

kill_item: abbrev                   { $$ = clsname(pars_cid($1, at($1, 0))); }
        | name                      { $$ = clsname($1); }
        ;

raz_list: raz_item
        | raz_list ',' raz_item     { $$ = append($1, $3); }
        ;

raz_item: abbrev                    { $$ = clsname(pars_cid($1, at($1, 0))); }
        | var_ref
        ;

sort_stmt: T_SORTA var_list opt_sort_order opt_asc
                                    { $$ = emit($1, $2.v, $3.v, 0, $4.v); }
        | T_SORTA expr var_list opt_sort_order opt_asc
                                    { $$ = emit($1, $3.v, $4.v, $2.v, $5.v); }
        ;

opt_sort_order: /* empty */         { $$ = pars_here(0); }
        | T_ORDER T_BY expr_list    { $$ = $3; }
        ;

opt_asc : /* empty */               { $$ = pars_here(0); }
        | T_ASC
        ;

insa_stmt: T_INSA expr var_list     { $$ = emit($1, $2.v, $3.v); }
        | T_INSA expr ',' expr var_list { append($2, $4); $$ = emit($1, $2.v, $5.v); }
        | T_INSA expr ',' expr ',' expr var_list
                                    { append(append($2, $4), $6); $$ = emit($1, $2.v, $7.v); }
        ;

close_stmt: T_CLOSE scope close_what opt_abbrev_list
                                    { $$ = emit($1, $3.v, $4.v, 0, $2.v); }
        ;

close_what: T_FILE
        | T_MASK
        | T_MSGBOX
        | T_DIALOG
        ;

run_stmt: run_kw                    { $$ = emit($1); }
        | run_kw name_arg           { $$ = emit($1, $2.v); }
        ;

run_kw  : T_RUN
        | T_PMT
        | T_REB
        | T_EDI
        | T_MEN
        | T_CHECKIN
        | T_EXECWS
        ;

inftxt_stmt: T_INFTXT expr T_AT expr    { $$ = emit($1, $2.v, $4.v); }
        | T_INFIMG expr image_clause opt_coded  { $$ = emit($1, $2.v, $3.v, $4.v); }
        ;

opt_image: /* empty */              { $$ = pars_here(0); }
        | image_clause
        ;

image_clause: T_IMAGE expr          { $$ = node($1, $1.v, 0, $2.v); }
        ;

opt_coded: /* empty */              { $$ = pars_here(0); }
        | T_CODED expr_list         { $$ = $2; }
        ;

/* ---- tables and databases */

data_stmt: file_stmt
        | link_stmt
        | filter_stmt
        | columns_stmt
        | for_table_stmt
        | for_sql_stmt
        | anasql_stmt
        | execsql_stmt
        | lock_stmt
        | read_stmt
        | read_with_stmt
        | read_hint_stmt
        | update_stmt
        | storpro_stmt
        | endstor_stmt
        | T_COMMIT                  { $$ = emit($1); }
        | trbegin_stmt
        | delete_stmt
        | write_stmt
        | opldap_stmt
        | clldap_stmt
        | srldap_stmt
        | nxldap_stmt
        ;

table_ref: name_arg opt_abbrev      { $$ = typed($1, $2.v); }
        | abbrev                    { $$ = node($1, N_CLSARG, $1.v); }
        ;

table_ref_list: table_ref
        | table_ref_list ',' table_ref  { $$ = append($1, $3); }
        ;

file_stmt: scope T_FILE file_list   { $$ = emit($2, $3.v, 0, 0, $1.v); }
        ;

file_list: file_item
        | file_list ',' file_item   { $$ = append($1, $3); }
        ;

file_item: file_spec opt_where opt_order_by
                {
                    pars_tok wh = $2.v ? $2 : node($1, N_EMPTY);
                    if ($3.v) append(wh, $3);
                    int folder = prg_exp(P(), $1.v)->w[4]; // read before a new node moves the store
                    if (folder) append(wh, append(node($1, N_EMPTY), at($1, folder)));
                    pars_upepta($1, wh);
                    $$ = $1;
                }
        ;

file_spec: table_ref
        | '(' sql_column_list close T_FROM file_spec_list T_AS abbrev
                                    { $$ = node($1, N_COLTABLE, $5.v, $7.v, $2.v); }
        | '(' sql_column_list close T_FROM T_SYSTEM expr T_AS abbrev
                                    { $$ = typed(node($1, N_COLTABLE, $6.v, $8.v, $2.v), I_SYSTEM); }
        | '(' sql_decl_list close T_FROM T_VARIABLE var_list T_AS abbrev
                                    { $$ = typed(node($1, N_COLTABLE, $6.v, $8.v, $2.v), I_VARIABLE); }
        ;

file_spec_list: file_spec
        | file_spec_list ',' file_spec  { $$ = append($1, $3); }
        ;

sql_column_list: sql_column
        | sql_column_list ',' sql_column    { $$ = append($1, $3); }
        ;

sql_column: var_ref
        | var_ref '=' expr          { $$ = node($1, EV_EQ, 0, $1.v, $3.v); }
        ;

sql_decl_list: sql_decl
        | sql_decl_list ',' sql_decl    { $$ = append($1, $3); }
        ;

sql_decl: T_DECLTYPE var_ref        { $$ = typed(node($1, N_EMPTY, 0, 0, $2.v), decltyp($1.v)); }
        | T_CHARDECL char_decl      { $$ = typed(node($1, N_EMPTY, 0, 0, $2.v), decltyp($1.v)); }
        ;

link_stmt: T_LINK abbrev T_WITH link_cond_list T_AS abbrev opt_where opt_order_by
                {
                    pars_tok wh = $7.v ? $7 : node($1, N_EMPTY);
                    if ($8.v) append(wh, $8);
                    $$ = emit($1, $2.v, $4.v, $6.v, wh.v);
                }
        ;

link_cond_list: link_cond
        | link_cond_list ',' link_cond  { set_w($1.w2, 2, $3.v); $$ = $1; $$.w2 = $3.v; }
        ;

link_cond: var_ref link_op key_values   { $$ = emit_as($1, I_READ, $1.v, $2.v, $3.v, N_VAR); }
        ;

link_op : equals                    { $$ = at($1, LINK_EQUAL); }
        | '~' equals                { $$ = at($1, LINK_LIKE); }
        ;

filter_stmt: T_FILTER table_select  { $$ = emit($1, 0, $2.v); }
        ;

table_select: opt_abbrev opt_where opt_order_by
                {
                    pars_tok wh = $2.v ? $2 : node($1, N_EMPTY);
                    $$ = node($1, N_TABSEL, $1.v, wh.v, $3.v);
                }
        ;

opt_where: /* empty */              { $$ = pars_here(0); }
        | T_WHERE condition         { $$ = $2; }
        ;

condition: expr
        | key_clause
        | storpro_cond
        | key_clause '&' expr       { $$ = node($1, EV_AND, 0, $1.v, $3.v); }
        | expr '&' key_clause       { $$ = node($1, EV_AND, 0, $1.v, $3.v); }
        ;

key_clause: T_KEY key_cond          { $$ = $2; }
        ;

key_cond: key_name cmpop opt_key_values { $$ = node($2, N_KEYTEST, $2.v, $3.v, $1.v); }
        ;

cmpop   : '='                       { $$ = at($1, EV_EQ); }
        | '<'                       { $$ = at($1, EV_LT); }
        | '>'                       { $$ = at($1, EV_GT); }
        | '<' '='                   { $$ = at($1, EV_LE); }
        | '>' '='                   { $$ = at($1, EV_GE); }
        | '<' '>'                   { $$ = at($1, EV_NE); }
        ;

key_name: /* empty */               { $$ = pars_here(0); }
        | T_IDENT opt_order         { $$ = node($1, N_KEYNAME, $1.v, $2.v); }
        | T_IDENT '(' expr close opt_order  { $$ = node($1, N_KEYNAME, $1.v, $5.v, $3.v); }
        ;

opt_order: /* empty */              { $$ = pars_here(0); }
        | T_ASC
        ;

key_values: expr %prec KEYEND
        | key_values ';' expr %prec KEYEND  { $$ = append($1, $3); }
        ;

opt_key_values: /* empty */         { $$ = pars_here(0); }
        | key_values
        ;

storpro_cond: T_STORPRO opt_from T_IDENT opt_args cmpop expr
                {
                    pars_tok call = node($3, N_STORCALL, $3.v, $4.v, $2.v);
                    $$ = node($1, N_CALL, $5.v, call.v, $6.v);
                }
        ;

opt_order_by: /* empty */           { $$ = pars_here(0); }
        | T_ORDER T_WITH expr       { $$ = node($1, N_EMPTY, 0, $3.v); }
        | T_ORDER T_WITH T_KEY T_IDENT equals expr  { $$ = node($1, N_ORDERKEY, $4.v, $6.v); }
        | T_ORDER T_BY key_value_list   { $$ = node($1, N_EMPTY, 0, $3.v); }
        | T_ORDER T_BY order_key_list   { $$ = $3; }
        ;

order_key_list: order_key
        | order_key_list order_key  { $$ = append($1, $2); }
        ;

order_key: T_KEY T_IDENT equals key_value_list
                                    { $$ = typed(node($1, N_KEYNAME, $2.v, $4.v), 1); }
        | T_KEY T_IDENT opt_order   { $$ = node($1, N_KEYNAME, $2.v, $3.v); }
        | T_KEY T_IDENT '(' expr close opt_order
                                    { $$ = node($1, N_KEYNAME, $2.v, $6.v, $4.v); }
        ;

columns_stmt: T_COLUMNS opt_abbrev  { $$ = emit($1, $2.v); }
        | T_COLUMNS opt_abbrev '(' column_list ')' opt_extended
                                    { $$ = emit($1, $2.v, $4.v, $6.v); }
        | T_COLUMNS opt_abbrev T_WITH T_MASK abbrev_list opt_extended
                                    { $$ = emit($1, $2.v, $5.v, $6.v, I_MASK); }
        ;

opt_extended: /* empty */           { $$ = pars_here(0); }
        | T_EXTENDED
        ;

column_list: column_item
        | column_list ',' column_item   { $$ = append($1, $3); }
        ;

column_item: var_ref
        | abbrev                    { $$ = node($1, N_CLSARG, $1.v); }
        | '=' expr                  { $$ = node($1, N_SUB, $2.v); }
        ;

/* For over a table and over an SQL source */
for_table_stmt: for_table_head stmt_list next_part  { $$ = close_for($1, $2, $3); }
        ;

for_table_head: for_kw var_ref opt_hint for_range_key for_options
                {
                    pars_tok rd = emit_as($1, I_READ, $2.v, $3.v, 0, N_VAR);
                    $$ = emit($1, rd.v, 0, $4.v, $5.v);
                }
        | for_kw abbrev opt_hint for_range_key for_options
                {
                    pars_tok ref = node($2, N_CLSNAME, pars_cid($2, at($2, 0)).v);
                    pars_tok rd = emit_as($1, I_READ, ref.v, $3.v, 0, N_CLSNAME);
                    $$ = emit($1, rd.v, 0, $4.v, $5.v);
                }
        ;

for_range_key: T_FROM key_values T_TO key_values opt_where opt_maxrows
                {
                    pars_tok b = append(append($2, node($3, N_EMPTY)), $4);
                    $$ = for_range($1, $5, b, $6);
                }
        | T_TO key_values opt_where opt_maxrows
                {
                    pars_tok b = append(append(node($1, $1.v), node($1, N_EMPTY)), $2);
                    $$ = for_range($1, $3, b, $4);
                }
        | T_FROM key_values opt_where opt_maxrows
                {
                    pars_tok b = append(append(node($1, $1.v), node($1, N_EMPTY)), $2);
                    $$ = for_range($1, $3, b, $4);
                }
        | opt_where opt_maxrows     { $$ = for_range($1, $1, none, $2); }
        ;

opt_maxrows: /* empty */            { $$ = pars_here(0); }
        | T_MAXROWS expr            { $$ = node($1, $1.v, 0, $2.v); }
        ;

for_options: /* empty */            { $$ = pars_here(FOR_PLAIN); }
        | T_WITH T_LOCK T_NOHINT    { $$ = at($1, FOR_LOCKHINT); }
        | T_WITH T_NOHINT           { $$ = at($1, FOR_NOHINT); }
        | T_WITH T_LOCK             { $$ = at($1, FOR_LOCK); }
        ;

opt_hint: /* empty */               { $$ = pars_here(0); }
        | T_HINT T_KEY name_arg     { $$ = $3; }
        | T_NOHINT                  { $$ = node($1, $1.v); }
        ;

for_sql_stmt: for_sql_head stmt_list next_part  { $$ = close_for($1, $2, $3); }
        ;

for_sql_head: for_kw '(' sql_decl_list close sql_source T_AS abbrev
                                    { $$ = emit_as($1, I_SQL, $3.v, 0, $7.v, $5.v); }
        ;

sql_source: T_FROM expr T_SQL expr  { $$ = typed(node($1, N_EMPTY, 0, $2.v, $4.v), I_SQL); }
        ;

anasql_stmt: T_ANASQL sql_source T_USING var_ref    { $$ = emit($1, $2.v, $4.v); }
        ;

execsql_stmt: T_EXECSQL sql_source  { $$ = emit($1, $2.v); }
        ;

/* Reads */
read_stmt: T_READ var_ref read_mode opt_key_values  { $$ = emit($1, $2.v, $3.v, $4.v, N_VAR); }
        | T_READ opt_abbrev read_mode opt_key_values    { $$ = emit($1, $2.v, $3.v, $4.v, N_CLSARG); }
        | T_READ opt_abbrev         { $$ = emit($1, $2.v, I_CURR, 0, N_CLSARG); }
        ;

read_mode: cmpop
        | read_pos
        ;

read_pos: seek_pos
        | T_NEXT
        | T_PREV
        ;

read_with_stmt: read_stmt T_WITH T_SYSVAR '=' expr
                {
                    if ($3.v != SV_LOCKWAIT || prg_ins(P(), $1.v)->w[0] != I_READLOCK)
                        FAIL($3, 21, 18);
                    $$ = emit_as($1, I_READLOCK, $1.v, $5.v, 0, FL_LOCKWAIT);
                }
        ;

read_hint_stmt: read_stmt T_NOHINT  { $$ = emit_as($1, I_READ, $1.v, 0, 0, $2.v); }
        | read_stmt T_WITH T_NOHINT { $$ = emit_as($1, I_READ, $1.v, 0, 0, $3.v); }
        | read_stmt T_HINT T_KEY name_arg   { $$ = emit_as($1, I_READ, $1.v, $4.v, 0, $2.v); }
        ;

update_stmt: T_UPDATE table_select T_WITH assign_list
                {
                    // A new node may move the store: the selection is found
                    // again after it is made.
                    if (prg_exp(P(), prg_exp(P(), $2.v)->w[3])->w[0] == N_EMPTY) {
                        int key = curr_key($2).v;
                        prg_exp(P(), $2.v)->w[3] = static_cast<uint16_t>(key);
                    }
                    $$ = emit($1, $2.v, 0, $4.v, N_TABSEL);
                }
        ;

assign_list: simple_assign
        | assign_list ',' simple_assign { set_w($1.w2, 2, $3.v); $$ = $1; $$.w2 = $3.v; }
        ;

delete_stmt: T_DELETE opt_abbrev    { $$ = emit($1, $2.v, curr_key($1).v, 0, N_CLSARG); }
        | T_DELETE opt_abbrev T_WHERE condition { $$ = emit($1, $2.v, $4.v, 0, N_CLSARG); }
        | T_DELETE opt_abbrev delete_key    { $$ = emit($1, $2.v, $3.v, 0, N_CLSARG); }
        ;

delete_key: key_cond
        | key_name T_CURR           { $$ = node($2, N_KEYTEST, $2.v, 0, $1.v); }
        ;

write_stmt: T_WRITE opt_abbrev      { $$ = emit($1, $2.v, curr_key($1).v, 0, N_CLSARG); }
        ;

trbegin_stmt: T_TRBEGIN table_ref_list  { $$ = emit($1, $2.v); }
        ;

lock_stmt: T_LOCK lock_list         { $$ = emit($1, $2.v); }
        | T_LOCK lock_list T_WITH T_SYSVAR '=' expr
                {
                    if ($4.v != SV_LOCKWAIT) FAIL($4, 21, 18);
                    $$ = emit($1, $2.v, $6.v);
                }
        ;

lock_list: lock_item
        | lock_list ',' lock_item   { $$ = append($1, $3); }
        ;

lock_item: abbrev                   { $$ = node($1, N_CLASS, 0, $1.v); }
        | name_arg
        | name_arg T_FROM name_arg
                {
                    // The folder is the item's word 4, not a further lock.
                    prg_exp(P(), $1.v)->w[4] = $3.v;
                    $$ = $1;
                }
        ;

storpro_stmt: T_STORPRO T_IDENT     { $$ = emit($1, $2.v); CHECK(define($2, $$.v)); }
        | T_STORPRO T_IDENT '(' close   { $$ = emit($1, $2.v); CHECK(define($2, $$.v)); }
        | T_STORPRO T_IDENT '(' ident_list close
                                    { $$ = emit($1, $2.v, $4.v); CHECK(define($2, $$.v)); }
        ;

endstor_stmt: T_ENDSTOR             { $$ = emit($1); }
        ;

/* Directory statements */
opldap_stmt: T_OPLDAP expr ',' expr ',' expr ',' expr opt_ssl opt_using
                {
                    pars_tok args = node($2, N_EMPTY, $4.v, $6.v, $8.v);
                    prg_exp(P(), args.v)->w[0] = $2.v;
                    $$ = emit($1, args.v, $10.v, $9.v);
                }
        | T_OPLDAP expr ',' expr ',' expr opt_ssl opt_using
                {
                    pars_tok args = node($2, N_EMPTY, $4.v, $6.v, 0);
                    prg_exp(P(), args.v)->w[0] = $2.v;
                    $$ = emit($1, args.v, $8.v, $7.v);
                }
        ;

opt_ssl : /* empty */               { $$ = pars_here(0); }
        | T_WITH T_SSL              { $$ = node($2, $2.v); }
        | T_WITH T_SSL expr_list    { $$ = node($2, $2.v, $3.v); }
        ;

clldap_stmt: T_CLLDAP opt_using     { $$ = emit($1, $2.v); }
        ;

nxldap_stmt: T_NXLDAP opt_using     { $$ = emit($1, $2.v); }
        ;

srldap_stmt: T_SRLDAP expr T_FILTER expr T_WITH ldap_attr_list opt_sized opt_using
                {
                    pars_tok f = node($3, I_FILTER, $7.v, $2.v, $4.v);
                    $$ = emit($1, f.v, $6.v, $8.v);
                }
        ;

ldap_attr_list: ldap_attr
        | ldap_attr_list ',' ldap_attr  { $$ = append($1, $3); }
        ;

ldap_attr: var_ref T_AS expr        { $$ = node($1, N_LDAPATTR, 0, $1.v, $3.v); }
        ;

/* ---- interface statements */

ui_stmt : boxclr_stmt
        | enable_stmt
        | hlpbox_stmt
        | calliu2_stmt
        | msgbox_stmt
        | formula_stmt
        | field_stmt
        | mask_stmt
        | boxinp_stmt
        | envzo_stmt
        | zone_stmt
        | image_stmt
        | chgstl_stmt
        | chgfmt_stmt
        | chgtbk_stmt
        | fillbox_stmt
        | titcol_stmt
        | listitem_stmt
        | transmask_stmt
        | listbox_stmt
        | dlgbox_stmt
        | choose_stmt
        ;

boxclr_stmt: T_BOXCLR abbrev        { $$ = emit($1, $2.v); }
        | T_BOXCLR abbrev T_FOLDER expr { $$ = emit($1, $2.v, $4.v); }
        ;

enable_stmt: T_ENABLE expr_list     { $$ = emit($1, $2.v); }
        | T_DISCOMBO expr_list T_FROM var_ref   { $$ = emit($1, $2.v, $4.v); }
        ;

hlpbox_stmt: T_HLPBOX expr          { $$ = emit($1, $2.v); }
        ;

calliu2_stmt: T_CALLIU expr T_FROM var_ref T_WITH expr_list { $$ = emit($1, $4.v, $2.v, $6.v); }
        ;

msgbox_stmt: T_MSGBOX expr_list opt_at opt_image opt_with_list opt_using_var opt_sleep
                {
                    pars_tok texts = node($2, N_EMPTY, 0, $2.v);
                    pars_tok body = node($2, N_BOXBODY, texts.v, $3.v, $4.v);
                    $$ = emit($1, body.v, $5.v, $6.v, $7.v);
                }
        ;

opt_at  : /* empty */               { $$ = pars_here(0); }
        | T_AT size                 { $$ = $2; }
        ;

size    : '(' expr ',' expr close   { $$ = append($2, $4); }
        ;

opt_size: /* empty */               { $$ = pars_here(0); }
        | T_SIZED size              { $$ = $2; }
        ;

opt_using_var: /* empty */          { $$ = pars_here(0); }
        | T_USING var_ref           { $$ = $2; }
        ;

opt_sleep: /* empty */              { $$ = pars_here(0); }
        | T_SLEEP expr              { $$ = $2; }
        ;

formula_stmt: T_FORMULA expr T_AS abbrev    { $$ = emit($1, $4.v, $2.v); }
        ;

field_stmt: T_FIELD abbrev expr_list    { $$ = emit($1, $2.v, $3.v); }
        ;

mask_stmt: scope T_MASK table_ref_list  { $$ = emit($2, $3.v, 0, 0, $1.v); }
        ;

boxinp_stmt: T_BOXINP abbrev T_USING var_list   { $$ = emit($1, $2.v, 0, $4.v); }
        ;

envzo_stmt: T_ENVZO                 { $$ = emit($1); }
        ;

zone_stmt: T_ZONE opt_abbrev opt_zone_list  { $$ = emit($1, $2.v, $3.v); }
        ;

opt_zone_list: /* empty */          { $$ = pars_here(0); }
        | zone_list
        ;

zone_list: zone
        | zone_list ',' zone        { $$ = append($1, $3); }
        ;

zone    : T_IDENT                   { $$ = node($1, N_IDENT, $1.v); }
        | T_IDENT '(' expr close    { $$ = typed(node($1, N_IDENT, $1.v), $3.v); }
        | T_INTCONST                { $$ = node($1, N_LDINT, $1.v); }
        | T_IDENT '-' T_IDENT       { $$ = node($1, N_IDENT, 0, $1.v, $3.v); }
        | T_INTCONST '-' T_INTCONST { $$ = node($1, N_LDINT, 0, $1.v, $3.v); }
        | '=' expr                  { $$ = node($1, N_SUB, $2.v); }
        ;

chgstl_stmt: T_CHGSTL opt_abbrev opt_zone_list T_WITH expr  { $$ = emit($1, $2.v, $3.v, $5.v); }
        ;

chgfmt_stmt: T_CHGFMT var_ref T_WITH expr_list  { $$ = emit($1, $2.v, $4.v); }
        ;

chgtbk_stmt: T_CHGTBK opt_abbrev T_INTCONST T_WITH expr { $$ = emit($1, $2.v, $3.v, $5.v); }
        ;

image_stmt: T_IMAGE abbrev expr     { $$ = emit($1, $2.v, 0, $3.v); }
        | T_IMAGE abbrev T_WITH expr    { $$ = emit($1, $2.v, 0, $4.v); }
        | T_IMAGE '[' ']' expr      { $$ = emit($1, 0, 0, $4.v); }
        ;

listitem_stmt: T_LISTITEM opt_abbrev column_ref open expr close
                                    { $$ = emit($1, $2.v, $3.v, $5.v); }
        | T_LISTITEM opt_abbrev column_ref  { $$ = emit($1, $2.v, $3.v); }
        | T_LISTITEM opt_abbrev column_ref open expr close T_WITH abbrev
                                    { $$ = emit($1, $2.v, $3.v, $5.v, $8.v); }
        ;

column_ref: T_INTCONST              { $$ = node($1, N_LDINT, $1.v); }
        | T_IDENT                   { $$ = node($1, N_IDENT, $1.v); }
        ;

titcol_stmt: T_TITCOL opt_abbrev column_ref expr_list   { $$ = emit($1, $2.v, $3.v, $4.v); }
        | T_TITCOL opt_abbrev column_ref expr T_FOR T_IDENT { $$ = emit($1, $2.v, $3.v, $4.v, $6.v); }
        ;

fillbox_stmt: T_FILLBOX abbrev opt_hint     { $$ = emit($1, $2.v, 0, $3.v); }
        | T_FILLBOX abbrev T_IDENT opt_hint { $$ = emit($1, $2.v, $3.v, $4.v); }
        ;

transmask_stmt: T_TRANSMASK abbrev T_TO abbrev  { $$ = emit($1, $2.v, 0, $4.v); }
        | T_TRANSMASK opt_abbrev opt_zone_list T_WITH abbrev    { $$ = emit($1, $2.v, $3.v, $5.v); }
        ;

/* List boxes, dialogs and Choose */
listbox : T_LISTBOX listbox_body opt_image opt_with_cond
                                    { $$ = typed(node($1, $1.v, $2.v, $3.v, $4.v), N_BOXBODY); }
        | T_LISTBOX listbox_body T_CODED expr opt_with_cond
                                    { $$ = typed(node($1, $1.v, $2.v, $4.v, $5.v), N_BOXCODED); }
        ;

listbox_body: name choose_col_list opt_size
                                    { $$ = node($1, N_BOXBODY, $1.v, $2.v, $3.v); }
        ;

opt_with_cond: /* empty */          { $$ = pars_here(0); }
        | T_WITH link_cond          { $$ = $2; }
        ;

listbox_stmt: listbox opt_at T_AS abbrev
                {
                    /* the opcode is the list-box keyword, the kind of its node */
                    $$ = emit_as($1, prg_exp(P(), $1.v)->w[0], $1.v, $2.v, $4.v);
                }
        ;

choose_col_list: choose_col
        | choose_col_list ',' choose_col    { $$ = append($1, $3); }
        ;

choose_col: expr_list opt_using_expr image_clause
                                    { $$ = node($1, N_BOXBODY, $1.v, $2.v, $3.v); }
        ;

opt_using_expr: /* empty */         { $$ = pars_here(0); }
        | T_USING expr              { $$ = $2; }
        ;

choose_stmt: T_CHOOSE choose_source image_clause opt_starting opt_hint
                                    { $$ = emit($1, $2.v, $3.v, $4.v, $5.v); }
        | T_CHOOSE choose_source opt_starting opt_image opt_hint
                                    { $$ = emit($1, $2.v, $4.v, $3.v, $5.v); }
        ;

choose_source: table_select T_USING choose_col_list opt_size
                                    { $$ = node($1, N_CHOOSESRC, $1.v, $3.v, $4.v); }
        ;

opt_starting: /* empty */           { $$ = pars_here(0); }
        | T_STARTING T_AT expr      { $$ = $3; }
        ;

dlgbox_stmt: scope T_DIALOG dlg_list    { $$ = emit($2, $3.v, 0, 0, $1.v); }
        ;

dlg_list: dlg_item
        | dlg_list ',' dlg_item     { $$ = append($1, $3); }
        ;

dlg_item: dlg_head opt_folders opt_listboxes T_AS abbrev
                                    { $$ = typed(node($1, N_DLGITEM, $1.v, $2.v, $5.v), $3.v); }
        ;

dlg_head: T_MASK table_ref opt_button opt_image opt_at
                                    { $$ = typed(node($1, $1.v, $2.v, $3.v, $4.v), $5.v); }
        | expr T_FROM expr T_AT expr opt_with_list T_MASK table_ref opt_coded
                {
                    pars_tok three = typed(node($1, N_EMPTY, $1.v, $3.v, $5.v), $6.v);
                    $$ = node($1, N_DLGITEM, $8.v, three.v, $9.v);
                }
        ;

opt_button: /* empty */             { $$ = pars_here(0); }
        | T_BUTTON expr_list opt_with_list opt_coded
                {
                    pars_tok texts = node($2, N_EMPTY, 0, $2.v);
                    pars_tok coded = node($2, N_EMPTY, 0, $4.v);
                    $$ = node($1, $1.v, texts.v, $3.v, coded.v);
                }
        ;

opt_folders: /* empty */            { $$ = pars_here(0); }
        | folder_list
        ;

folder_list: folder
        | folder_list ',' folder    { $$ = append($1, $3); }
        ;

folder  : T_FOLDER T_MASK table_ref opt_image
                {
                    pars_tok m = node($2, $2.v, $3.v, 0, $4.v);
                    $$ = node($1, $1.v, m.v);
                }
        | T_FOLDER table_ref T_CODED expr   { $$ = node($1, $1.v, $2.v, 0, $4.v); }
        ;

opt_listboxes: /* empty */          { $$ = pars_here(0); }
        | listbox_list
        ;

listbox_list: listbox
        | listbox_list listbox      { $$ = append($1, $2); }
        ;

%%

static int yylex(void)
{
    return pars_lex(&yylval);
}

static void yyerror(const char *msg)
{
    if (!pars_get().errline)
        g.errchar = yychar;
    pars_synerr(msg);
}

namespace {

int stmt_message()
{
    switch (g.errchar) {
    case T_NEXT: return 13;
    case T_UNTIL: return 44;
    case T_WEND: return 15;
    case T_WHEN: return 45;
    case T_ELSE: case T_ELSIF: case T_ENDIF: return 16;
    default: return 25;
    }
}

} // namespace

int trt_parse()
{
    std::memset(&g, 0, sizeof g);
    return yyparse();
}
