// Message files.
//
// A message file is plain 8-bit text: lines end with "\n", a line holding
// exactly one form feed separates chapters, and message n of a chapter is
// the chapter's line n.  Opening a file records where each chapter starts,
// so a fetch is one seek and a few short reads.
#include "runtime/mes.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/line.h"
#include "runtime/path.h"

namespace {

constexpr int MES_FILES = 2;
constexpr int MES_GROW = 64;  // chapter offsets are added 64 at a time
constexpr int MES_TEXT = 255; // longest text kept from a line

struct mes_file {
    int file;       // kvf handle; 0 = none
    pool_hdl pool;  // pool holding the file and its offsets
    int32_t *offs;  // start of each chapter
    uint16_t count; // chapters found
    int cap;        // room in offs
};

mes_file mes_tab[MES_FILES];
pool_hdl mes_pool;
char mes_lang[256];
char mes_buf[256];

bool pool_alive(pool_hdl p) { return p != 0 && kvg_index(p) > 0; }

void forget(mes_file &m) { m = mes_file{}; }

// Reads one line of a buffered file.  Keeps the first 255 bytes in out
// (zero-terminated) and drops the rest of an over-long line, so that one
// long line never shifts the lines after it.  Sets *ff when the line is a
// chapter separator.  *used (may be null) gets the bytes the line took in
// the file, newline included, so callers keep positions without asking the
// file.  Returns 1 for a line, 0 at the end of the file, or minus an error.
int read_line(int h, char *out, int *len, bool *ff, int64_t *used = nullptr)
{
    int total = 0;
    int r = line_read([h](unsigned char *c) { return kvf_getc(h, c); }, out, MES_TEXT, len, &total);
    if (r < 0)
        return r;
    *ff = (total == 1 && out[0] == '\f');
    if (used)
        *used = total + (r == 1 ? 1 : 0);
    return r == 0 && total == 0 ? 0 : 1;
}

// The same over a stdio stream, for errmes_lan (no message layer).
int read_line_std(FILE *f, char *out, int *len, bool *ff, bool *nl)
{
    int total = 0;
    auto get = [f](unsigned char *c) {
        int x = getc(f);
        if (x == EOF)
            return 0;
        *c = static_cast<unsigned char>(x);
        return 1;
    };
    int r = line_read(get, out, MES_TEXT, len, &total);
    *nl = r == 1;
    *ff = (total == 1 && out[0] == '\f');
    return r == 0 && total == 0 ? 0 : 1;
}

// Copies a message line into dst (256 bytes), handling its length prefix:
// digits then a tab give the longest text (0 or less: 255); a leading tab
// alone is dropped.
void copy_text(char *dst, const char *line)
{
    const char *p = line;
    long max = MES_TEXT;
    if (*p == '\t') {
        p++;
    } else if (*p >= '0' && *p <= '9') {
        const char *q = p;
        long v = 0;
        while (*q >= '0' && *q <= '9') {
            if (v < 100000)
                v = v * 10 + (*q - '0');
            q++;
        }
        if (*q == '\t') {
            p = q + 1;
            max = (v <= 0 || v > MES_TEXT) ? MES_TEXT : v;
        }
    }
    size_t n = strnlen(p, static_cast<size_t>(max));
    memcpy(dst, p, n);
    dst[n] = 0;
}

} // namespace

int ini_mess(const char *language)
{
    if (mes_pool != 0 && pool_alive(mes_pool)) {
        int r = kvg_free(mes_pool);
        if (r < 0)
            return r;
    }
    mes_pool = 0;
    for (auto &m : mes_tab)
        forget(m);

    const char *lang = (language && language[0]) ? language : "FRA";
    snprintf(mes_lang, sizeof mes_lang, "%s", lang);

    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (pool == 0)
        return -errlast();
    mes_pool = pool;

    path_desc pd;
    path_make(&pd, "!lan", mes_lang, "", "", "", "");
    return open_mess(pool, 0, pd.text);
}

const char *mes_language() { return mes_lang; }

