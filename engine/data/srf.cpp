// Dictionary source files: field definitions, view texts, configuration.
#include "engine/data/srf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/pars.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/line.h"
#include "runtime/mes.h"
#include "runtime/obj.h"
#include "runtime/objfile.h"
#include "runtime/path.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// Buffers handed to getline hold LINEMAX + 1 bytes or more, leaving room for the closing zero.
// fil_rdcfg adds one byte in front, where it writes the mark that leads a statement.
constexpr int LINEMAX = 1024;

// One line of the open file (without its newline): 1, 0 at the end.
int getline(int h, char *buf, int *len)
{
    int total = 0;
    int r = line_read([h](unsigned char *c) { return kvf_getc(h, c); }, buf, LINEMAX, len, &total);
    if (r < 0)
        return r;
    // Only a 0 with nothing consumed is the end. A 0 with total above 0 still counts as a line, so
    // text before the end of the file is not dropped.
    if (r == 0 && total == 0)
        return 0;
    // Without this a line ending in CR LF would keep the CR in its last column, and number() would
    // refuse "3\r".
    if (*len > 0 && buf[*len - 1] == '\r')
        buf[--*len] = 0;
    return 1;
}

// The next tab-separated column of *p (advanced past the tab); *tab tells
// whether a tab ended it.
char *column(char **p, bool *tab = nullptr)
{
    // Cuts in place: the column returned points into the caller's line, which must outlive it.
    // After the last column *p rests on the closing zero, so further calls give empty columns
    // instead of running on.
    char *s = *p;
    char *t = std::strchr(s, '\t');
    if (tab)
        *tab = t != nullptr;
    if (t) {
        *t = 0;
        *p = t + 1;
    } else {
        *p = s + std::strlen(s);
    }
    return s;
}

// A whole decimal number 0..max, else -1.
long number(const char *s, long max)
{
    // strtol gives 0 for an empty text and leaves end at its closing zero, so the test below would
    // accept a missing column as 0.
    if (!*s)
        return -1;
    char *end;
    long v = std::strtol(s, &end, 10);
    if (*end || v < 0 || v > max)
        return -1;
    return v;
}

// Kind number of a field line to val_kind, 0 when unknown.
int kindof(long k)
{
    // The kind is the file's number plus 299: 1 gives 300, 9 gives 308, 82 gives 381. The -1 of a
    // bad number falls through to 0.
    if (k >= 1 && k <= 9)
        return int(k) + 299;
    if (k == 71 || k == 79 || k == 81 || k == 82)
        return int(k) + 299;
    return 0;
}

// Reads one field-definition file in a single forward pass. The fields must be complete before the
// indexes, since key() looks its names up in d->fld. The reader leaves h open on success and on
// error alike; fil_rdsrf closes it.
struct srf_reader {
    tab_desc *d;
    pool_hdl pool;
    int h = 0;
    char fname[256] = {};

    int bad() const { return seterr(E_FORMAT, fname); }

    // Turns the end of the file into a format error and the 1 of getline into 0, so callers need
    // only test for a negative result.
    int need(char *buf, int *len)
    {
        int r = getline(h, buf, len);
        return r < 0 ? r : r == 0 ? bad() : 0;
    }

    // Fills everything of f but its offset, which read() adds once the kind is final. The line is
    // cut up on the way.
    int field(char *line, fld_desc *f)
    {
        char *p = line;
        bool tab;
        const char *name = column(&p);
        const char *ks = column(&p);
        char *ls = column(&p);
        const char *ds = column(&p, &tab);
        // The tab after the dimension is required, so a line that stops at the dimension is
        // refused; what follows that tab is not looked at.
        if (!*name || std::strlen(name) > TAB_NAMEMAX || !tab)
            return bad();
        std::snprintf(f->name, sizeof f->name, "%s", name);
        int kind = kindof(number(ks, 99));
        long dim = number(ds, 0x7FFF);
        if (!kind || dim < 1)
            return bad();
        long I, D = 0;
        char *dot = std::strchr(ls, '.');
        if (dot) {
            *dot = 0;
            D = number(dot + 1, 99);
        }
        // An empty length is refused for every kind, even where the length is not used: a date
        // needs a number here though its elen is fixed at 3.
        I = number(ls, 255);
        if (I < 0 || D < 0)
            return bad();
        f->kind = int16_t(kind);
        f->dim = int16_t(dim);
        long el = 0;
        switch (kind) {
        case K_DEC:
            f->dec = int16_t(100 * I + D);
            el = ((D % 2) + I + D + 1) / 2 + 1;
            break;
        case K_BCD: el = 16 * ((I + D) / 2 + 1) + (D % 16); break;
        case K_STR8:
        case K_STR8Z:
        case K_WSTR:
        case K_BLOCK:
        case K_STR: el = I; break;
        case K_DATE: el = 3; break;
        default: el = 0;
        }
        // elen is a single byte, so the range is checked before the cast; K_BCD passes 255 once I
        // + D reaches 30.
        if (el > 255)
            return bad();
        f->elen = uint8_t(el);
        if (typsize(kind, f->elen) <= 0)
            return bad();
        return 0;
    }

