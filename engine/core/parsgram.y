/* The run-time grammar: expressions, sort lists, key descriptions, class
 * lists, variable lists, configuration items and assignment lines, chosen
 * by the text's first character (see engine/core/pars.h).
 *
 * Every symbol's value is a pars_tok; rules without an action pass their
 * first symbol's value on.  Nodes are written {w0, w1, w2, w3, w4}; lists
 * are chained through word 5 from their first item.
 */
%{
#include "engine/core/pars.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "runtime/obj.h"

#define YYSTYPE pars_tok

static int yylex(void);
static void yyerror(const char *msg);

namespace {

pars_tok at(const pars_tok &pos, int v)
{
    return pars_tok{static_cast<uint16_t>(v), 0, pos.line, pos.col};
}

const pars_tok none{0, 0, 0, 0};

// {kind, 0, w2, w3, w4} at the position of pos.
pars_tok node(const pars_tok &pos, int kind, int w2 = 0, int w3 = 0, int w4 = 0)
{
    return pars_expnode(at(pos, kind), at(pos, w2), at(pos, w3), at(pos, w4));
}

pars_tok binary(int code, const pars_tok &l, const pars_tok &r)
{
    return node(l, code, 0, l.v, r.v);
}

pars_tok typed(pars_tok n, int w1)
{
    return pars_exptype(n, at(n, w1));
}

void entry(int v)
{
    pars_get().target->entry = static_cast<uint16_t>(v);
}

// A list item appended to the chain of the list's first item; the list's
// value keeps the first item.
pars_tok append(const pars_tok &list, const pars_tok &item)
{
    return pars_explink(list, item);
}

// Index lists: v heads the index chain, w2 the range-end chain (0 while no
// index is a range).  Once a range appears, the two chains run in
// parallel: an empty node {0} stands for each plain index.
pars_tok index_more(pars_tok list, const pars_tok &idx)
{
    prg_obj *o = pars_get().target;
    int before = prg_explen(o, list.v);
    pars_explink(list, at(idx, idx.v));
    if (list.w2) {
        pars_explink(at(list, list.w2), idx.w2 ? at(idx, idx.w2) : node(idx, 0));
    } else if (idx.w2) {
        pars_tok head = none;
        for (int i = 0; i < before; i++) {
            pars_tok e = node(idx, 0);
            if (head.v)
                pars_explink(head, e);
            else
                head = e;
        }
        if (head.v)
            pars_explink(head, at(idx, idx.w2));
        else
            head = at(idx, idx.w2);
        list.w2 = head.v;
    }
    return list;
}

// A function with an argument list: the count must pass the function's rule.
bool call_node(pars_tok *res, const pars_tok &fn, const pars_tok &args)
{
    prg_node call{};
    call.w[0] = fn.v;
    uint16_t head = args.v;
    int count = insargchk(pars_get().target, &call, &head);
    if (count < 0) {
        pars_errat(fn, 0, 0);   // insargchk has set the detail
        return false;
    }
    *res = node(fn, fn.v, count, args.v);
    return true;
}

} // namespace

#define FAIL(pos, chapter, number)              \
    do {                                        \
        pars_errat((pos), (chapter), (number)); \
        YYABORT;                                \
    } while (0)
%}

%left '|'
%left '&'
%left '?'
%left '>' '<' '='
%left '+' '-'
%left '*' '/'
%right UNARY
%left '^'

%expect 1
%start top

%%

top     : '@' expr                  { entry($2.v); }
        | '*' sortlist              { entry($2.v); }
        | '<' keydesc               { entry($2.v); }
        | '%' clslist               { entry($2.v); }
        | '%'                       { entry(0); }
        | '#' varlist               { entry($2.v); }
        | '>' config                { entry($2.v); }
        | alines                    { entry($1.v); }
        | error                     { entry(0); FAIL(pars_here(0), 0, 0); }
        ;

/* ---- expressions */

expr    : '(' expr ')'              { $$ = $2; }
        | '(' expr error            { FAIL($3, 21, 42); }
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
                    /* $0 is the symbol before the sign: "--x" is refused */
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