int open_mess(pool_hdl pool, int file, const char *path)
{
    if (file < 0 || file >= MES_FILES || !pool_alive(pool))
        return seterr(E_BADARG, "open_mess");

    mes_file &m = mes_tab[file];
    if (m.file != 0 && kvf_pool(m.file) == m.pool)
        kvf_close(m.file);
    forget(m);

    path_desc pd;
    path_parse(&pd, path);
    int h = kvf_open(pool, &pd, "r");
    if (h < 0)
        return h;

    auto *offs = static_cast<int32_t *>(kvg_malloc(pool, MES_GROW * sizeof(int32_t)));
    if (!offs) {
        kvf_close(h);
        return -errlast();
    }
    int cap = MES_GROW;
    int count = 0;
    int64_t pos = 0;   // bytes read so far
    bool start = true; // the next line starts a chapter

    char line[MES_TEXT + 1];
    for (;;) {
        if (start) {
            if (count == cap) {
                auto *n = static_cast<int32_t *>(kvg_realloc(pool, offs, (cap + MES_GROW) * sizeof(int32_t)));
                if (!n) {
                    kvg_memfree(pool, offs);
                    kvf_close(h);
                    return -errlast();
                }
                offs = n;
                cap += MES_GROW;
            }
            offs[count++] = static_cast<int32_t>(pos);
            start = false;
        }
        int len;
        bool ff;
        int64_t used = 0;
        int r = read_line(h, line, &len, &ff, &used);
        if (r < 0) {
            int e = seterr(E_MESSFILE, kvf_path(h));
            kvg_memfree(pool, offs);
            kvf_close(h);
            return e;
        }
        if (r == 0)
            break;
        pos += used;
        if (pos > INT32_MAX) {
            int e = seterr(E_MESSFILE, kvf_path(h));
            kvg_memfree(pool, offs);
            kvf_close(h);
            return e;
        }
        if (ff)
            start = true;
    }

    m.file = h;
    m.pool = pool;
    m.offs = offs;
    m.count = static_cast<uint16_t>(count);
    m.cap = cap;
    return 0;
}

int mes_chapters(int file)
{
    if (file < 0 || file >= MES_FILES)
        return 0;
    const mes_file &m = mes_tab[file];
    if (m.file == 0 || kvf_pool(m.file) != m.pool || !pool_alive(m.pool))
        return 0;
    return m.count;
}

char *getmes_buf(int file, int chapter, int number)
{
    mes_buf[0] = 0;
    if (file < 0 || file >= MES_FILES || number < 0)
        return mes_buf;
    mes_file &m = mes_tab[file];
    if (m.file == 0 || kvf_pool(m.file) != m.pool || !pool_alive(m.pool))
        return mes_buf;
    if (chapter < 0 || chapter >= m.count) {
        kvf_fseek(m.file, 0, SEEK_END);
        return mes_buf;
    }
    if (kvf_fseek(m.file, m.offs[chapter], SEEK_SET) < 0)
        return mes_buf;

    char line[MES_TEXT + 1];
    int64_t before = m.offs[chapter];
    for (int i = 0; i <= number; i++) {
        int len;
        bool ff;
        int64_t used = 0;
        int r = read_line(m.file, line, &len, &ff, &used);
        if (r <= 0 || ff) {
            // Not in this chapter: leave the file at the line that ended it.
            kvf_fseek(m.file, before, SEEK_SET);
            return mes_buf;
        }
        before += used;
    }
    copy_text(mes_buf, line);
    return mes_buf;
}

char *getmes(int file, int chapter, int number) { return getmes_buf(file, chapter, number); }

char *getmes_next(int file)
{
    mes_buf[0] = 0;
    if (file < 0 || file >= MES_FILES)
        return nullptr;
    mes_file &m = mes_tab[file];
    if (m.file == 0 || kvf_pool(m.file) != m.pool || !pool_alive(m.pool))
        return nullptr;
    int len;
    bool ff;
    int r = read_line(m.file, mes_buf, &len, &ff);
    if (r <= 0) {
        mes_buf[0] = 0;
        return nullptr;
    }
    return mes_buf;
}

char *errmes_lan(char *buf, int number, const char *language, const char *root)
{
    const char *lang = (language && language[0]) ? language : "FRA";
    char path[512];
    snprintf(path, sizeof path, "%s/lan/%s", root ? root : "", lang);

    int chapter = number >= 0 ? 13 : 14;
    long msg = number >= 0 ? number : -static_cast<long>(number);

    FILE *f = fopen(path, "re");
    if (f) {
        char line[MES_TEXT + 1];
        int len;
        bool ff, nl;
        int ch = 0;
        // Walk to the chapter.
        while (ch < chapter && read_line_std(f, line, &len, &ff, &nl) > 0)
            if (ff)
                ch++;
        if (ch == chapter) {
            for (long i = 0; i <= msg; i++) {
                if (read_line_std(f, line, &len, &ff, &nl) <= 0 || ff)
                    break;
                if (i == msg) {
                    fclose(f);
                    if (msg == 0 || !nl) {
                        memcpy(buf, line, len + 1);
                    } else {
                        // The end of line becomes "!" (room kept for it).
                        if (len > MES_TEXT - 1)
                            len = MES_TEXT - 1;
                        memcpy(buf, line, len);
                        buf[len] = '!';
                        buf[len + 1] = 0;
                    }
                    return buf;
                }
            }
        }
        fclose(f);
    }
    snprintf(buf, 256, "Err. No %d", number);
    return buf;
}