    // The key definition of index x, parsed by the run-time parser.
    int key(tab_idx *x, const char *def)
    {
        // The parser needs an object of its own to build nodes in. Past this point errors leave
        // the loop by break, not by return, so that prg_free below still runs.
        prg_obj o{};
        int r = cobjinit(&o, 0);
        if (r < 0)
            return r;
        char text[LINEMAX + 2];
        std::snprintf(text, sizeof text, "<%s", def);
        // The '<' in front leads a key definition, as '>' leads a configuration statement in
        // fil_rdcfg. The result is the first part's node, and word 5 of each node leads to the
        // next part.
        int n = pars_string(&o, text);
        // Key length so far: 1 to begin with, then each part's size plus 2. Parts of 8 and 3 bytes
        // make 1 + 10 + 5 = 16, which must not exceed TAB_KEYMAX.
        int total = 1;
        for (int node = n; r >= 0 && node > 0; node = prg_exp(&o, node)->w[5]) {
            const prg_node *k = prg_exp(&o, node);
            if (x->nparts >= TAB_NPART) {
                r = bad();
                break;
            }
            const char *fn = prg_ide(&o, k->w[0]);
            // Field numbers start at 1, so 0 means no such name. The search does not stop at a
            // match: of two fields with the same name the last one is taken.
            int fi = 0;
            for (int i = 0; i < d->nfld; i++)
                if (std::strcmp(d->fld[i].name, fn ? fn : "") == 0)
                    fi = i + 1;
            if (!fi) {
                r = seterr(E_NOVAR, fn ? fn : "");
                break;
            }
            const fld_desc &f = d->fld[fi - 1];
            // Words 2 to 4 are optional, and an absent one counts as 0. Elements count from 0, so
            // a field of dimension 3 accepts 0 to 2.
            int32_t elem = k->w[2] ? prg_int(&o, k->w[2]) : 0;
            int32_t start = k->w[3] ? prg_int(&o, k->w[3]) : 0;
            int32_t end = k->w[4] ? prg_int(&o, k->w[4]) : 0;
            if (elem < 0 || elem >= f.dim) {
                r = seterr(E_INDEX, f.name);
                break;
            }
            bool str = f.kind == K_STR8 || f.kind == K_STR8Z || f.kind == K_WSTR;
            // A start alone runs to the end of the field: start 3 in a field of 10 gives 3 to 10,
            // length 8. An end alone takes that many leading characters. Neither means the whole
            // field.
            if (start && !end)
                end = f.elen;
            // A substring is allowed for the three string kinds only. Checking against elen here
            // also keeps both bounds within the one-byte members they are stored in.
            if ((start || end) && (!str || start < 0 || end < start || end > f.elen)) {
                r = seterr(E_INDEX, f.name);
                break;
            }
            tab_part &p = x->part[x->nparts++];
            p.field = uint16_t(fi);
            p.elem = uint16_t(elem);
            p.start = uint8_t(start);
            p.end = uint8_t(end);
            p.desc = k->w[1] == '-';
            // A K_STR8Z field is recorded in the key as K_STR8, while its offset and size are
            // still worked out with the field's own kind.
            p.kind = uint16_t(f.kind == K_STR8Z ? int(K_STR8) : int(f.kind));
            p.off = uint16_t(tab_partoff(&f, elem, start));
            p.len = uint16_t(start ? end - start + 1 : end ? end : f.elen);
            int size = str ? typsize(f.kind, p.len) : typsize(f.kind, f.elen);
            total += size + 2;
            if (total > TAB_KEYMAX) {
                r = seterr(E_NDIM, f.name);
                break;
            }
        }
        // A parser error skipped the loop above and is taken over here; an empty definition gives
        // no parts and becomes a format error.
        if (n < 0 && r >= 0)
            r = n;
        if (r >= 0 && x->nparts == 0)
            r = bad();
        prg_free(&o);
        return r < 0 ? r : 0;
    }