operand : T_INTCONST                    { $$ = node($1, N_LDINT, $1.v); }
        | T_DECCONST                    { $$ = node($1, N_LDDCB, $1.v); }
        | T_STRCONST                    { $$ = node($1, N_LDSTR, $1.v); }
        | '[' T_INTCONST '/' T_INTCONST '/' T_INTCONST ']'
                {
                    pars_tok d = pars_date($2, $4, $6);
                    if (d.v == 0) FAIL($1, 13, 56);
                    $$ = node($1, N_LDDATE, d.v);
                }
        | velem
        | T_FUNC0                     { $$ = node($1, $1.v); }
        | T_FUNC0 '(' ')'             { $$ = node($1, $1.v); }
        | T_FUNCARGS '(' args ')'        { if (!call_node(&$$, $1, $3)) YYABORT; }
        | T_FUNCARGS '(' args error      { FAIL($4, 21, 42); }
        | T_FUNCARGS error               { FAIL($2, 13, 2); }
        | T_SIGMA '(' velem '=' expr ',' expr ',' expr ')'
                {
                    append(append(append($5, $7), $9), $3);
                    $$ = node($1, $1.v, 4, $5.v);
                }
        | T_SIGMA '(' expr ',' expr ',' expr ')'
                {
                    append(append($3, $5), $7);
                    $$ = node($1, $1.v, 3, $3.v);
                }
        | T_TYPE '(' velem ')'       { $$ = node($1, $1.v, 1, $3.v); }
        | T_DIM '(' velem ')'        { $$ = node($1, $1.v, 1, $3.v); }
        | T_DIM '(' velem ',' expr ')'
                {
                    append($3, $5);
                    $$ = node($1, $1.v, 2, $3.v);
                }
        | T_FUNCCLS '(' clsref ')'      { $$ = typed(node($1, $1.v, 1, $3.v), N_CLASS); }
        | T_FUNCCLS '(' expr ')'        { $$ = typed(node($1, $1.v, 1, $3.v), N_SUB); }
        | T_FUNCCLS2 '(' clsref ',' expr ')'
                                    { $$ = typed(node($1, $1.v, 1, $3.v, $5.v), N_CLASS); }
        | T_FUNCCLS2 '(' expr ',' expr ')'
                                    { $$ = typed(node($1, $1.v, 1, $3.v, $5.v), N_SUB); }
        | T_TABS                      { $$ = node($1, $1.v); }
        | T_TABS '(' expr ')'         { $$ = node($1, $1.v, 1, $3.v); }
        | T_FUNC name callopt        { $$ = node($1, $1.v, 0, $2.v, $3.v); }
        | T_FUNC design T_WITH callopt
                                    { $$ = node($1, $1.v, 0, $2.v, $4.v); }
        | T_FUNCIU design T_FROM velem T_WITH callopt
                                    { $$ = node($1, $1.v, $4.v, $2.v, $6.v); }
        | T_FUNCIU design T_WITH callopt
                                    { $$ = node($1, $1.v, 0, $2.v, $4.v); }
        | T_FUNCIU design T_USING clsref T_WITH callopt
                                    { $$ = typed(node($1, $1.v, 0, $2.v, $6.v), $4.v); }
        ;

args    : expr
        | args ',' expr             { $$ = append($1, $3); }
        ;

name    : T_IDENT                     { $$ = node($1, N_NAME, 0, $1.v); }
        | T_IDENT '.' T_IDENT           { $$ = node($1, N_NAME, 0, $1.v, $3.v); }
        ;

design  : T_STRCONST                    { $$ = node($1, N_LDSTR, $1.v); }
        | '=' expr                  { $$ = node($1, N_SUB, $2.v); }
        | error                     { FAIL($1, 21, 50); }
        ;

callopt : /* none */                { $$ = pars_here(0); }
        | '(' ')'                   { $$ = at($1, 0); }
        | '(' callargs ')'          { $$ = $2; }
        | '(' callargs error        { FAIL($3, 21, 42); }
        ;

