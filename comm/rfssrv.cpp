// Server side of the remote file service: the operations over the local file
// table and the archive container, with the mappings of results that the
// status byte cannot carry.
#include "comm/rfssrv.h"

#include <cstdint>

#include "comm/usr.h"
#include "runtime/err.h"
#include "runtime/lf.h"
#include "runtime/path.h"
#include "runtime/qtx.h"
#include "runtime/qtxtree.h"

namespace {

// The highest result a status byte carries; 0x80 and above are errors.
constexpr int STATUS_MAX = 0x7F;

} // namespace

int fsq_setdir(const char *folder) { return lf_setdir(folder); }
int fsq_fopen(const char *path, const char *mode) { return lf_fopen(path, mode); }
int fsq_open(const char *path, int32_t flags, int32_t perm) { return lf_open(path, flags, perm); }
int fsq_popen(const char *command, const char *mode) { return lf_popen(command, mode); }
int fsq_stat(int selector, const char *path, int32_t *out) { return lf_stat(selector, path, out); }
int fsq_resolve(const char *path, char *out) { return path_resolve(path, out); }
int fsq_access(int, const char *path) { return lf_access(path); }
int fsq_unlink(const char *path) { return lf_unlink(path); }

int fsq_kill(int32_t pid, int sig)
{
    // killpid refuses 0 and negative ids, which name whole process groups.
    return killpid(pid, sig);
}

int fsq_qtxini(const char *name, const char *dir)
{
    int slot = qtx_ini(nullptr, name, dir);
    if (slot > STATUS_MAX) {
        qtx_close(slot);
        return seterr(E_NOMEM, "qtx_ini");
    }
    return slot;
}

int fsq_close(int h) { return lf_close(h); }
int fsq_flush(int h) { return lf_flush(h); }
int fsq_eof(int h) { return lf_eof(h); }

int fsq_tell(int h, int32_t *pos)
{
    int64_t p = 0;
    int r = lf_tell(h, &p);
    if (r < 0)
        return r;
    if (p > int64_t(UINT32_MAX))
        return seterr(E_FBIG, "lf_tell");
    *pos = int32_t(uint32_t(p));
    return r;
}

int fsq_read(int h, int n, uint8_t *buf) { return lf_read(h, n, buf); }
int fsq_write(int h, const uint8_t *data, int n) { return lf_write(h, data, n); }
int fsq_seek(int h, int whence, int32_t offset) { return lf_seek(h, whence, offset); }

int fsq_lock(int h, int mode, int32_t offset, int32_t length)
{
    return lf_lock(h, mode, offset, length);
}

int fsq_qtxload(int h, const char *name, prg_obj *o)
{
    int r = qtx_load(h, name, o);
    return r < 0 ? r : com_objfits(o);
}

int fsq_qtxfind(int h, const char *name)
{
    // The header address does not fit the status byte: found or not.
    int64_t a = qtx_find(h, name);
    if (a < 0)
        return int(a);
    return a > 0 ? 1 : 0;
}

int fsq_qtxinfo(int h, const char *name, qtx_hdr *hdr) { return qtx_gethdr(h, name, hdr); }

int fsq_qtxname(int h, const char *name)
{
    // Not found is an answer, not an error.
    if (h < 1 || h >= QTX_SLOTS || qtx_tab[h].ind == 0)
        return seterr(E_BADARG, "ind_look");
    return ind_look(h, name) == 1 ? 1 : 0;
}

int fsq_qtxindex(int h) { return ind_tree(h); }
