// Names of the language numbers that the run-time grammar and its scanner
// use: the parser tokens of the keyword table and the node codes that the
// grammar builds.
//
// This header stands in for the language's one definitions file until that
// file lands in lang/; the numbers below are the keyword table's
// (lang/kw.cpp) and the evaluator's, under the names that file gives them.
// When it lands, this header includes it instead and nothing else changes:
// the grammar's token block is printed from PARS_TOKENS by parstok.cpp at
// build time, and the code uses the names only.
#pragma once

// Parser tokens above the single characters: X(name, number).
#define PARS_TOKENS(X)                                                          \
    X(T_IDENT, 398)     /* identifier: position in the ide table */             \
    X(T_INTCONST, 402)  /* integer constant: position in the int table */       \
    X(T_DECCONST, 408)  /* decimal constant: position in the dcb table */       \
    X(T_STRCONST, 417)  /* string constant: position in the stu table */        \
    X(T_RANGE, 392)     /* "..": value 0 */                                     \
    X(T_SYSVAR, 419)    /* system variable: its number */                       \
    X(T_FUNC0, 420)     /* function without arguments */                        \
    X(T_FUNCCLS, 421)   /* function of one class or expression */               \
    X(T_TYPE, 422)      /* type */                                              \
    X(T_FUNCCLS2, 423)  /* function of a class or expression and an expression */ \
    X(T_FUNCARGS, 424)  /* function with an argument list */                    \
    X(T_DIM, 287)       /* dim, varinit, varmode */                             \
    X(T_SIGMA, 365)     /* sigma */                                             \
    X(T_TABS, 374)      /* tab$ */                                              \
    X(T_FUNC, 308)      /* func, Funprog: keyword number */                     \
    X(T_FUNCIU, 303)    /* funciu */                                            \
    X(T_FROM, 307)      /* From */                                              \
    X(T_USING, 382)     /* Using */                                             \
    X(T_WITH, 389)      /* With */                                              \
    X(T_END, 395)       /* End, Return: instruction number */                   \
    X(T_ASC, 416)       /* Asc, Desc: instruction number */

enum pars_token : int {
#define PARS_TOKEN_ENUM(name, number) name = number,
    PARS_TOKENS(PARS_TOKEN_ENUM)
#undef PARS_TOKEN_ENUM
    T_NEWLINE = 10,     // line separator
    T_ERROR = 256,      // the grammar's error token
};

// Node codes built by the run-time grammar (the operators are EV_* of
// lang/eval.h).
enum pars_node : int {
    N_ASSIGN = 1,       // assignment line {1, 0, value, system variable, index}
    N_LDINT = 302,      // integer constant
    N_LDDCB = 303,      // decimal constant
    N_LDSTR = 306,      // string constant
    N_LDDATE = 307,     // date constant (integer-table day number)
    N_VAR = 309,        // variable reference
    N_SYSVAR = 310,     // system variable
    N_SUB = 312,        // sub-expression / expression argument
    N_CLASS = 314,      // class argument marker of one-class functions
    N_CLSARG = 322,     // class reference item
    N_DESC = 332,       // descending sort item
    N_NAME = 352,       // label name [program "."] label
    N_CFGITEM = 353,    // configuration item "{" text "}"
    N_CFGBLOCK = 354,   // configuration block "$" name
    N_CFGEND = 355,     // configuration block end
};

// Instruction numbers that the grammar reads from token values.
enum pars_instr : int {
    I_ASC = 122,
    I_DESC = 123,
};

// System variables owned here.
enum pars_sysv : int {
    SV_KVLMOTHER = 111,     // folder search list
};
