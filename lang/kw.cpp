// The keyword table and its lookups.
#include "lang/kw.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/str.h"

namespace {

inline bool isidch(unsigned c)
{
    return c == '_' || c == '$' || chr_is(c, CC_DIGIT | CC_LETTER);
}

// A letter flagged lower case is upper-cased by subtracting 32, which also
// covers the accented Latin-1 letters.
inline unsigned upch(unsigned c)
{
    return chr_is(c, CC_LOWER) ? c - 32 : c;
}

constexpr int bytecmp(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        unsigned x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

// The vocabulary in its built-in order: alphabetical, ignoring case.
constexpr std::array<kw_rec, KW_COUNT + 1> kw_defs = {{
    {"abs", "ABS", 1, 30, {0, 0}, 424},
    {"ach", "ACH", 1, 21, {0, 0}, 424},
    {"acos", "ACOS", 1, 15, {0, 0}, 424},
    {"actihgup", "ACTIHGUP", 2, 90, {0, 0}, 419},
    {"Actzo", "ACTZO", 3, 40, {0, 0}, 399},
    {"Additm", "ADDITM", 3, 53, {0, 0}, 257},
    {"Addmen", "ADDMEN", 3, 156, {0, 0}, 257},
    {"addmonth", "ADDMONTH", 1, 101, {0, 0}, 424},
    {"Affzo", "AFFZO", 3, 23, {0, 0}, 399},
    {"Anasql", "ANASQL", 3, 182, {0, 0}, 259},
    {"and", "AND", 1, 60, {0, 0}, 38},
    {"anp", "ANP", 1, 36, {0, 0}, 424},
    {"ar2", "AR2", 1, 31, {0, 0}, 424},
    {"arr", "ARR", 1, 33, {0, 0}, 424},
    {"As", "AS", 3, 115, {0, 0}, 260},
    {"Asc", "ASC", 3, 122, {0, 0}, 416},
    {"ascii", "ASCII", 1, 39, {0, 0}, 424},
    {"ash", "ASH", 1, 20, {0, 0}, 424},
    {"asin", "ASIN", 1, 14, {0, 0}, 424},
    {"Askui", "ASKUI", 3, 201, {0, 0}, 364},
    {"Assign", "ASSIGN", 3, 107, {0, 0}, 261},
    {"At", "AT", 3, 113, {0, 0}, 262},
    {"atan", "ATAN", 1, 16, {0, 0}, 424},
    {"atan2", "ATAN2", 1, 34, {0, 0}, 424},
    {"ath", "ATH", 1, 22, {0, 0}, 424},
    {"avg", "AVG", 1, 77, {0, 0}, 424},
    {"aweek", "AWEEK", 1, 102, {0, 0}, 424},
    {"Blbfile", "BLBFILE", 3, 181, {0, 0}, 275},
    {"Blk", "BLK", 3, 159, {0, 0}, 263},
    {"Boxact", "BOXACT", 3, 144, {0, 0}, 266},
    {"Boxclr", "BOXCLR", 3, 143, {0, 0}, 266},
    {"Boxinp", "BOXINP", 3, 145, {0, 0}, 267},
    {"Break", "BREAK", 3, 83, {0, 0}, 393},
    {"Button", "BUTTON", 3, 142, {0, 0}, 268},
    {"By", "BY", 3, 110, {0, 0}, 269},
    {"Call", "CALL", 3, 99, {0, 0}, 270},
    {"Callilog", "CALLILOG", 3, 120, {0, 0}, 373},
    {"Calliu", "CALLIU", 3, 196, {0, 0}, 273},
    {"Callocx", "CALLOCX", 3, 27, {0, 0}, 373},
    {"Callstor", "CALLSTOR", 3, 169, {0, 0}, 271},
    {"Callui", "CALLUI", 3, 174, {0, 0}, 364},
    {"Callws", "CALLWS", 3, 202, {0, 0}, 272},
    {"Case", "CASE", 3, 84, {0, 0}, 274},
    {"ch", "CH", 1, 18, {0, 0}, 424},
    {"Chain", "CHAIN", 3, 58, {0, 0}, 356},
    {"Char", "CHAR", 3, 38, {0, 0}, 275},
    {"Checkin", "CHECKIN", 3, 214, {0, 0}, 265},
    {"Chgfmt", "CHGFMT", 3, 183, {0, 0}, 335},
    {"Chgstl", "CHGSTL", 3, 199, {0, 0}, 333},
    {"Chgtbk", "CHGTBK", 3, 184, {0, 0}, 334},
    {"Chgtfd", "CHGTFD", 3, 198, {0, 0}, 377},
    {"Chgtzn", "CHGTZN", 3, 185, {0, 0}, 335},
    {"Choose", "CHOOSE", 3, 108, {0, 0}, 276},
    {"chr$", "CHR$", 1, 47, {0, 0}, 424},
    {"clalev", "CLALEV", 1, 130, {0, 0}, 421},
    {"clanam", "CLANAM", 1, 129, {0, 0}, 421},
    {"clanbs", "CLANBS", 1, 131, {0, 0}, 423},
    {"clasiz", "CLASIZ", 1, 132, {0, 0}, 423},
    {"clavar", "CLAVAR", 1, 133, {0, 0}, 423},
    {"Clbfile", "CLBFILE", 3, 187, {0, 0}, 275},
    {"Clldap", "CLLDAP", 3, 205, {0, 0}, 277},
    {"Close", "CLOSE", 3, 129, {0, 0}, 278},
    {"cnp", "CNP", 1, 35, {0, 0}, 424},
    {"Coded", "CODED", 3, 26, {0, 0}, 279},
    {"Columns", "COLUMNS", 3, 63, {0, 0}, 280},
    {"Commit", "COMMIT", 3, 78, {0, 0}, 401},
    {"Const", "CONST", 3, 104, {0, 0}, 282},
    {"cop$", "COP$", 1, 67, {0, 0}, 420},
    {"cos", "COS", 1, 12, {0, 0}, 424},
    {"ctrans", "CTRANS", 1, 115, {0, 0}, 424},
    {"Curr", "CURR", 3, 35, {0, 0}, 283},
    {"currbox", "CURRBOX", 2, 84, {0, 0}, 419},
    {"currind", "CURRIND", 2, 9, {0, 0}, 419},
    {"currlen", "CURRLEN", 2, 82, {0, 0}, 419},
    {"Date", "DATE", 3, 71, {0, 0}, 418},
    {"date$", "DATE$", 1, 7, {0, 0}, 420},
    {"datesyst", "DATESYST", 2, 45, {0, 0}, 419},
    {"day", "DAY", 1, 42, {0, 0}, 424},
    {"day$", "DAY$", 1, 49, {0, 0}, 424},
    {"dayn", "DAYN", 1, 44, {0, 0}, 424},
    {"Dbgaff", "DBGAFF", 3, 59, {0, 0}, 393},
    {"Dbgbox", "DBGBOX", 3, 39, {0, 0}, 320},
    {"dbglog", "DBGLOG", 2, 109, {0, 0}, 419},
    {"dbglong", "DBGLONG", 2, 105, {0, 0}, 419},
    {"dbgmode", "DBGMODE", 2, 49, {0, 0}, 419},
    {"dbgstr", "DBGSTR", 2, 106, {0, 0}, 419},
    {"Decimal", "DECIMAL", 3, 73, {0, 0}, 418},
    {"Default", "DEFAULT", 3, 57, {0, 0}, 285},
    {"Dela", "DELA", 3, 127, {0, 0}, 400},
    {"Delete", "DELETE", 3, 15, {0, 0}, 286},
    {"Desc", "DESC", 3, 123, {0, 0}, 416},
    {"dim", "DIM", 1, 81, {0, 0}, 287},
    {"dir$", "DIR$", 1, 8, {0, 0}, 420},
    {"Disable", "DISABLE", 3, 65, {0, 0}, 312},
    {"Discombo", "DISCOMBO", 3, 155, {0, 0}, 288},
    {"Dislbox", "DISLBOX", 3, 162, {0, 0}, 344},
    {"Diszo", "DISZO", 3, 131, {0, 0}, 399},
    {"Dlgbox", "DLGBOX", 3, 67, {0, 0}, 320},
    {"Double", "DOUBLE", 3, 37, {0, 0}, 418},
    {"Dspzo", "DSPZO", 3, 105, {0, 0}, 399},
    {"Edi", "EDI", 3, 46, {0, 0}, 289},
    {"Effzo", "EFFZO", 3, 25, {0, 0}, 399},
    {"Else", "ELSE", 3, 9, {0, 0}, 290},
    {"Elsif", "ELSIF", 3, 56, {0, 0}, 291},
    {"Enable", "ENABLE", 3, 64, {0, 0}, 312},
    {"End", "END", 3, 13, {0, 0}, 395},
    {"Endbox", "ENDBOX", 3, 194, {0, 0}, 264},
    {"Endcase", "ENDCASE", 3, 96, {0, 0}, 292},
    {"Endif", "ENDIF", 3, 10, {0, 0}, 293},
    {"Endstor", "ENDSTOR", 3, 168, {0, 0}, 294},
    {"entete", "ENTETE", 1, 69, {0, 0}, 424},
    {"Envzo", "ENVZO", 3, 190, {0, 0}, 302},
    {"eomonth", "EOMONTH", 1, 100, {0, 0}, 424},
    {"Errbox", "ERRBOX", 3, 137, {0, 0}, 264},
    {"errl", "ERRL", 1, 5, {0, 0}, 420},
    {"errm", "ERRM", 1, 137, {0, 0}, 420},
    {"errmes$", "ERRMES$", 1, 91, {0, 0}, 424},
    {"errn", "ERRN", 1, 4, {0, 0}, 420},
    {"errp", "ERRP", 1, 3, {0, 0}, 420},
    {"evalue", "EVALUE", 1, 89, {0, 0}, 424},
    {"Execsql", "EXECSQL", 3, 188, {0, 0}, 295},
    {"Execws", "EXECWS", 3, 195, {0, 0}, 296},
    {"exp", "EXP", 1, 24, {0, 0}, 424},
    {"Extended", "EXTENDED", 3, 133, {0, 0}, 297},
    {"Extern", "EXTERN", 3, 95, {0, 0}, 298},
    {"fac", "FAC", 1, 23, {0, 0}, 424},
    {"Field", "FIELD", 3, 118, {0, 0}, 299},
    {"filcom", "FILCOM", 1, 107, {0, 0}, 424},
    {"File", "FILE", 3, 20, {0, 0}, 300},
    {"fileabre", "FILEABRE", 2, 3, {0, 0}, 419},
    {"filecla", "FILECLA", 1, 125, {0, 0}, 421},
    {"filelev", "FILELEV", 1, 124, {0, 0}, 421},
    {"filename", "FILENAME", 2, 1, {0, 0}, 419},
    {"filenume", "FILENUME", 2, 2, {0, 0}, 419},
    {"filetyp", "FILETYP", 1, 126, {0, 0}, 421},
    {"filexist", "FILEXIST", 1, 103, {0, 0}, 424},
    {"filinfo", "FILINFO", 1, 106, {0, 0}, 424},
    {"Fillbox", "FILLBOX", 3, 98, {0, 0}, 344},
    {"filpath", "FILPATH", 1, 108, {0, 0}, 424},
    {"Filter", "FILTER", 3, 111, {0, 0}, 301},
    {"find", "FIND", 1, 98, {0, 0}, 424},
    {"First", "FIRST", 3, 28, {0, 0}, 396},
    {"fix", "FIX", 1, 27, {0, 0}, 424},
    {"Float", "FLOAT", 3, 74, {0, 0}, 418},
    {"Folder", "FOLDER", 3, 32, {0, 0}, 304},
    {"For", "FOR", 3, 1, {0, 0}, 305},
    {"format$", "FORMAT$", 1, 105, {0, 0}, 424},
    {"Formula", "FORMULA", 3, 117, {0, 0}, 306},
    {"freemem", "FREEMEM", 1, 92, {0, 0}, 420},
    {"From", "FROM", 3, 85, {0, 0}, 307},
    {"fstat", "FSTAT", 2, 41, {0, 0}, 419},
    {"func", "FUNC", 1, 80, {0, 0}, 308},
    {"funciu", "FUNCIU", 1, 87, {0, 0}, 303},
    {"Funprog", "FUNPROG", 3, 180, {0, 0}, 308},
    {"gdat$", "GDAT$", 1, 59, {0, 0}, 424},
    {"getenv$", "GETENV$", 1, 93, {0, 0}, 424},
    {"Getseq", "GETSEQ", 3, 86, {0, 0}, 310},
    {"Getui", "GETUI", 3, 175, {0, 0}, 364},
    {"Global", "GLOBAL", 3, 75, {0, 0}, 311},
    {"Gosub", "GOSUB", 3, 12, {0, 0}, 397},
    {"Goto", "GOTO", 3, 11, {0, 0}, 397},
    {"graph$", "GRAPH$", 1, 86, {0, 0}, 424},
    {"Grizo", "GRIZO", 3, 34, {0, 0}, 399},
    {"Hint", "HINT", 3, 179, {0, 0}, 313},
    {"Hlpbox", "HLPBOX", 3, 136, {0, 0}, 315},
    {"If", "IF", 3, 7, {0, 0}, 316},
    {"Image", "IMAGE", 3, 82, {0, 0}, 377},
    {"indcum", "INDCUM", 2, 47, {0, 0}, 419},
    {"indice", "INDICE", 2, 38, {0, 0}, 419},
    {"Infbox", "INFBOX", 3, 141, {0, 0}, 264},
    {"Infimg", "INFIMG", 3, 161, {0, 0}, 317},
    {"Inftxt", "INFTXT", 3, 160, {0, 0}, 318},
    {"Inpbox", "INPBOX", 3, 135, {0, 0}, 320},
    {"inpmode", "INPMODE", 1, 112, {0, 0}, 420},
    {"Insa", "INSA", 3, 126, {0, 0}, 400},
    {"Insli", "INSLI", 3, 210, {0, 0}, 345},
    {"instr", "INSTR", 1, 54, {0, 0}, 424},
    {"int", "INT", 1, 28, {0, 0}, 424},
    {"Integer", "INTEGER", 3, 36, {0, 0}, 418},
    {"Inter", "INTER", 3, 54, {0, 0}, 393},
    {"Invfol", "INVFOL", 3, 171, {0, 0}, 304},
    {"Iomode", "IOMODE", 3, 192, {0, 0}, 321},
    {"Key", "KEY", 3, 114, {0, 0}, 322},
    {"keylen", "KEYLEN", 2, 99, {0, 0}, 419},
    {"keyname", "KEYNAME", 2, 7, {0, 0}, 419},
    {"keyuniq", "KEYUNIQ", 2, 8, {0, 0}, 419},
    {"Kill", "KILL", 3, 61, {0, 0}, 323},
    {"kvlcio", "KVLCIO", 1, 71, {0, 0}, 424},
    {"kvlcpw", "KVLCPW", 2, 21, {0, 0}, 419},
    {"kvlctx", "KVLCTX", 2, 79, {0, 0}, 419},
    {"kvlcus", "KVLCUS", 2, 118, {0, 0}, 419},
    {"kvldbc", "KVLDBC", 2, 123, {0, 0}, 419},
    {"kvldbo", "KVLDBO", 2, 121, {0, 0}, 419},
    {"kvldbx", "KVLDBX", 2, 122, {0, 0}, 419},
    {"kvldcs", "KVLDCS", 2, 56, {0, 0}, 419},
    {"kvldir", "KVLDIR", 2, 88, {0, 0}, 419},
    {"kvldlrec", "KVLDLREC", 2, 96, {0, 0}, 419},
    {"kvldpg", "KVLDPG", 2, 120, {0, 0}, 419},
    {"kvlfmt", "KVLFMT", 2, 62, {0, 0}, 419},
    {"kvlfname", "KVLFNAME", 2, 97, {0, 0}, 419},
    {"kvlgtb", "KVLGTB", 2, 83, {0, 0}, 419},
    {"kvlifs", "KVLIFS", 2, 94, {0, 0}, 419},
    {"kvlioa", "KVLIOA", 1, 127, {0, 0}, 424},
    {"kvlirs", "KVLIRS", 2, 95, {0, 0}, 419},
    {"kvlium", "KVLIUM", 2, 93, {0, 0}, 419},
    {"kvlkpg", "KVLKPG", 2, 22, {0, 0}, 419},
    {"kvlksp", "KVLKSP", 2, 23, {0, 0}, 419},
    {"kvllig", "KVLLIG", 2, 15, {0, 0}, 419},
    {"kvllog", "KVLLOG", 2, 30, {0, 0}, 419},
    {"kvlmac", "KVLMAC", 1, 138, {0, 0}, 424},
    {"kvlmbm", "KVLMBM", 2, 69, {0, 0}, 419},
    {"kvlmda", "KVLMDA", 2, 19, {0, 0}, 419},
    {"kvlmother", "KVLMOTHER", 2, 111, {0, 0}, 419},
    {"kvlmpr", "KVLMPR", 2, 70, {0, 0}, 419},
    {"kvlmso", "KVLMSO", 2, 27, {0, 0}, 419},
    {"kvlmto", "KVLMTO", 2, 40, {0, 0}, 419},
    {"kvlmua", "KVLMUA", 2, 55, {0, 0}, 419},
    {"kvlmxl", "KVLMXL", 2, 66, {0, 0}, 419},
    {"kvlnfs", "KVLNFS", 1, 70, {0, 0}, 424},
    {"kvlpam", "KVLPAM", 1, 128, {0, 0}, 420},
    {"kvlpid", "KVLPID", 1, 51, {0, 0}, 420},
    {"kvlpno", "KVLPNO", 1, 136, {0, 0}, 424},
    {"kvlrob", "KVLROB", 2, 68, {0, 0}, 419},
    {"kvlsax", "KVLSAX", 2, 119, {0, 0}, 419},
    {"kvlsca", "KVLSCA", 2, 12, {0, 0}, 419},
    {"kvlseek", "KVLSEEK", 1, 72, {0, 0}, 424},
    {"kvlses", "KVLSES", 2, 31, {0, 0}, 419},
    {"kvltcp", "KVLTCP", 1, 140, {0, 0}, 420},
    {"kvltct", "KVLTCT", 2, 50, {0, 0}, 419},
    {"kvltlk", "KVLTLK", 2, 53, {0, 0}, 419},
    {"kvltms", "KVLTMS", 2, 71, {0, 0}, 419},
    {"kvltrans", "KVLTRANS", 1, 85, {0, 0}, 420},
    {"kvltuc", "KVLTUC", 2, 34, {0, 0}, 419},
    {"kvltul", "KVLTUL", 2, 32, {0, 0}, 419},
    {"kvltut", "KVLTUT", 2, 33, {0, 0}, 419},
    {"kvltyp", "KVLTYP", 1, 52, {0, 0}, 420},
    {"kvluid", "KVLUID", 1, 139, {0, 0}, 424},
    {"kvluprec", "KVLUPREC", 2, 13, {0, 0}, 419},
    {"kvlusr", "KVLUSR", 2, 77, {0, 0}, 419},
    {"Last", "LAST", 3, 29, {0, 0}, 396},
    {"left$", "LEFT$", 1, 55, {0, 0}, 424},
    {"Leftbox", "LEFTBOX", 3, 66, {0, 0}, 343},
    {"len", "LEN", 1, 37, {0, 0}, 424},
    {"Libelle", "LIBELLE", 3, 70, {0, 0}, 418},
    {"Link", "LINK", 3, 128, {0, 0}, 325},
    {"Listbox", "LISTBOX", 3, 24, {0, 0}, 343},
    {"Listimp", "LISTIMP", 3, 173, {0, 0}, 364},
    {"ln", "LN", 1, 26, {0, 0}, 424},
    {"Local", "LOCAL", 3, 76, {0, 0}, 327},
    {"locfshost", "LOCFSHOST", 2, 42, {0, 0}, 419},
    {"locfsqon", "LOCFSQON", 2, 44, {0, 0}, 419},
    {"locfsqport", "LOCFSQPORT", 2, 43, {0, 0}, 419},
    {"Lock", "LOCK", 3, 41, {0, 0}, 403},
    {"lockwait", "LOCKWAIT", 2, 16, {0, 0}, 419},
    {"log", "LOG", 1, 25, {0, 0}, 424},
    {"Look", "LOOK", 3, 19, {0, 0}, 415},
    {"Mask", "MASK", 3, 21, {0, 0}, 328},
    {"maskabr", "MASKABR", 1, 120, {0, 0}, 421},
    {"maskcla", "MASKCLA", 1, 121, {0, 0}, 421},
    {"maskcou", "MASKCOU", 1, 116, {0, 0}, 420},
    {"masklev", "MASKLEV", 1, 118, {0, 0}, 421},
    {"masknam", "MASKNAM", 1, 119, {0, 0}, 421},
    {"masknbf", "MASKNBF", 1, 117, {0, 0}, 421},
    {"maskrk", "MASKRK", 1, 122, {0, 0}, 423},
    {"masksiz", "MASKSIZ", 1, 123, {0, 0}, 421},
    {"max", "MAX", 1, 74, {0, 0}, 424},
    {"maxmem", "MAXMEM", 2, 48, {0, 0}, 419},
    {"Maxrows", "MAXROWS", 3, 130, {0, 0}, 330},
    {"Men", "MEN", 3, 33, {0, 0}, 331},
    {"menchoix", "MENCHOIX", 2, 11, {0, 0}, 419},
    {"Mesbox", "MESBOX", 3, 148, {0, 0}, 320},
    {"mess", "MESS", 1, 68, {0, 0}, 424},
    {"messname", "MESSNAME", 2, 113, {0, 0}, 419},
    {"mid$", "MID$", 1, 57, {0, 0}, 424},
    {"min", "MIN", 1, 73, {0, 0}, 424},
    {"mkstat", "MKSTAT", 2, 64, {0, 0}, 419},
    {"mod", "MOD", 1, 32, {0, 0}, 424},
    {"month", "MONTH", 1, 41, {0, 0}, 424},
    {"month$", "MONTH$", 1, 50, {0, 0}, 424},
    {"Nap", "NAP", 3, 170, {0, 0}, 352},
    {"nbind", "NBIND", 2, 5, {0, 0}, 419},
    {"nbrecord", "NBRECORD", 1, 83, {0, 0}, 421},
    {"nbruser", "NBRUSER", 1, 88, {0, 0}, 420},
    {"nbzon", "NBZON", 2, 4, {0, 0}, 419},
    {"nday", "NDAY", 1, 43, {0, 0}, 424},
    {"nday$", "NDAY$", 1, 48, {0, 0}, 424},
    {"Next", "NEXT", 3, 3, {0, 0}, 336},
    {"Nohint", "NOHINT", 3, 176, {0, 0}, 337},
    {"Nointer", "NOINTER", 3, 55, {0, 0}, 393},
    {"nolign", "NOLIGN", 2, 57, {0, 0}, 419},
    {"nolign1", "NOLIGN1", 2, 80, {0, 0}, 419},
    {"nomap", "NOMAP", 2, 18, {0, 0}, 419},
    {"not", "NOT", 1, 63, {0, 0}, 33},
    {"num$", "NUM$", 1, 45, {0, 0}, 424},
    {"Nxldap", "NXLDAP", 3, 209, {0, 0}, 338},
    {"Nxt", "NXT", 3, 31, {0, 0}, 413},
    {"Onerrgo", "ONERRGO", 3, 51, {0, 0}, 409},
    {"Onevent", "ONEVENT", 3, 150, {0, 0}, 339},
    {"Onintgo", "ONINTGO", 3, 80, {0, 0}, 409},
    {"Onkey", "ONKEY", 3, 101, {0, 0}, 340},
    {"Openi", "OPENI", 3, 47, {0, 0}, 411},
    {"Openio", "OPENIO", 3, 81, {0, 0}, 411},
    {"Openo", "OPENO", 3, 48, {0, 0}, 411},
    {"Opkvld", "OPKVLD", 3, 212, {0, 0}, 410},
    {"Opldap", "OPLDAP", 3, 204, {0, 0}, 341},
    {"Opsock", "OPSOCK", 3, 124, {0, 0}, 412},
    {"or", "OR", 1, 61, {0, 0}, 124},
    {"Order", "ORDER", 3, 109, {0, 0}, 342},
    {"parse", "PARSE", 1, 114, {0, 0}, 424},
    {"password", "PASSWORD", 2, 46, {0, 0}, 419},
    {"pat", "PAT", 1, 65, {0, 0}, 424},
    {"pcolor", "PCOLOR", 2, 116, {0, 0}, 419},
    {"pi", "PI", 1, 1, {0, 0}, 420},
    {"Pick", "PICK", 3, 153, {0, 0}, 344},
    {"Pickbox", "PICKBOX", 3, 152, {0, 0}, 343},
    {"Pikltb", "PIKLTB", 3, 178, {0, 0}, 345},
    {"Pmt", "PMT", 3, 44, {0, 0}, 346},
    {"Pokltb", "POKLTB", 3, 177, {0, 0}, 345},
    {"prd", "PRD", 1, 76, {0, 0}, 424},
    {"Prev", "PREV", 3, 30, {0, 0}, 413},
    {"progcan", "PROGCAN", 1, 143, {0, 0}, 424},
    {"progldd", "PROGLDD", 1, 146, {0, 0}, 424},
    {"progsiz", "PROGSIZ", 1, 144, {0, 0}, 424},
    {"progusd", "PROGUSD", 1, 145, {0, 0}, 424},
    {"Putseq", "PUTSEQ", 3, 87, {0, 0}, 349},
    {"Qstbox", "QSTBOX", 3, 139, {0, 0}, 264},
    {"qsvmem", "QSVMEM", 2, 17, {0, 0}, 419},
    {"qtxinfo", "QTXINFO", 1, 104, {0, 0}, 424},
    {"Raz", "RAZ", 3, 60, {0, 0}, 350},
    {"Rdseq", "RDSEQ", 3, 50, {0, 0}, 351},
    {"Read", "READ", 3, 16, {0, 0}, 415},
    {"Readlock", "READLOCK", 3, 43, {0, 0}, 415},
    {"Reb", "REB", 3, 45, {0, 0}, 352},
    {"reckey", "RECKEY", 2, 10, {0, 0}, 419},
    {"Repeat", "REPEAT", 3, 88, {0, 0}, 353},
    {"Report", "REPORT", 3, 97, {0, 0}, 354},
    {"Resume", "RESUME", 3, 52, {0, 0}, 409},
    {"Return", "RETURN", 3, 14, {0, 0}, 395},
    {"Rewrite", "REWRITE", 3, 18, {0, 0}, 415},
    {"right$", "RIGHT$", 1, 56, {0, 0}, 424},
    {"rnd", "RND", 1, 9, {0, 0}, 424},
    {"Rollback", "ROLLBACK", 3, 79, {0, 0}, 401},
    {"rowcount", "ROWCOUNT", 1, 97, {0, 0}, 421},
    {"Run", "RUN", 3, 22, {0, 0}, 356},
    {"Saizo", "SAIZO", 3, 193, {0, 0}, 329},
    {"Saxparse", "SAXPARSE", 3, 203, {0, 0}, 357},
    {"Schar", "SCHAR", 3, 189, {0, 0}, 275},
    {"secmod", "SECMOD", 2, 20, {0, 0}, 419},
    {"Seek", "SEEK", 3, 89, {0, 0}, 358},
    {"seg$", "SEG$", 1, 58, {0, 0}, 424},
    {"Selbox", "SELBOX", 3, 140, {0, 0}, 264},
    {"Seldest", "SELDEST", 3, 164, {0, 0}, 364},
    {"Selimp", "SELIMP", 3, 163, {0, 0}, 364},
    {"Send", "SEND", 3, 158, {0, 0}, 332},
    {"Setcod", "SETCOD", 3, 134, {0, 0}, 360},
    {"Setfct", "SETFCT", 3, 62, {0, 0}, 348},
    {"Setgus", "SETGUS", 3, 200, {0, 0}, 348},
    {"Setlbox", "SETLBOX", 3, 151, {0, 0}, 344},
    {"Setlob", "SETLOB", 3, 186, {0, 0}, 359},
    {"Setmdu", "SETMDU", 3, 157, {0, 0}, 348},
    {"Setmode", "SETMODE", 3, 132, {0, 0}, 361},
    {"Setmok", "SETMOK", 3, 119, {0, 0}, 377},
    {"sgn", "SGN", 1, 29, {0, 0}, 424},
    {"sh", "SH", 1, 17, {0, 0}, 424},
    {"Shortint", "SHORTINT", 3, 69, {0, 0}, 418},
    {"sigma", "SIGMA", 1, 90, {0, 0}, 365},
    {"sin", "SIN", 1, 11, {0, 0}, 424},
    {"Sized", "SIZED", 3, 147, {0, 0}, 366},
    {"Sleep", "SLEEP", 3, 106, {0, 0}, 367},
    {"Sorta", "SORTA", 3, 125, {0, 0}, 368},
    {"space$", "SPACE$", 1, 46, {0, 0}, 424},
    {"Sql", "SQL", 3, 166, {0, 0}, 362},
    {"sqr", "SQR", 1, 10, {0, 0}, 424},
    {"Srldapbs", "SRLDAPBS", 3, 206, {0, 0}, 363},
    {"Srldaplv", "SRLDAPLV", 3, 207, {0, 0}, 363},
    {"Srldaptr", "SRLDAPTR", 3, 208, {0, 0}, 363},
    {"Ssl", "SSL", 3, 197, {0, 0}, 369},
    {"Stability", "STABILITY", 3, 176, {0, 0}, 337},
    {"Starting", "STARTING", 3, 116, {0, 0}, 370},
    {"stat1", "STAT1", 2, 26, {0, 0}, 419},
    {"status", "STATUS", 2, 25, {0, 0}, 419},
    {"Step", "STEP", 3, 4, {0, 0}, 371},
    {"Storpro", "STORPRO", 3, 167, {0, 0}, 372},
    {"string$", "STRING$", 1, 53, {0, 0}, 424},
    {"Subprog", "SUBPROG", 3, 100, {0, 0}, 347},
    {"sum", "SUM", 1, 75, {0, 0}, 424},
    {"Supli", "SUPLI", 3, 211, {0, 0}, 345},
    {"System", "SYSTEM", 3, 90, {0, 0}, 373},
    {"tab$", "TAB$", 1, 82, {0, 0}, 374},
    {"tairec", "TAIREC", 2, 6, {0, 0}, 419},
    {"tan", "TAN", 1, 13, {0, 0}, 424},
    {"th", "TH", 1, 19, {0, 0}, 424},
    {"Then", "THEN", 3, 8, {0, 0}, 375},
    {"time", "TIME", 1, 2, {0, 0}, 420},
    {"time$", "TIME$", 1, 6, {0, 0}, 420},
    {"Timeval", "TIMEVAL", 3, 72, {0, 0}, 418},
    {"Titcol", "TITCOL", 3, 165, {0, 0}, 376},
    {"Titled", "TITLED", 3, 146, {0, 0}, 377},
    {"titre", "TITRE", 2, 28, {0, 0}, 419},
    {"To", "TO", 3, 2, {0, 0}, 378},
    {"tolower", "TOLOWER", 1, 96, {0, 0}, 424},
    {"toupper", "TOUPPER", 1, 95, {0, 0}, 424},
    {"Transmask", "TRANSMASK", 3, 121, {0, 0}, 329},
    {"Trbegin", "TRBEGIN", 3, 77, {0, 0}, 379},
    {"Treebox", "TREEBOX", 3, 154, {0, 0}, 343},
    {"trtcou", "TRTCOU", 1, 134, {0, 0}, 420},
    {"type", "TYPE", 1, 64, {0, 0}, 422},
    {"uni", "UNI", 1, 79, {0, 0}, 424},
    {"uniqid", "UNIQID", 1, 84, {0, 0}, 421},
    {"Unlock", "UNLOCK", 3, 42, {0, 0}, 403},
    {"Until", "UNTIL", 3, 91, {0, 0}, 380},
    {"Update", "UPDATE", 3, 149, {0, 0}, 381},
    {"Using", "USING", 3, 112, {0, 0}, 382},
    {"val", "VAL", 1, 38, {0, 0}, 424},
    {"Value", "VALUE", 3, 103, {0, 0}, 383},
    {"var", "VAR", 1, 78, {0, 0}, 424},
    {"Variable", "VARIABLE", 3, 102, {0, 0}, 384},
    {"varinit", "VARINIT", 1, 111, {0, 0}, 287},
    {"varmode", "VARMODE", 1, 110, {0, 0}, 287},
    {"Vbcall", "VBCALL", 3, 172, {0, 0}, 270},
    {"ver$", "VER$", 1, 66, {0, 0}, 424},
    {"vireblc", "VIREBLC", 1, 94, {0, 0}, 424},
    {"week", "WEEK", 1, 99, {0, 0}, 424},
    {"Wend", "WEND", 3, 6, {0, 0}, 385},
    {"When", "WHEN", 3, 92, {0, 0}, 386},
    {"Where", "WHERE", 3, 93, {0, 0}, 387},
    {"While", "WHILE", 3, 5, {0, 0}, 388},
    {"With", "WITH", 3, 94, {0, 0}, 389},
    {"Write", "WRITE", 3, 17, {0, 0}, 390},
    {"Wrnbox", "WRNBOX", 3, 138, {0, 0}, 264},
    {"Wrseq", "WRSEQ", 3, 49, {0, 0}, 391},
    {"xcrypt", "XCRYPT", 1, 109, {0, 0}, 421},
    {"xor", "XOR", 1, 62, {0, 0}, 63},
    {"year", "YEAR", 1, 40, {0, 0}, 424},
    {"zc", "ZC", 2, 91, {0, 0}, 419},
    {"zoncou", "ZONCOU", 2, 63, {0, 0}, 419},
    {"zonsor", "ZONSOR", 2, 67, {0, 0}, 419},
    {"zonsui", "ZONSUI", 2, 65, {0, 0}, 419},
    {nullptr, nullptr, 0, 0, {0, 0}, 0},
}};

constexpr bool defs_sorted()
{
    for (int i = 1; i < KW_COUNT; ++i)
        if (bytecmp(kw_defs[i - 1].upname, kw_defs[i].upname) >= 0) return false;
    return true;
}
static_assert(defs_sorted(), "keywords are kept in upper-name order");

constexpr int kind_count(int kind)
{
    int n = 0;
    for (int i = 0; i < KW_COUNT; ++i) n += kw_defs[i].kind == kind;
    return n;
}
static_assert(kind_count(KW_FUNC) == KW_NFUNC && kind_count(KW_SYSV) == KW_NSYSV
              && kind_count(KW_INSTR) == KW_NINSTR, "keyword totals");

// Highest number of each kind (kinds 4 and 5 have none).
constexpr int kw_high[6] = {0, 146, 123, 214, 0, 0};

const char **kw_names[6];       // name arrays of kinds 1 to 3
pool_hdl kw_pool;
int kw_last = KW_COUNT - 1;     // index of the last record
char kw_codebuf[3];

// The binary search over the sorted table: the first and the last record
// are tested first, then the middle of the remaining range.
int kwsearch(const char *up)
{
    int c = bytecmp(up, kw_tab[0].upname);
    if (c <= 0) return c == 0 ? 0 : -1;
    c = bytecmp(up, kw_tab[kw_last].upname);
    if (c >= 0) return c == 0 ? kw_last : -1;
    int lo = 0, hi = kw_last;
    while (lo < hi - 1) {
        int mid = (lo + hi) / 2;
        c = bytecmp(up, kw_tab[mid].upname);
        if (c == 0) return mid;
        if (c < 0) hi = mid;
        else lo = mid;
    }
    return -1;
}

} // namespace

// Starts as a constant copy of the definitions (already in search order).
std::array<kw_rec, KW_COUNT + 1> kw_tab = kw_defs;

int kwtabini()
{
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (pool == 0) return -errlast();
    const char **arr[4] = {};
    for (int k = 1; k <= 3; ++k) {
        arr[k] = static_cast<const char **>(kvg_malloc(pool, sizeof(char *) * (kw_high[k] + 1)));
        if (!arr[k]) {
            int e = errlast();
            kvg_free(pool);
            return -e;
        }
        for (int n = 0; n <= kw_high[k]; ++n) arr[k][n] = "";
    }
    // Later records win: instruction 176 displays as Stability.
    for (int i = 0; i < KW_COUNT; ++i) {
        const kw_rec &r = kw_defs[i];
        if (r.kind >= 1 && r.kind <= 3 && r.number <= kw_high[r.kind]) arr[r.kind][r.number] = r.name;
    }
    kw_tab = kw_defs;
    std::sort(kw_tab.begin(), kw_tab.begin() + KW_COUNT,
              [](const kw_rec &a, const kw_rec &b) { return bytecmp(a.upname, b.upname) < 0; });
    kw_last = KW_COUNT - 1;
    pool_hdl old = kw_pool;
    for (int k = 1; k <= 3; ++k) kw_names[k] = arr[k];
    kw_pool = pool;
    if (old) kvg_free(old);
    return static_cast<int>(pool);
}

int kwindex(const char *upname)
{
    return upname ? kwsearch(upname) : -1;
}

int kwfind(const char *upname, int *number, int *token)
{
    int i = kwindex(upname);
    if (i < 0) return 0;
    if (number) *number = kw_tab[i].number;
    if (token) *token = kw_tab[i].token;
    return 1;
}

const char *kwname(int kind, int number)
{
    if (kind < 1 || kind > 3 || number < 1 || number > kw_high[kind]) return "";
    if (kw_names[kind]) return kw_names[kind][number];
    // Before kwtabini: the same answer from the definitions.
    const char *found = "";
    for (int i = 0; i < KW_COUNT; ++i)
        if (kw_defs[i].kind == kind && kw_defs[i].number == number) found = kw_defs[i].name;
    return found;
}

const char *kwcode(int kind, int number)
{
    kw_codebuf[0] = static_cast<char>(kind);
    kw_codebuf[1] = static_cast<char>(number);
    kw_codebuf[2] = 0;
    return kw_codebuf;
}

char *kwexpand(char *dst, const char *src)
{
    char *d = dst;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
    while (*s) {
        if (*s >= 1 && *s <= 5 && s[1] != 0) {
            const char *name = kwname(s[0], s[1]);
            size_t n = std::strlen(name);
            std::memcpy(d, name, n);
            d += n;
            s += 2;
        } else {
            *d++ = static_cast<char>(*s++);
        }
    }
    *d = 0;
    return dst;
}

char *kwident(char *dst, const char *src)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
    int n = 0;
    while (isidch(*s)) {
        if (n < KW_IDLEN - 1) dst[n++] = static_cast<char>(upch(*s));
        ++s;
    }
    dst[n] = 0;
    return dst;
}

