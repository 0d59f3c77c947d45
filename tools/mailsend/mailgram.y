/* The mail description's grammar (LALR(1)).  Each action builds the node
 * its rule stands for (mail.h); a symbol's value is a mail_val: v the node,
 * text position or keyword code, t the last node of a list, k the kind of a
 * value.  Lists are chained through their nodes' next word as they grow.
 */
%{
#include <unistd.h>

#include <cstdio>
#include <string>

#include "runtime/err.h"
#include "runtime/mem.h"
#include "tools/mailsend/mail.h"

#define YYSTYPE mail_val
/* The parser's trace (YYDEBUG set to a digit other than 0) names itself as
 * the traditional parser does and goes to standard output; the parser's
 * own messages go to standard error through yyerror. */
#undef YYPREFIX
#define YYPREFIX "yy"
#undef stderr
#define stderr stdout

static int yylex(void);
static void yyerror(const char *msg);

/* A node or text made by an action: a failing store ends the parse. */
#define MAKE(dst, expr)                                                   \
    do {                                                                  \
        int made_ = (expr);                                               \
        if (made_ < 0) {                                                  \
            mail_st().err = made_;                                        \
            YYABORT;                                                      \
        }                                                                 \
        (dst) = made_;                                                    \
    } while (0)

namespace {

mail_val one(int v) { return mail_val{v, v, 0}; }

/* List a followed by list b: a's nodes then b's. */
mail_val join(const mail_val &a, const mail_val &b)
{
    mail_chain(a.t, b.v);
    return mail_val{a.v, b.t, 0};
}

int kind_of(int node)
{
    const prg_node *n = mail_at(node);
    return n ? n->w[0] : 0;
}

} // namespace
%}

%start directives

%%

directives
    : field_list ENDFLD message_body
        {
            int multi, mixed, bname, bval, param, ctype;
            MAKE(multi, mail_node(MN_KEYWORD, 0, MK_MULTIPART, 0, 0));
            MAKE(mixed, mail_node(MN_KEYWORD, 0, MK_MIXED, 0, 0));
            MAKE(bname, mail_node(MN_KEYWORD, 0, MK_BOUNDARY, 0, 0));
            MAKE(bval, mail_str(reinterpret_cast<const unsigned char *>(MAIL_BOUNDARY),
                                std::char_traits<char>::length(MAIL_BOUNDARY)));
            MAKE(param, mail_node(MN_PARAM, MV_STRING, bname, bval, 0));
            MAKE(ctype, mail_node(MN_CTYPE, 0, multi, mixed, param));
            MAKE(mail_st().root, mail_node(MN_PART, 0, $1.v, $3.v, ctype));
        }
    | '#' adress_list
        { }
    ;

field_list
    : field                          { $$ = one($1.v); }
    | field_list CRLF field          { $$ = join($1, one($3.v)); }
    ;

field
    : field_name ':' field_body_opt  { MAKE($$.v, mail_node(MN_FIELD, 0, $1.v, $3.v, 0)); }
    ;

field_name
    : ENTTOK                         { MAKE($$.v, mail_node(MN_HDRNAME, 0, $1.v, 0, 0)); }
    ;

field_body_opt
    : /* empty */                    { $$.v = 0; }
    | MYCOCO                         { $$.v = $1.v; }
    ;

message_body
    : part_impl
    | part_list
    | part_list part_impl            { $$ = join($1, $2); }
    ;

part_list
    : part
    | part_list part                 { $$ = join($1, $2); }
    ;

part
    : part_desc
    | part_impl part_desc            { $$ = join($1, $2); }
    ;

part_desc
    : PRTDEB carlin content_type desc_opt value CRLF
        {
            /* The file name is always a string, even written as a word. */
            int name = $5.v;
            if ($5.k == MV_WORD) {
                const char *w = prg_ide(&mail_st().obj, $5.v);
                MAKE(name, mail_str(reinterpret_cast<const unsigned char *>(w),
                                    std::char_traits<char>::length(w)));
            }
            MAKE($$.v, mail_node($2.v ? MN_INLINE : MN_FILE, $4.v, 0, name, $3.v));
            $$.t = $$.v;
        }
    ;

carlin
    : /* empty */                    { $$.v = 0; }
    | '<'                            { $$.v = 1; }
    ;