    int read(const char *name)
    {
        // Starting from zero matters on failure too: nfld and nidx grow one by one, so they count
        // only entries that were read completely.
        std::memset(static_cast<void *>(d), 0, sizeof *d);
        d->pool = pool;
        path_desc pd;
        int r = path_make(&pd, "FIL", name, "srf", folder_tab[0].name, nullptr, nullptr);
        if (r < 0)
            return r;
        // Set before the file is opened, because bad() names the file by it in every later format
        // error.
        path_noext(&pd, fname, sizeof fname);
        h = kvf_open(pool, &pd, "r");
        if (h < 0)
            return h;
        obj_hdr hdr;
        if ((r = rd_fheader(h, &hdr)) < 0)
            return r;
        if (hdr.kind != 'F')
            return bad();
        std::snprintf(d->title, sizeof d->title, "%s", hdr.text);
        std::snprintf(d->path, sizeof d->path, "%s", fname);
        char line[LINEMAX + 1];
        int len;
        // Abbreviation.
        if ((r = need(line, &len)) < 0)
            return r;
        if (len > 4)
            return bad();
        std::memcpy(d->abbr, line, size_t(len) + 1);
        // Location.
        if ((r = need(line, &len)) < 0)
            return r;
        if (len > 255)
            return bad();
        const char *loc = line;
        // A line holding a single quote character is too short for a pair and is kept as it
        // stands.
        if (len >= 2 && (line[0] == '"' || line[0] == '\'')) {
            line[len - 1] = 0;
            loc = line + 1;
            if (loc[0] == '#' && loc[1] == 'V') {
                d->flags |= TD_VIEW;
                loc += 2;
            }
        }
        std::snprintf(d->loc, sizeof d->loc, "%.255s", loc);
        // Driver.
        if ((r = need(line, &len)) < 0)
            return r;
        char *p = line;
        // column() moves p past the tab, so afterwards p is the creation text, or empty without a
        // tab. The driver is stored less one: 2 in the file gives kind 1.
        long drv = number(column(&p), 7);
        if (drv < 1 || drv == 4)
            return bad();
        d->kind = uint8_t(drv - 1);
        if (std::strlen(p) > 254)
            return bad();
        std::memcpy(d->links, p, std::strlen(p) + 1);
        bool wide = d->kind == DK_ORA || d->kind == DK_SQS || d->kind == DK_DB2;
        // Fields.
        if ((r = need(line, &len)) < 0)
            return r;
        long nf = number(line, 0x7FFF);
        if (nf < 1)
            return bad();
        auto *fld = static_cast<fld_desc *>(kvg_malloc(pool, size_t(nf + 1) * sizeof(fld_desc)));
        if (!fld) {
            h = 0; // the pool went with its file
            return -errlast();
        }
        d->fld = fld;
        std::memset(d->fld, 0, size_t(nf + 1) * sizeof(fld_desc));
        int64_t off = 0;
        for (long i = 0; i < nf; i++) {
            fld_desc &f = d->fld[i];
            if ((r = need(line, &len)) < 0 || (r = field(line, &f)) < 0)
                return r;
            // This must come before the offset is summed and before key() runs, since both take
            // sizes from the kind.
            if (wide && f.kind == K_STR8)
                f.kind = K_STR8Z;
            f.offset = int32_t(off);
            off += int64_t(f.dim) * typsize(f.kind, f.elen);
            // The sum is kept in 64 bits and checked after each field, so the next offset always
            // fits its 32 bits. One field of 8 bytes followed by two elements of 3 gives offsets 0
            // and 8 and a record of 14.
            if (off > 0x7FFFFFFF)
                return bad();
            d->nfld = uint16_t(i + 1);
        }
        d->reclen = int32_t(off);
        // Indexes.
        if ((r = need(line, &len)) < 0)
            return r;
        long ni = number(line, 0x7FFF);
        if (ni < 0 || ni > TAB_NINDEX)
            return bad();
        // One entry more than counted, so a file without indexes still asks for a block of more
        // than zero bytes.
        auto *idx = static_cast<tab_idx *>(kvg_malloc(pool, size_t(ni + 1) * sizeof(tab_idx)));
        if (!idx) {
            h = 0;
            return -errlast();
        }
        d->idx = idx;
        for (long i = 0; i < ni; i++) {
            tab_idx &x = d->idx[i];
            // The block is not cleared as a whole; each entry is reset here because key() counts
            // nparts up from 0.
            x = tab_idx{};
            if ((r = need(line, &len)) < 0)
                return r;
            p = line;
            const char *iname = column(&p);
            long flag = number(column(&p), 0x7FFF);
            if (!*iname || std::strlen(iname) > TAB_NAMEMAX || flag < 0)
                return bad();
            std::snprintf(x.name, sizeof x.name, "%s", iname);
            x.flags = flag == 2;
            x.number = uint16_t(i + 1);
            // After the name and flag columns p is the rest of the line, the key definition.
            if ((r = key(&x, p)) < 0)
                return r;
            d->nidx = uint16_t(i + 1);
        }
        return 0;
    }
};

