// Parameter files and the folder search list variable.
#include "engine/core/aplini.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/core/pars.h"
#include "engine/core/parsdefs.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/path.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// One assignment line of a parsed file: 0 applied or skipped, or minus an
// error.
int apply_line(prg_obj *o, const prg_node &line, int sysvar)
{
    if (line.w[0] != N_ASSIGN)
        return seterr(E_FORMAT, "APL");
    int value = line.w[2], number = line.w[3], index = line.w[4];
    if (value == 0)
        return 0; // empty line
    int32_t i = 0;
    int r;
    if (index && (r = calcint(o, index, &i)) < 0)
        return r;
    if (value < 1 || value > o->t_exp.count)
        return seterr(E_FORMAT, "APL");
    prg_node *vn = prg_exp(o, value);
    val_rec v{};
    if (vn->w[0] == N_LDSTR)
        r = loadstu(&v, o, vn);
    else if (vn->w[0] == N_LDINT)
        r = loadint(&v, o, vn);
    else
        return seterr(E_FORMAT, "APL");
    if (r >= 0 && !(sysvar && sysvar != number))
        r = varputn(sysv_class(), kwcode(KW_SYSV, number), i, &v);
    cst_freetmp(&v);
    return r < 0 ? r : 0;
}

// Walks the chain of assignment lines from the entry node.
int apply(prg_obj *o, int sysvar)
{
    int count = o->t_exp.count;
    int steps = 0;
    for (int n = o->entry; n; n = prg_exp(o, n)->w[5]) {
        if (n < 1 || n > count || ++steps > count)
            return seterr(E_FORMAT, "APL");
        int r = apply_line(o, *prg_exp(o, n), sysvar);
        if (r < 0)
            return r;
    }
    return 0;
}

// Reads one file into o and applies it: 0 (also for a missing file) or
// minus an error.
int load_file(prg_obj *o, const char *dir, const char *file, int sysvar)
{
    path_desc pd;
    path_make(&pd, dir, file, "ini", folder_tab[0].name, nullptr, nullptr);
    char phys[256];
    if (kvf_resolve(&pd, phys) != 1)
        return 0;
    if (o->pool == 0) {
        // The previous file's failed parse freed the object.
        int r = cobjinit(o, 0);
        if (r < 0)
            return r;
    }
    // The file has a pool of its own: a failed parse frees the object's.
    pool_hdl fp = kvg_newpool(nullptr, nullptr);
    if (fp == 0)
        return -errlast();
    int r = pars_open(fp, &pd, 'T');
    if (r >= 0 && (r = cobjreset(o)) >= 0 && (r = pars_run(o)) >= 0)
        r = apply(o, sysvar);
    r = pars_close(r);
    kvg_free(fp);
    return r;
}

} // namespace

void aplini_load(const char *env, aplini_errfn err, int sysvar)
{
    const char *home = env ? getenv(env) : nullptr;
    bool has_home = home && home[0];
    struct step {
        const char *dir, *file;
        bool wanted;
    } steps[] = {
        {"!", "APL", true},
        {home, "APL", has_home},
        {"", "APL", true},
        {home, folder_tab[0].name, has_home && folder_tab[0].name[0]},
    };
    prg_obj o;
    int r = cobjinit(&o, 0);
    if (r < 0) {
        if (err)
            err(-r, -r);
        clrerr();
        return;
    }
    for (const step &s : steps) {
        if (!s.wanted)
            continue;
        if ((r = load_file(&o, s.dir, s.file, sysvar)) < 0) {
            if (err)
                err(-r, -r);
            clrerr();
        }
    }
    prg_free(&o);
}

// ---------------------------------------------------------------- kvlmother

namespace {

// A 16-bit text as 8-bit text of at most size - 1 characters; false when a
// character does not fit 8 bits or the text is too long.
bool narrow(const char16_t *w, char *out, size_t size)
{
    size_t i = 0;
    for (; w && w[i]; i++) {
        if (i + 1 >= size || w[i] > 0xFF)
            return false;
        out[i] = static_cast<char>(w[i]);
    }
    out[i] = 0;
    return true;
}

int set_entry(folder_ent &e, const char *text)
{
    if (!text[0]) {
        e.name[0] = e.host[0] = 0;
        return 0;
    }
    const char *at = std::strchr(text, '@');
    const char *folder = at ? at + 1 : text;
    size_t hostlen = at ? static_cast<size_t>(at - text) : 0;
    if (std::strlen(folder) > sizeof e.name - 1 || !folder[0] || hostlen > sizeof e.host - 1)
        return seterr(E_NOFOLDER, text);
    char host[256] = "";
    std::memcpy(host, text, hostlen);
    host[hostlen] = 0;
    path_desc pd;
    path_make(&pd, "", ".users", nullptr, folder, nullptr, hostlen ? host : nullptr);
    char phys[256];
    if (kvf_resolve(&pd, phys) != 1) {
        clrerr();
        return seterr(E_NOFOLDER, text);
    }
    std::strcpy(e.name, folder);
    std::strcpy(e.host, host);
    return 0;
}

} // namespace

int io_kvlmother(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (!v && n == 0) { // clear the whole variable
        for (int i = 1; i < FOLD_MAX; i++)
            folder_tab[i].name[0] = folder_tab[i].host[0] = 0;
        return 0;
    }
    if (n > 1 || (n == 1 && (idx[0] < 0 || idx[0] > FOLD_MAX - 2)))
        return seterr(E_INDEX, kwcode(KW_SYSV, SV_KVLMOTHER));
    folder_ent &e = folder_tab[(n == 1 ? idx[0] : 0) + 1];
    if (!v)
        return set_entry(e, "");
    if (!set)
        return cst_settext8(v, e.name);
    if (v->kind != K_STR)
        return seterr(E_KIND, kwcode(KW_SYSV, SV_KVLMOTHER));
    char text[270];
    if (!narrow(v->text ? wvarstr_text(v->text) : nullptr, text, sizeof text))
        return seterr(E_NOFOLDER, "kvlmother");
    return set_entry(e, text);
}

int kvlmother_reg() { return sysvreg(SV_KVLMOTHER, nullptr, K_STR8, 12, FOLD_MAX - 1, io_kvlmother); }
