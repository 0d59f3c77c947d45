// Database server channels and the in-process drivers.
#include "engine/data/dbsrv.h"
#include "engine/data/vtb.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/wait.h>

#include "comm/cbuf.h"
#include "comm/chan.h"
#include "comm/drv.h"
#include "comm/rq.h"
#include "engine/data/cmdtab.h"
#include "engine/data/dbproto.h"
#include "engine/data/dbsvc.h"
#include "engine/data/otab.h"
#include "engine/data/txtab.h"
#include "lang/cst.h"
#include "lang/fsr.h"
#include "lang/fsrrun.h"
#include "lang/kvldefs.h"
#include "lang/objchk.h"
#include "lang/sysv.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/path.h"
#include "runtime/val.h"

namespace {

constexpr int8_t PROGKIND[DRV_NKIND] = {0, 2, 3, 4, 8, 10, 12};
constexpr int FRAME_MAX = 1528;

struct dbs_state {
    int pid[DBS_NCHAN + 1];  // server process of each channel, 0 none
    int inproc = 0;          // the channel the in-process step reads
    bool registered = false; // dbv_init ran
    int32_t qsvmem = 0;
    int32_t lockwait = 0;
    char hsd[256] = {}; // KVLHSD, empty when unset
    bool hsdset = false;
    char apphost[256] = {};
    char service[64] = {};
    // The in-process drivers' own error state, as the last step left it:
    // the first error number (0 none) and its name.
    int16_t srvfirst = 0;
    char srvname[256] = {};
};

dbs_state ds;

// Whether the engine has no error pending: then clrerr and its last number
// give its state back, without saving the whole state.
bool err_clean()
{
    const err_state &e = err_get();
    return e.first == 0 && !e.detail && e.name[0] == 0 && e.wname[0] == 0;
}

// Runs serve as the engine's own drivers.  They run in the engine's
// process but keep an error state of their own, as a server does in its
// process: their state is put in place (an error's text is fetched by a
// later frame) and the engine gets its own back, so that a request the
// engine sends after a failed one (dropping a filter, say) cannot clear the
// name of the failure it is reporting.
template <class Serve> int as_server(Serve serve)
{
    std::optional<err_scope> engine;
    int16_t last = *err_lastcell();
    if (!err_clean())
        engine.emplace();
    clrerr();
    if (ds.srvfirst)
        seterr(ds.srvfirst, ds.srvname);
    int r = serve();
    ds.srvfirst = int16_t(errfirst());
    if (ds.srvfirst)
        std::snprintf(ds.srvname, sizeof ds.srvname, "%s", err_get().name);
    if (engine) {
        engine->forget();
    } else {
        clrerr();
        *err_lastcell() = last;
    }
    return r;
}

// The in-process server step: one frame from the in-process channel,
// served by the engine's own drivers.
int inproc_step()
{
    uint8_t buf[FRAME_MAX];
    int handle = 0, len = 0;
    int ch = ds.inproc;
    int r = com_rcvmsg(ch, &handle, &len, buf, sizeof buf);
    if (r < 0)
        return r;
    // An end value is not ours to act on.
    as_server([&] { return drv_dispatch(ch, handle, buf, len); });
    return 0;
}

// The evaluation area of a table of one of the engine's own drivers.
fsr_area *inproc_area(int handle)
{
    fsr_area *a = txt_area(handle);
    return a ? a : cmd_area(handle);
}

// kvllog: 1 while a database transaction is open; read-only.
int io_kvllog(var_desc *d, const int16_t *, int, val_rec *v, val_rec *set)
{
    if (!v || set)
        return seterr(E_READONLY, d->name);
    cst_setint(v, db_intrans());
    return 0;
}

bool is_inproc(int channel)
{
    chan_desc *d = com_desc(channel);
    return d && d->xport == XP_CBUF;
}

// The direct read served as the in-process step serves a read frame
// (drv_dispatch starts a read with a clear error state): the slot, then
// either the answer handed over or the reply written to the channel.
int serve_read(rq_slot slot, rq_call *c, drv_rdreq *q, int want, const tab_state **img)
{
    clrerr();
    int r = slot(c);
    if (r >= 0 && r < 0x80) {
        if (r > RS_NOTEQ || (q->mode & RD_STATUS))
            return r; // the status alone
        const tab_state *t = q->nres == 1 ? tab_get(q->res[0]) : nullptr;
        if (t && t->reclen == want && !drv_second(t, q->mode, q->link)) {
            *img = t;
            return r;
        }
    }
    // Any other answer (an error, links, a second image, a record of
    // another length) goes back as the reply of a frame would.
    drv_rdreply(c, r, *q, q->link);
    return SRV_REPLIED;
}

// The driver kind j (1..6) a channel serves, 0 when none.
int chan_kind(int channel)
{
    chan_desc *d = com_desc(channel);
    if (!d || d->key < 0)
        return 0;
    int pk = (d->key >> 24) & 0xFF;
    for (int j = 1; j < DRV_NKIND; j++)
        if (PROGKIND[j] == pk)
            return j;
    return 0;
}

} // namespace