// Chapter 17 message 8 with a line and a column, as error 5.
int cfg_error(int line, int col)
{
    const char *fmt = getmes(0, 17, 8);
    char text[256];
    if (fmt && std::strstr(fmt, "%d"))
        std::snprintf(text, sizeof text, fmt, line, col);
    else
        std::snprintf(text, sizeof text, "%d, %d", line, col);
    return seterr(E_SYNTAX, text);
}

} // namespace

int fil_rdsrf(tab_desc *d, const char *name, pool_hdl pool)
{
    srf_reader rd{d, pool};
    int r = rd.read(name);
    // h is 0 when nothing was opened or the pool took the file with it, and negative when the open
    // failed. A close error is reported only if the reading went well.
    if (rd.h > 0) {
        int c = kvf_close(rd.h);
        if (r >= 0 && c < 0)
            r = c;
    }
    return r;
}

int fil_rdviw(const char *name, pool_hdl pool, wvar_str *text)
{
    path_desc pd;
    int r = path_make(&pd, "FIL", name, "viw", folder_tab[0].name, nullptr, nullptr);
    if (r < 0)
        return r;
    int h = kvf_open(pool, &pd, "r");
    if (h < 0)
        return h;
    char block[256];
    char16_t wide[256];
    for (;;) {
        // A block shorter than 255 bytes is the last: 600 bytes are read as 255, 255 and 90, and
        // 90 is returned. A length that is a multiple of 255 ends with a read of 0.
        r = kvf_fread(h, block, 255);
        if (r < 0)
            break;
        block[r] = 0;
        // Bytes one by one: a zero byte inside the text stays a character.
        for (int i = 0; i < r; i++)
            wide[i] = char16_t(uint8_t(block[i]));
        wide[r] = 0;
        int a = 0;
        for (int i = 0; i < r && a >= 0; i++)
            a = wvarstr_catc(text, wide[i]);
        if (a < 0) {
            // A failed append empties text, including what it held before the call; a failed read
            // leaves the part already appended.
            wvarstr_clear(text);
            r = a;
            break;
        }
        if (r < 255)
            break;
    }
    int c = kvf_close(h);
    return r < 0 ? r : c < 0 ? c : r;
}