callargs: carg
        | callargs ',' carg         { $$ = append($1, $3); }
        ;

carg    : expr
        | clsref                    { $$ = node($1, N_CLSARG, $1.v); }
        ;

/* ---- variables */

clsref  : '[' T_IDENT ':' T_IDENT ']'   { $$ = pars_class($2, $4); }
        | '[' T_IDENT ']'             { $$ = pars_class(at($2, 0), $2); }
        | '[' error                 { FAIL($2, 21, 49); }
        ;

var     : T_IDENT                     { $$ = node($1, N_VAR, pars_cid(at($1, 0), $1).v); }
        | clsref T_IDENT              { $$ = node($1, N_VAR, pars_cid($1, $2).v); }
        | T_SYSVAR                    { $$ = node($1, N_SYSVAR, $1.v); }
        | clsref T_SYSVAR             { $$ = typed(node($1, N_SYSVAR, $2.v), $1.v); }
        ;

velem   : var
        | var '(' idxlist ')'
                {
                    pars_upephe($1, at($1, $3.v));
                    pars_upepta($1, at($1, $3.w2));
                }
        ;

idxlist : index
        | idxlist ',' index         { $$ = index_more($1, $3); }
        ;

index   : expr
        | expr T_RANGE expr           { $$ = $1; $$.w2 = $3.v; }
        ;

/* ---- sort lists, key descriptions, class and variable lists */

sortlist: sortitem
        | sortlist ';' sortitem     { $$ = append($1, $3); }
        ;

sortitem: expr
        | expr T_ASC
                {
                    if ($2.v == I_DESC) $$ = node($1, N_DESC, 0, $1.v);
                }
        ;

keydesc : keypart                   { $$ = typed($1, '+'); }
        | sign keypart              { $$ = typed($2, $1.v); }
        | keydesc sign keypart      { $$ = append($1, typed($3, $2.v)); }
        ;

sign    : '+'
        | '-'
        ;

keypart : T_IDENT                     { $$ = node($1, $1.v); }
        | T_IDENT '(' T_INTCONST ')'      { $$ = node($1, $1.v, $3.v); }
        | T_IDENT '(' T_INTCONST ')' '(' bound ',' bound ')'
                                    { $$ = node($1, $1.v, $3.v, $6.v, $8.v); }
        | T_IDENT '(' bound ',' bound ')'
                                    { $$ = node($1, $1.v, 0, $3.v, $5.v); }
        ;

bound   : T_INTCONST
        | '-'                       { $$ = at($1, 0); }
        ;

clslist : clsitem
        | clslist ',' clsitem       { $$ = append($1, $3); }
        ;

clsitem : clsref                    { $$ = node($1, $1.v); }
        ;

varlist : varitem
        | varlist ',' varitem       { $$ = append($1, $3); }
        ;

varitem : velem
        | clsref                    { $$ = node($1, N_CLSARG, $1.v); }
        | '=' expr                  { $$ = node($1, N_SUB, $2.v); }
        ;

config  : '{' T_STRCONST '}'            { $$ = node($1, N_CFGITEM, $2.v); }
        | '$' T_IDENT                 { $$ = node($1, N_CFGBLOCK, $2.v); }
        | T_END                      { $$ = node($1, N_CFGEND, $1.v); }
        ;

/* ---- assignment lines */

alines  : aline
        | alines sep aline          { $$ = append($1, $3); }
        ;

sep     : '\n'
        | ':'
        ;

aline   : /* empty */               { $$ = node(pars_here(0), N_ASSIGN); }
        | T_SYSVAR '=' expr           { $$ = node($1, N_ASSIGN, $3.v, $1.v); }
        | T_SYSVAR '(' index ')' '=' expr
                                    { $$ = node($1, N_ASSIGN, $6.v, $1.v, $3.v); }
        | T_SYSVAR error              { FAIL($2, 21, 48); }
        ;

%%

static int yylex(void)
{
    return pars_lex(&yylval);
}

static void yyerror(const char *msg)
{
    pars_synerr(msg);
}

int pars_rtgrammar()
{
    return yyparse();
}