part_impl
    : body_line_list
        {
            /* One 8-bit line made the list's first node an 8-bit one. */
            bool latin = kind_of($1.v) == MN_TEXT8;
            const char *cs = latin ? "iso-8859-1" : "us-ascii";
            int text, plain, cname, cval, param, ctype;
            MAKE(text, mail_node(MN_KEYWORD, 0, MK_TEXT, 0, 0));
            MAKE(plain, mail_node(MN_KEYWORD, 0, MK_PLAIN, 0, 0));
            MAKE(cname, mail_node(MN_KEYWORD, 0, MK_CHARSET, 0, 0));
            MAKE(cval, mail_str(reinterpret_cast<const unsigned char *>(cs), std::char_traits<char>::length(cs)));
            MAKE(param, mail_node(MN_PARAM, MV_STRING, cname, cval, 0));
            MAKE(ctype, mail_node(MN_CTYPE, 0, text, plain, param));
            MAKE($$.v, mail_node(MN_PART, 0, 0, $1.v, ctype));
            $$.t = $$.v;
        }
    ;

body_line_list
    : body_line                      { $$ = one($1.v); }
    | body_line_list body_line
        {
            if (kind_of($2.v) == MN_TEXT8)
                mail_at($1.v)->w[0] = MN_TEXT8;
            $$ = join($1, one($2.v));
        }
    ;

body_line
    : CRLF                           { MAKE($$.v, mail_node(MN_TEXT, 0, 0, 0, 0)); }
    | MYCOCO CRLF                    { MAKE($$.v, mail_node(MN_TEXT, 0, $1.v, 0, 0)); }
    | TXT8 CRLF                      { MAKE($$.v, mail_node(MN_TEXT8, 0, $1.v, 0, 0)); }
    ;

content_type
    : type '/' subtype parameter_list_opt
        { MAKE($$.v, mail_node(MN_CTYPE, 0, $1.v, $3.v, $4.v)); }
    ;

parameter_list_opt
    : /* empty */                    { $$ = one(0); }
    | parameter_list
    ;

parameter_list
    : parameter                      { $$ = one($1.v); }
    | parameter_list parameter       { $$ = join($1, one($2.v)); }
    ;

parameter
    : ';' attribute '=' value        { MAKE($$.v, mail_node(MN_PARAM, $4.k, $2.v, $4.v, 0)); }
    ;

attribute
    : TOKEN                          { MAKE($$.v, mail_node(MN_TEXT, 0, $1.v, 0, 0)); }
    ;

value
    : TOKEN                          { $$.v = $1.v; $$.k = MV_WORD; }
    | STRING                         { $$.v = $1.v; $$.k = MV_STRING; }
    | STRNG8                         { $$.v = $1.v; $$.k = MV_STRING8; }
    ;

type
    : TOKEN                          { MAKE($$.v, mail_node(MN_TEXT, 0, $1.v, 0, 0)); }
    | CTYTOK                         { MAKE($$.v, mail_node(MN_KEYWORD, 0, $1.v, 0, 0)); }
    ;

subtype
    : TOKEN                          { MAKE($$.v, mail_node(MN_TEXT, 0, $1.v, 0, 0)); }
    | CTYTOK                         { MAKE($$.v, mail_node(MN_KEYWORD, 0, $1.v, 0, 0)); }
    ;

desc_opt
    : /* empty */                    { $$.v = 0; }
    | DESCRIPT                       { $$.v = $1.v; }
    ;

/* Not reachable: "#" at the start of the header scans as a word. */
adress_list
    : adress
    | adress_list sep_adr_list adress
    ;

sep_adr_list
    : ';'
    | ','
    ;

adress
    : token_list '@' token_list
    ;

token_list
    : TOKEN
    | token_list '.' TOKEN
    ;

%%

static int yylex(void) { return mail_lex(&yylval); }

static void yyerror(const char *msg)
{
    /* A scanner failure or a full store is reported by the caller. */
    if (!mail_st().fatal && !mail_st().err) {
        fdputs(2, msg);
        fdputs(2, "\n");
    }
}

void mail_lexreset();

int mail_begin(int fd)
{
    mail_state &s = mail_st();
    mail_end();
    s.err = 0;
    s.fatal = nullptr;
    s.text = nullptr;
    s.len = s.pos = 0;
    s.fd = fd;
    s.interactive = fd >= 0 && isatty(fd);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (pool == 0)
        return -errlast();
    s.obj.pool = pool;
    prg_init(&s.obj);
    mail_lexreset();
    return 0;
}

int mail_begintext(const char *text, size_t len)
{
    int r = mail_begin(-1);
    mail_st().text = reinterpret_cast<const unsigned char *>(text);
    mail_st().len = len;
    return r;
}

int mail_parse()
{
    mail_state &s = mail_st();
    int r = yyparse();
    if (s.fatal)
        return 2;
    if (s.err)
        return 3;
    if (r != 0 || s.root == 0)
        return 1;
    return 0;
}