int iskeyword(const char *text)
{
    char id[KW_IDLEN];
    kwident(id, text);
    return kwsearch(id) >= 0 ? 1 : 0;
}

int kwkind(const char *text, int *kind)
{
    char id[KW_IDLEN];
    kwident(id, text);
    int i = kwsearch(id);
    if (i < 0) return 0;
    if (kind) *kind = kw_tab[i].kind;
    return 1;
}

int kwscan16(const char16_t *src, char16_t *dst, int kind)
{
    char id[KW_IDLEN];
    int len = 0;
    while (src[len] >= 1 && src[len] <= 128 && isidch(src[len])) {
        if (len < KW_IDLEN - 1) id[len] = static_cast<char>(upch(src[len]));
        ++len;
    }
    id[std::min(len, KW_IDLEN - 1)] = 0;
    int i = len < KW_IDLEN ? kwsearch(id) : -1;
    if (i >= 0 && (kind == 0 || kind == kw_tab[i].kind)) {
        dst[0] = kw_tab[i].kind;
        dst[1] = kw_tab[i].number;
        return len;
    }
    // Not a keyword of that kind: the identifier itself, upper-cased, whole.
    for (int k = 0; k < len; ++k) dst[k] = static_cast<char16_t>(upch(src[k]));
    dst[len] = 0;
    return -len;
}

char16_t *kwcanon16(char16_t *dst, const char16_t *src)
{
    char16_t *d = dst;
    const char16_t *s = src;
    while (*s) {
        char16_t c = *s;
        if (c >= 1 && c <= 5 && s[1] != 0) {
            for (const char *p = kwname(c, s[1]); *p; ++p) *d++ = static_cast<unsigned char>(*p);
            s += 2;
        } else if (c == '"' || c == '\'' || c == '#') {
            // A quoted literal up to its closing quote; "#" runs to the end.
            *d++ = *s++;
            while (*s) {
                char16_t x = *s++;
                *d++ = x;
                if (x == c && c != '#') break;
            }
        } else if (c < 128 && chr_is(c, CC_LETTER)) {
            int n = kwscan16(s, d, 0);
            if (n > 0) {
                int kind = d[0], number = d[1];
                for (const char *p = kwname(kind, number); *p; ++p) *d++ = static_cast<unsigned char>(*p);
                s += n;
            } else {
                d += -n;
                s += -n;
            }
        } else {
            *d++ = *s++;
        }
    }
    *d = 0;
    return dst;
}