int fil_rdcfg(const char *name, const char *dir, pool_hdl pool, prg_obj *obj, int *root)
{
    *root = 0;
    path_desc pd;
    int r = path_make(&pd, dir, name, "cfg", folder_tab[0].name, nullptr, nullptr);
    if (r < 0)
        return r;
    int h = kvf_open(pool, &pd, "r");
    if (h < 0)
        return h;
    cobjreset(obj);
    obj_hdr hdr;
    r = rd_fheader(h, &hdr);
    // A header moves the count on by its r lines, so that errors name the line as an editor shows
    // it.
    int lineno = r > 0 ? 1 + r : 1;
    int prev = 0, prevkind = 0, lastline = lineno;
    char line[LINEMAX + 2];
    int len;
    // Reading from line + 1 keeps a spare byte in front, so a statement in the first column also
    // has room for its '>'. It also makes b the column counted from 1: after two blanks b is 3.
    while (r >= 0 && (r = getline(h, line + 1, &len)) > 0) {
        lastline = lineno;
        int lno = lineno++;
        int b = 1;
        while (line[b] == ' ' || line[b] == '\t')
            b++;
        if (!line[b] || line[b] == '#')
            continue;
        line[b - 1] = '>';
        int n = pars_string(obj, line + b - 1);
        if (n <= 0) {
            r = n < 0 ? n : cfg_error(lno, b);
            break;
        }
        int kind = prg_exp(obj, n)->w[0];
        // A block may begin only at the start or after an end; items and ends need an open block.
        // An end straight after the beginning is accepted, giving an empty block.
        bool ok = kind == N_CFGBLOCK ? (prevkind == 0 || prevkind == N_CFGEND)
                                     : (prevkind == N_CFGBLOCK || prevkind == N_CFGITEM);
        if (!ok) {
            r = cfg_error(lno, b);
            break;
        }
        prg_exp(obj, n)->w[5] = uint16_t(prev);
        prev = n;
        prevkind = kind;
    }
    // The file ended inside a block. The error points at the last line read, even if that was
    // blank or a comment.
    if (r >= 0 && prevkind != 0 && prevkind != N_CFGEND)
        r = cfg_error(lastline, 1);
    int c = kvf_close(h);
    if (r < 0)
        return r;
    if (c < 0)
        return c;
    *root = prev;
    return 0;
}

int cfgnod(const char *name, int kind, prg_obj *obj, int root)
{
    const char *prefix;
    switch (kind) {
    case 0: prefix = ""; break;
    case DK_ORA: prefix = "ORACLE_"; break;
    case DK_SQS: prefix = "MSSQL_"; break;
    case DK_DB2: prefix = "DB2_"; break;
    default: return 0;
    }
    const char *slash = std::strchr(name, '/');
    if (slash)
        name = slash + 1;
    char key[300];
    std::snprintf(key, sizeof key, "%s%s", std::strcmp(name, "SECURITY") ? prefix : "", name);
    int cand = 0;
    int guard = 0;
    // Walks from the last statement to the first, so of two blocks with the same name the later
    // one is used.
    for (int n = root; n > 0; n = prg_exp(obj, n)->w[5]) {
        prg_node *e = prg_exp(obj, n);
        // Links are 16-bit node numbers, so a walk of more than 0xFFFF steps must be going round
        // in a loop.
        if (!e || ++guard > 0xFFFF)
            return seterr(E_BADARG, "cfgnod");
        if (e->w[0] == N_CFGEND) {
            // The statement before the end is the block's last item, or the beginning itself if
            // the block is empty; the cand == n test below turns that case into 0.
            cand = e->w[5];
        } else if (e->w[0] == N_CFGBLOCK) {
            const char *bn = prg_ide(obj, e->w[2]);
            if (!bn || !*bn)
                return seterr(E_BADARG, "cfgnod");
            if (std::strcmp(bn, key) == 0)
                return cand == n ? 0 : cand;
            cand = 0;
        }
    }
    return 0;
}

int cfg_items(prg_obj *obj, int item, prg_obj *req)
{
    // Items from the last back to the block's beginning, then emitted first
    // to last.
    int items[1024];
    int n = 0;
    for (int i = item; i > 0 && n < 1024; i = prg_exp(obj, i)->w[5]) {
        if (prg_exp(obj, i)->w[0] != N_CFGITEM)
            break;
        items[n++] = i;
    }
    int head = 0;
    for (int k = n - 1; k >= 0; k--) {
        // A string position is valid only within its own object, so the text is fetched from obj
        // and stored again in req. A missing text becomes an empty item.
        const char16_t *t = prg_stu(obj, prg_exp(obj, items[k])->w[2]);
        int s = stfstu(req, t ? t : u"");
        if (s < 0)
            return s;
        int node = addexp(req, N_CFGITEM, s, 0, 0, 0, 0);
        if (node < 0)
            return node;
        if (!head)
            head = node;
        else if ((s = upepnx(req, head, node)) < 0)
            return s;
    }
    return head;
}