int drv_progkind(int kind) { return kind >= 0 && kind < DRV_NKIND ? PROGKIND[kind] : -1; }

bool srv_direct(int channel) { return is_inproc(channel) && com_getbsz(channel) <= 0; }

int srv_directread(int kind, int handle, bool range, drv_rdreq *q, int want, const tab_state **img)
{
    *img = nullptr;
    const rq_slot *row = drv_row(kind);
    rq_slot slot = row ? row[range ? DRV_READKEY : DRV_READ] : nullptr;
    if (!slot) // a kind outside the registry, answered as a frame's is
        return as_server([] {
            clrerr();
            com_sndst(ds.inproc, seterr(E_BADARG, "drv_kind"));
            return SRV_REPLIED;
        });
    rq_call c{};
    c.handle = handle;
    c.code = range ? DT_READKEY : DT_READ;
    c.channel = ds.inproc;
    c.rec = q;
    // The handle is checked once, by the driver's read slot: each of the
    // in-process drivers answers a handle that is not one of its open
    // tables with error 20, as the frame's decoder answers one not open.
    return as_server([&] { return serve_read(slot, &c, q, want, img); });
}

void srv_setapp(const char *host, const char *service)
{
    std::snprintf(ds.apphost, sizeof ds.apphost, "%s", host ? host : "");
    std::snprintf(ds.service, sizeof ds.service, "%s", service ? service : "");
}

void srv_setpid(int channel, int pid)
{
    if (channel >= 1 && channel <= DBS_NCHAN)
        ds.pid[channel] = pid;
}

void db_connecttext(char *out, int size, const char *host)
{
    const char *folder = folder_tab[0].name;
    bool other = host && *host && std::strcmp(host, ds.apphost) != 0;
    if (other && ds.hsdset && std::strcmp(host, ds.hsd) == 0) {
        if (ds.service[0])
            std::snprintf(out, size_t(size), "%s:%s@%s", ds.apphost, ds.service, folder);
        else
            std::snprintf(out, size_t(size), "%s@%s", ds.apphost, folder);
    } else {
        std::snprintf(out, size_t(size), "%s", folder);
    }
}

int db_status(int channel, int kind) { return dbp_status(channel, kind); }

int db_connect(const char *text, int channel, int kind)
{
    if (!ds.registered)
        return seterr(E_NOVAR, "Qsvmem");
    dbp_req q;
    int len = dbp_connect(&q, kind, channel, ds.qsvmem, text);
    if (len < 0)
        return len;
    int r = com_send(channel, 0, q.data, len);
    return r < 0 ? r : dbp_status(channel, kind);
}

