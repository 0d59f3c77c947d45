// Names of the language numbers that the run-time grammar and its scanner
// use: the parser tokens of the keyword table and the node codes that the
// grammar builds.
//
// This header stands in for the language's one definitions file until that
// file lands in lang/; the numbers below are the keyword table's
// (lang/kw.cpp) and the evaluator's.  When it lands, this header includes
// it and maps these names onto its names, and nothing else changes: the
// grammar's token block is printed from PARS_TOKENS by parstok.cpp at build
// time, and the code uses the names only.
#pragma once

// Parser tokens above the single characters: X(name, number).
#define PARS_TOKENS(X)                                                          \
    X(IDENT, 398)       /* identifier: position in the ide table */             \
    X(INTCST, 402)      /* integer constant: position in the int table */       \
    X(DECCST, 408)      /* decimal constant: position in the dcb table */       \
    X(STRCST, 417)      /* string constant: position in the stu table */        \
    X(RANGE, 392)       /* "..": value 0 */                                     \
    X(SYSVAR, 419)      /* system variable: its number */                       \
    X(FUNC0, 420)       /* function without arguments */                        \
    X(FUNC1, 421)       /* function of one class or expression */               \
    X(FTYPE, 422)       /* type */                                              \
    X(FUNC2, 423)       /* function of a class or expression and an expression */ \
    X(FUNCN, 424)       /* function with an argument list */                    \
    X(FDIM, 287)        /* dim, varinit, varmode */                             \
    X(FSIGMA, 365)      /* sigma */                                             \
    X(FTAB, 374)        /* tab$ */                                              \
    X(FFUNC, 308)       /* func, Funprog: keyword number */                     \
    X(FUNCIU, 303)      /* funciu */                                            \
    X(KFROM, 307)       /* From */                                              \
    X(KUSING, 382)      /* Using */                                             \
    X(KWITH, 389)       /* With */                                              \
    X(KEND, 395)        /* End, Return: instruction number */                   \
    X(KSORT, 416)       /* Asc, Desc: instruction number */

enum pars_token : int {
#define PARS_TOKEN_ENUM(name, number) TK_##name = number,
    PARS_TOKENS(PARS_TOKEN_ENUM)
#undef PARS_TOKEN_ENUM
    TK_NEWLINE = 10,    // line separator
    TK_ERROR = 256,     // the grammar's error token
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
    N_CLSARG = 314,     // class argument marker of one-class functions
    N_CLSREF = 322,     // class reference item
    N_DESC = 332,       // descending sort item
    N_NAME = 352,       // label name [program "."] label
    N_CFGITEM = 353,    // configuration item "{" text "}"
    N_CFGBEGIN = 354,   // configuration block "$" name
    N_CFGEND = 355,     // configuration block end
};

// Instruction numbers that the grammar reads from token values.
enum pars_instr : int {
    INS_ASC = 122,
    INS_DESC = 123,
};
