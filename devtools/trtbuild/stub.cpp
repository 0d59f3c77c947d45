// Stand-in grammar run used until the process grammar is built: every
// non-blank line of the source becomes a label instruction named by its
// first word; a line "ERREUR" is a syntax error at its first column.
#include <cctype>
#include <cstring>

#include "devtools/common/kvltool.h"
#include "devtools/trtbuild/finish.h"
#include "devtools/trtbuild/trt.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/objfile.h"

int trt_grammar(prg_obj *p, const path_desc *path, int kind)
{
    int h = kvf_open(p->pool, path, "r");
    if (h < 0)
        return h;
    obj_hdr hdr;
    int lines = rd_fheader(h, &hdr);
    if (lines >= 0 && hdr.kind != kind && hdr.kind != '?')
        lines = seterr(E_FORMAT, path->text);
    int r = lines < 0 ? lines : 0;
    char buf[512];
    int line = lines > 0 ? lines : 0, prev = 0;
    while (r >= 0 && (r = kvf_fgets(h, buf, sizeof buf)) > 0) {
        line++;
        char word[256];
        int n = 0;
        const char *s = buf;
        while (*s == ' ')
            s++;
        while (n < 255 && (std::isalnum(static_cast<unsigned char>(*s)) || *s == '_'))
            word[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*s++)));
        word[n] = 0;
        if (n == 0)
            continue;
        if (std::strcmp(word, "ERREUR") == 0) {
            tool_setpos(line, 1);
            r = seterr(E_SYNTAX, nullptr);
            break;
        }
        int id = stfide(p, word);
        int in = id < 0 ? id : addins(p, I_LABEL, id, 0, 0, 0, 0);
        pos_ent pe{static_cast<uint16_t>(line), 1};
        if (in < 0 || (r = gc_add(&p->t_ist, &pe, 1)) < 0 || (r = addlab(p, id, in)) < 0) {
            r = in < 0 ? in : r;
            break;
        }
        if (prev)
            prg_ins(p, prev)->w[2] = static_cast<uint16_t>(in);
        else
            p->entry = static_cast<uint16_t>(in);
        prev = in;
    }
    int c = kvf_close(h);
    return r < 0 ? r : (c < 0 ? c : 0);
}