void srv_end(int channel, int kind)
{
    dbp_req q;
    int len = dbp_simple(&q, kind, DS_END);
    if (len >= 0)
        com_send(channel, 0, q.data, len);
    if (is_inproc(channel)) {
        // The status written after the end request is never read: it must
        // not stay in the shared reply buffer.
        chan_desc *d = com_desc(channel);
        if (cbuf *b = cbuf_at(int(d->ctx[CX_REPIN])))
            cbuf_clear(b);
    }
    if (channel >= 1 && channel <= DBS_NCHAN && ds.pid[channel] > 0) {
        int pid = ds.pid[channel];
        ds.pid[channel] = 0;
        int st;
        while (waitpid(pid, &st, WUNTRACED) < 0 && errno == EINTR) {
        }
    }
}

void srv_endall()
{
    for (int ch = 1; ch <= DBS_NCHAN; ch++) {
        int j = chan_kind(ch);
        if (j)
            srv_end(ch, j);
    }
}

int db_bcast(const uint8_t *req, int len)
{
    uint8_t buf[1501];
    if (len < 1 || len > int(sizeof buf))
        return seterr(E_BADARG, "db_bcast");
    std::memcpy(buf, req, size_t(len));
    for (int ch = 1; ch <= DBS_NCHAN; ch++) {
        int j = chan_kind(ch);
        if (!j)
            continue;
        buf[0] = uint8_t(j);
        int r = com_send(ch, 0, buf, len);
        if (r >= 0)
            r = db_status(ch, j);
        if (r < 0)
            return r;
    }
    return 0;
}

int srv_open(int kind, const char *host)
{
    if (kind < 0)
        return seterr(E_VALUE, host ? host : "");
    if (kind >= DRV_NKIND)
        return seterr(E_BADARG, "srv_open");
    int ch = 0;
    com_setlastpid(0);
    int r = com_open(host ? host : "", PROGKIND[kind], nullptr, &ch);
    if (r < 0)
        return r;
    if (r == 1)
        return ch;
    // Replies are read only through the channel: each comes in one read.
    com_readahead(ch, CX_REPIN);
    char text[256];
    db_connecttext(text, sizeof text, host);
    r = db_connect(text, ch, kind);
    ds.pid[ch] = com_lastpid();
    if (r < 0) {
        int err = r;
        srv_end(ch, kind);
        com_closefd(ch);
        com_free(ch);
        return err;
    }
    return ch;
}

int fsrint()
{
    int e0 = rq_init();
    if (e0 < 0)
        return e0;
    txt_register();
    cmd_register();
    fsr_settab(inproc_area);
    vtb_register();
    woptini();
    int e = fsr_srvsetup();
    if (e < 0 || (e = fsrrun_setup()) < 0)
        return e;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    int ix[2];
    int r = com_cbufs(pool, ix, 2);
    if (r < 0)
        return r;
    constexpr int order[4] = {DK_DAT, DK_CMD, DK_ARR, DK_DT2};
    for (int kind : order) {
        int32_t key = com_key(PROGKIND[kind], 1);
        int ch = 0;
        r = com_slot(PROGKIND[kind], 1, &ch);
        if (r < 0)
            return r;
        if (r == 1)
            return seterr(E_BADARG, "fsrint");
        ds.inproc = ch;
        r = com_new(ch, key, pool, XP_CBUF, ix[0], ix[0], ix[1], ix[1], 0, inproc_step);
        if (r < 0)
            return r;
        r = db_connect(folder_tab[0].name, ch, kind);
        if (r < 0)
            return r;
    }
    return 0;
}

int dbv_init()
{
    if (ds.registered)
        return 0;
    int r = sysvreg(SV_QSVMEM, &ds.qsvmem, K_INT, 0, 1, io_long);
    if (r >= 0)
        r = sysvreg(SV_LOCKWAIT, &ds.lockwait, K_INT, 0, 1, io_long);
    if (r >= 0)
        r = sysvreg(SV_KVLLOG, nullptr, K_INT, 0, 1, io_kvllog);
    if (r < 0)
        return r;
    if ((r = otab_init()) < 0)
        return r;
    ds.registered = true;
    const char *h = std::getenv("KVLHSD");
    ds.hsdset = h != nullptr;
    std::snprintf(ds.hsd, sizeof ds.hsd, "%s", h ? h : "");
    fil_sethost(h);
    return 0;
}
