// The client session: start, dialogs and end (see cli.h).
#include "engine/ui/cli.h"
#include "engine/ui/boxins.h"
#include "engine/ui/lbox.h"
#include "engine/ui/mskins.h"
#include "engine/ui/rmt.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comm/cbuf.h"
#include "comm/chan.h"
#include "comm/usr.h"
#include "comm/xport.h"
#include "engine/core/call.h"
#include "engine/core/ctl.h"
#include "engine/core/info.h"
#include "engine/core/instab.h"
#include "engine/core/runins.h"
#include "engine/core/sesins.h"
#include "engine/core/start.h"
#include "engine/ui/callws.h"
#include "engine/ui/coldisp.h"
#include "engine/ui/inp.h"
#include "engine/ui/msk.h"
#include "engine/ui/win.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/be.h"
#include "runtime/date.h"
#include "runtime/err.h"
#include "runtime/fdio.h"
#include "runtime/line.h"
#include "runtime/mes.h"
#include "runtime/obj.h"
#include "runtime/str.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

constexpr int NJOBS = 10;
constexpr int NORDER = 99;
constexpr int BLK_GROUPS = 187;
constexpr int BLK_VALUES = 748;
constexpr int BATCH_BUF = 256;

struct job {
    int value;
    void (*fn)(int);
};

struct cli_state {
    int ch;     // client channel, 0 none
    int level;  // protocol level
    int mode;   // session mode bits
    bool batch; // answered by the local responder
    bool open;  // the channel may carry requests
    int window; // current window
    uint8_t order[NORDER + 1];
    char locfshost[256];
    int32_t locfsqport;
    int32_t locfsqon;
    job jobs[NJOBS];
};
cli_state C;

// ---- start-up lines

int read_byte(unsigned char *c)
{
    for (;;) {
        ssize_t n = ::read(0, c, 1);
        if (n == 1)
            return 1;
        if (n == 0)
            return 0;
        if (errno != EINTR)
            return seterr_errno("cli_start");
    }
}

// An empty line leaves the setting; a setting given on the command line
// wins.
void fill(char *dst, int size, const char *line)
{
    if (line[0] && !dst[0])
        strncpyz(dst, line, size);
}

int set_date(const char *line)
{
    int n = static_cast<int>(std::strlen(line));
    if (n != 8 && n != 6)
        return 0;
    for (int i = 0; i < n; i++)
        if (line[i] < '0' || line[i] > '9')
            return 0;
    int yl = n - 4;
    char part[5];
    std::memcpy(part, line, static_cast<size_t>(yl));
    part[yl] = 0;
    int year = std::atoi(part);
    std::memcpy(part, line + yl, 2);
    part[2] = 0;
    int month = std::atoi(part);
    std::memcpy(part, line + yl + 2, 2);
    int day = std::atoi(part);
    day_num d;
    if (dt_make(&d, year, month, day, 0) < 0) {
        clrerr();
        return 0;
    }
    uint8_t *s = session().sysdate;
    s[0] = static_cast<uint8_t>((d >> 16) & 0xFF);
    s[1] = static_cast<uint8_t>((d >> 8) & 0xFF);
    s[2] = static_cast<uint8_t>(d & 0xFF);
    return 0;
}

int read_lines(int *mode)
{
    eng_session &S = session();
    char line[CLI_LINEMAX + 1];
    for (int i = 1; i <= CLI_LINES; i++) {
        int r = line_read(read_byte, line, CLI_LINEMAX, nullptr, nullptr);
        if (r < 0)
            return r;
        if (r == 0 && i == 1 && !line[0])
            return seterr(E_SYSTEM, "cli_start");
        switch (i) {
        case 1:
            if (const char *at = std::strchr(line, '@')) {
                if (!S.server[0] && at > line)
                    std::snprintf(S.server, sizeof S.server, "%.*s", static_cast<int>(at - line), line);
                fill(S.appl, sizeof S.appl, at + 1);
            } else {
                fill(S.appl, sizeof S.appl, line);
            }
            break;
        case 2: C.level = cli_levelof(line); break;
        case 3: fill(S.lang, sizeof S.lang, line); break;
        case 4: fill(S.user, sizeof S.user, line); break;
        case 5: fill(S.password, sizeof S.password, line); break;
        case 6: set_date(line); break;
        case 7: fill(S.context, sizeof S.context, line); break;
        case 8: fill(S.service, sizeof S.service, line); break;
        case 9: fill(S.srvuser, sizeof S.srvuser, line); break;
        case 10: fill(S.srvpwd, sizeof S.srvpwd, line); break;
        case 12:
            if (line[0] && usrpz9(line) < 0)
                clrerr(); // a list that does not parse records nothing
            break;
        case 14:
            if (line[0])
                strncpyz(C.locfshost, line, sizeof C.locfshost);
            break;
        case 15:
            if (line[0])
                C.locfsqport = std::atoi(line);
            break;
        case 16:
            if (std::atoi(line) != 0)
                *mode |= 4;
            break;
        case 17:
            if (line[0])
                C.locfsqon = std::atoi(line);
            break;
        case 11:
            if (line[0])
                usrkind(0, std::atoi(line));
            break;
        default: break; // 13: not used
        }
    }
    return 0;
}

// The in-process buffers start small: a batch session's requests are
// short, and the engine's memory budget is shared with the programs run.
void shrink(com_ctx index)
{
    cbuf *b = cbuf_at(static_cast<int>(index));
    if (!b || b->held)
        return;
    auto *data = static_cast<uint8_t *>(kvg_malloc(b->pool, BATCH_BUF));
    if (!data) {
        clrerr();
        return;
    }
    kvg_memfree(b->pool, b->data);
    b->data = data;
    b->capacity = BATCH_BUF;
    cbuf_clear(b);
}

int open_batch()
{
    int ch = 0;
    int r = com_open("", 1, cli_batchhook, &ch);
    if (r < 0)
        return r;
    if (chan_desc *d = com_desc(ch); d && r == 0) {
        shrink(d->ctx[CX_REQOUT]);
        shrink(d->ctx[CX_REPIN]);
    }
    C.ch = ch;
    C.level = CLI_LEVELMAX;
    C.batch = true;
    return com_setlevel(ch, CLI_LEVELMAX);
}

// The batch session's channel, opened at its first request.
int batch_chan() { return C.batch && !C.ch ? open_batch() : 0; }

int open_pipes()
{
    int ch = 0;
    int r = com_slot(1, 1, &ch);
    if (r < 0)
        return r;
    C.ch = ch;
    if (r == 1)
        return 0; // a channel of that kind and host exists: used as it is
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    r = com_new(ch, com_key(1, 1), pool, XP_PIPE, 1, 0, 1, 0, C.level, nullptr);
    if (r < 0) {
        kvg_free(pool);
        return r;
    }
    // The client's answers and events are read only through the channel:
    // one read takes what the client has sent.
    return com_readahead(ch, CX_REPIN);
}

// Started over a pipe: the client program comes from the launcher; it
// gets eight lines of settings and answers with the start-up lines.
int open_launched()
{
    eng_session &S = session();
    int ch = 0;
    int r = com_open("", 1, nullptr, &ch);
    if (r < 0)
        return r;
    if ((r = com_movefd(ch, 0, 1)) < 0)
        return r;
    std::fflush(stdout);
    const char *lines[] = {S.lang, S.user, S.password, S.server, S.service, S.appl, S.srvuser, S.srvpwd};
    for (const char *l : lines) {
        if (fd_writen(1, l, std::strlen(l)) < 0 || fd_writen(1, "\n", 1) < 0)
            return seterr_errno("cli_start");
    }
    C.ch = ch;
    return 0;
}

void order_front(int w)
{
    int n = 0;
    uint8_t keep[NORDER + 1];
    keep[n++] = static_cast<uint8_t>(w);
    for (int i = 0; i < NORDER && C.order[i]; i++)
        if (C.order[i] != w && n < NORDER)
            keep[n++] = C.order[i];
    keep[n] = 0;
    std::memcpy(C.order, keep, sizeof keep);
    C.window = w;
}

// The window leaves the order list; the front one becomes the current
// window (1 when the list empties).
void order_remove(int w)
{
    int n = 0;
    for (int i = 0; i < NORDER && C.order[i]; i++)
        if (C.order[i] != w)
            C.order[n++] = C.order[i];
    C.order[n] = 0;
    C.window = C.order[0] ? C.order[0] : 1;
}

// Window state change for window w: the state character minus 57 ('9'
// opened or brought back), on a frame naming the window; the client
// answers a status byte.  The window table keeps the state character.
int activate(int w, int state, bool order = true)
{
    cli_req q;
    req_begin(&q, RC_SCREEN, 60);
    req_ref(&q, C.level, fld_window(w));
    req_b(&q, (state - 57) & 0xFF);
    if (C.level <= 1)
        req_b(&q, C.window);
    int r = cli_send(&q, w);
    uint8_t st;
    if (r >= 0)
        r = com_rcvst(C.ch, &st);
    if (r < 0)
        return r;
    win_setstate(w, state);
    if (!order)
        return 0;
    if (state == '9' || state == ';' || state == '=')
        order_front(w);
    else
        order_remove(w);
    return 0;
}

// Window 1 in the window table, at the session's first call level (the
// level the engine's first process runs at): it stays open while the
// session lasts, whatever the called levels close.
int enter_first()
{
    int r = win_open("_ad1", 0, 1, 0, ctx().level);
    if (r < 0)
        return r;
    win_setstate(1, '9');
    order_front(1);
    return 0;
}

int session_open(const char *appl)
{
    // The local responder answers the opening requests with nothing the
    // session keeps: a batch session starts without them, and takes its
    // in-process channel only when a first request needs it (the engine's
    // start budget is small and most batch runs never talk to a client).
    if (C.batch)
        return enter_first();
    cli_req q;
    req_begin(&q, RC_SCREEN, 1);
    req_b(&q, 1);
    int r = cli_send(&q, 1);
    if (r >= 0)
        r = activate(1, '9');
    if (r >= 0)
        r = enter_first();
    if (r < 0)
        return r;
    req_begin(&q, RC_SCREEN, C.level >= 2 ? 51 : 50);
    req_ref(&q, C.level, fld_window(1));
    req_s(&q, appl);
    if ((r = cli_send(&q, 0)) < 0)
        return r;
    if (C.level >= 6 && !C.batch) {
        req_begin(&q, RC_PRINT, 12);
        if ((r = cli_send(&q, 0)) < 0)
            return r;
        return lp_ident(C.ch, C.level, true);
    }
    return 0;
}

// ---- events

// The client hung up: the engine's deferred signal handling ends the
// session (after its hang-up process) without talking to the client again.
int hung_up()
{
    C.open = false;
    korval_hangup();
    return seterr(E_SYSTEM, "");
}

// A channel whose peer went away while the engine waited for bytes: the
// session ends through the same hang-up steps (status 3).
void peer_gone() { korval_hangup(); }

// The text of a value into out (16-bit, at most size - 1 characters).
void value_text(val_rec *v, char16_t *out, int size)
{
    out[0] = 0;
    if (v->kind == K_STR && v->text)
        wsncpy(out, wvarstr_text(v->text) ? wvarstr_text(v->text) : u"", size);
}

int value_int(val_rec *v)
{
    if (v->kind == K_NONE)
        return 0;
    val_rec c = *v;
    if (c.kind == K_STR)
        return 0;
    if (cvlng(&c) < 0) {
        clrerr();
        return 0;
    }
    return c.integer;
}

int not_open(const char *name) { return seterr(E_NOTSUP, name); }

// The session's last request: written out at once, then the channel is
// closed (a batch session keeps its in-process channel).
int send_last(const cli_req *q, int handle)
{
    if (C.batch) {
        C.open = false; // nothing for the local responder to answer
        return 0;
    }
    int r = cli_send(q, handle);
    if (r >= 0)
        r = com_flush(C.ch);
    C.open = false;
    if (!C.batch)
        com_free(C.ch);
    return r < 0 ? r : 0;
}

// UTF-8 text, or 8-bit text that is not UTF-8, as 16-bit text.
void to16(char16_t *w, const char *text, int size)
{
    if (utf8tows(w, text ? text : "", size) < 0) {
        clrerr();
        strtows(w, text ? text : "", size);
    }
}

// Boxes of a batch session go to standard error as well.
void log_box(const char *text)
{
    fdputs(2, text);
    fdputs(2, "\n");
}

int h_winclose(int, int level, int window) { return win_close(window, level); }
int vbcall(prg_obj *, int) { return seterr(E_NOTSUP, kwname(KW_INSTR, I_VBCALL)); }
int end_text(const char *text) { return cli_endmsg(text); }

// ---- the core's client hooks

int h_level() { return C.level; }
int h_startflags() { return C.mode; }
int h_send(const uint8_t *frame, int len)
{
    if (!C.open)
        return not_open("cli_send");
    int r = batch_chan();
    return r < 0 ? r : com_send(C.ch, 0, frame, len);
}
int h_menuhook(int32_t, int32_t, int32_t) { return 0; }
int h_filedlg(int opcode, const char16_t *start, char16_t *answer, int size)
{
    int r = cli_filedlg(opcode == I_PMT ? 1 : 2, start, answer, size);
    return r < 0 ? r : 0;
}
int h_nap(const char16_t *text) { return cli_nap(text); }

int h_blk(const int32_t *values, int n, int32_t *answer, int max)
{
    int16_t v[BLK_VALUES];
    int groups = n / 4;
    if (groups > BLK_GROUPS)
        groups = BLK_GROUPS;
    for (int i = 0; i < 4 * groups; i++)
        v[i] = static_cast<int16_t>(values[i]);
    int got = cli_blk(groups, v);
    if (got < 0)
        return got;
    int count = 4 * got < max ? 4 * got : max;
    for (int i = 0; i < count; i++)
        answer[i] = v[i];
    return count;
}

const eng_uisvc svc{cli_start, cli_varinit, cli_poll,    cli_msgbox, err_boxn,  err_box,  cli_exit, end_text,
                    wait_job,  msk_init,    msk_release, h_winclose, calc_init, lp_close, vbcall};

} // namespace

// ---------------------------------------------------------------- start

int cli_start(const char *appl, int mode, const char *chan, int)
{
    eng_session &S = session();
    com_setinproc(cli_concli);
    com_sethup(peer_gone);
    C.window = 1;
    int r = 0;
    if (mode & 1) {
        r = open_launched();
        if (r >= 0)
            r = read_lines(&mode);
    } else if (mode != 4) {
        r = read_lines(&mode);
    } else {
        usrkind(0, 3); // a background task without a client
    }
    if (r < 0)
        return r;
    if (!C.locfshost[0] && chan)
        strncpyz(C.locfshost, chan, sizeof C.locfshost);
    C.mode = mode;
    S.mode = mode;
    S.background = (mode & 4) != 0;
    if (mode & 4) {
        C.batch = true;
        C.level = CLI_LEVELMAX;
    } else if (!(mode & 1)) {
        r = open_pipes();
    }
    if (r < 0)
        return r;
    if (mode == 6) {
        const uint8_t hello[] = {1, 3, 14, 50, 0};
        std::fflush(stdout);
        if (fd_writen(1, hello, sizeof hello) < 0)
            return seterr_errno("cli_start");
    }
    if (!C.batch && (r = com_setbsz(C.ch, cli_reqsize(std::getenv("SIZREQ")))) < 0)
        return r;
    C.open = true;
    if ((r = session_open(appl && appl[0] ? appl : S.appl)) < 0)
        return r;
    return 1;
}

int cli_varinit()
{
    int r = sysvreg(SV_LOCFSHOST, C.locfshost, K_STR8, 255, 1, nullptr);
    if (r >= 0)
        r = sysvreg(SV_LOCFSQPORT, &C.locfsqport, K_INT, 0, 1, io_long);
    if (r >= 0)
        r = sysvreg(SV_LOCFSQON, &C.locfsqon, K_INT, 0, 1, io_long);
    return r < 0 ? r : 0;
}

int cli_channel() { return C.ch; }
int cli_level() { return C.level; }
int cli_mode() { return C.mode; }
bool cli_batch() { return C.batch; }
int cli_window() { return C.window; }
int cli_winstate(int w, int state, bool order) { return activate(w, state, order); }

int cli_send(const cli_req *q, int handle)
{
    if (!C.open)
        return not_open("cli_send");
    if (q->bad)
        return seterr(E_BADARG, "cli_send");
    int r = batch_chan();
    return r < 0 ? r : com_send(C.ch, handle, q->data, q->len);
}

int cli_sendraw(const uint8_t *head, int nhead, const uint8_t *more, int n, int handle)
{
    if (!C.open)
        return not_open("cli_send");
    int r = batch_chan();
    if (r < 0)
        return r;
    if (n == 0)
        return com_send(C.ch, handle, head, nhead);
    const void *pieces[1] = {more};
    int lens[1] = {n};
    return com_sendv(C.ch, handle, head, nhead, 1, pieces, lens);
}

namespace {

// The next event, a call of the client served (its code returned, 53 or
// 54), or minus an error.
int wait_event(cli_evt *e)
{
    if (!C.open)
        return not_open("cli_wait");
    for (;;) {
        int r = cli_rdevent(C.ch, C.level, e);
        if (r < 0)
            return r;
        switch (e->code) {
        case 0: korval_end(nullptr, 0);
        case 51: return hung_up();
        case 53:
        case 54:
            // The call's own failure went back to the client in its answer.
            if ((r = ws_exec(e->code, e)) < 0 && !C.open)
                return r;
            clrerr();
            return e->code;
        default:
            if (e->code < 0 || e->code == 255)
                continue;
            return e->code;
        }
    }
}

int16_t *mkstat_cell()
{
    var_desc *d = varneed(sysv_class(), kwcode(KW_SYSV, SV_MKSTAT));
    if (!d)
        clrerr();
    return d && d->kind == K_SHORT ? static_cast<int16_t *>(varaddr(d, nullptr, 0)) : nullptr;
}

bool field_request(const cli_req *q)
{
    return q && q->len >= 2 && q->data[0] == RC_SCREEN && q->data[1] == 30;
}

// The action table in force (a field's while the input machine asks for
// it), or null.
act_table *act_cur()
{
    act_table *t = act_setcur(nullptr);
    act_setcur(t);
    return t;
}

bool has_default(int code)
{
    evt_fn f = evt_setdefault(code, nullptr);
    evt_setdefault(code, f);
    return f != nullptr;
}

// The content of a binary value (its 4-byte length and bytes), empty for
// any other value.
std::vector<uint8_t> block_image(const val_rec *v)
{
    if (!v || v->kind != K_BLOCK || !v->block)
        return {};
    uint32_t n = be_get32(v->block);
    return std::vector<uint8_t>(v->block, v->block + 4 + n);
}

// Runs the action of an event code, else the engine's default handler,
// inside a saved call context with the event's value (else the request's
// own value) as the current value (zc), noting in binchanged that it
// changed a binary one; an answer head of a type above 3 brings the error number of its
// bytes 4-5 as the current error.  The event, replaced by mkstat - 1024
// when the handler set mkstat to 1024 or more.
int run_handler(int code, cli_evt *e, int16_t *mkstat, val_rec *value, bool *binchanged)
{
    act_table *cur = act_cur();
    bool action = act_entry(code) && act_label(code, cur, nullptr);
    if (!action && !has_default(code))
        return code;
    if (e->ndata >= 6 && be_get16(e->data) > 3)
        seterr(be_get16(e->data + 4), "");
    val_rec *zc = e->val.kind != K_NONE ? &e->val : value;
    bool pushed = zc && zc->kind != K_NONE && oz_cour(zc, 0) >= 0;
    std::vector<uint8_t> before = block_image(zc);
    call_ctx save;
    ctx_save(&save);
    if (action)
        tchact(cur, code);
    else
        evt_rundefault(nullptr, code);
    ctx_restore(&save);
    if (pushed)
        oz_cour(nullptr, 0);
    clrerr();
    if (zc && (zc->kind == K_BLOCK || !before.empty()) && block_image(zc) != before)
        *binchanged = true;
    if (mkstat && *mkstat >= 1024)
        code = *mkstat - 1024;
    return code;
}

} // namespace

int cli_fldreq(cli_req *q, const fld_ref &ref)
{
    req_begin(q, RC_SCREEN, 30);
    if (C.level <= 1)
        req_b(q, ref.first ? 2 : 1);
    req_ref(q, C.level, ref);
    return q->len;
}

int cli_ask(const cli_req *q, int handle, cli_evt *e, bool sent, val_rec *value)
{
    int r = q && !sent ? cli_send(q, handle) : 0;
    if (r < 0)
        return r;
    int16_t *mkstat = mkstat_cell();
    if (mkstat)
        *mkstat = 0;
    for (;;) {
        if (C.level <= 1 && (r = act_labels(act_cur())) < 0)
            return r;
        int code = wait_event(e);
        if (code < 0)
            return code;
        if (code == 53 || code == 54) {
            // After a call a field request is asked again (clients above
            // level 7 wait for it).
            if (field_request(q) && C.level > 7 && (r = cli_send(q, handle)) < 0)
                return r;
            continue;
        }
        if (code == 50)
            continue; // the labels again
        if (code == 38 || code == 45)
            return code; // no list box has the reference
        bool binchanged = false;
        if (code <= 255)
            code = run_handler(code, e, mkstat, value, &binchanged);
        if (binchanged && mkstat)
            *mkstat = static_cast<int16_t>(*mkstat | 4);
        if (code != 255)
            return code;
    }
}

namespace {

// Execws: the session is handed to the calls of the client, which asks
// for them with a field request for an empty reference.  The first answer
// must be a call (else error 4, empty name); after it the engine serves
// calls, asking again after each, until the session ends.
int execws_i(prg_obj *, int)
{
    cli_req q;
    cli_fldreq(&q, fld_ref{});
    for (bool served = false;;) {
        int r = cli_send(&q, C.window);
        if (r < 0)
            return r;
        cli_evt e{};
        int code = wait_event(&e);
        cli_evtfree(&e);
        if (code < 0)
            return code;
        if (code == 53 || code == 54)
            served = true;
        else if (!served)
            return seterr(E_NOTSUP, "");
    }
}

} // namespace

int cli_wait(cli_evt *e)
{
    for (;;) {
        int code = wait_event(e);
        if (code != 53 && code != 54)
            return code;
    }
}

// ---------------------------------------------------------------- dialogs

int cli_poll()
{
    if (!C.open)
        return 0;
    cli_req q;
    req_begin(&q, RC_CONTROL, 5);
    int r = cli_send(&q, 0);
    uint8_t st = 0;
    if (r >= 0)
        r = com_rcvst(C.ch, &st);
    return r < 0 ? r : st;
}

int cli_msgbox(int kind, const char *title, const char *text, int deflt, int option)
{
    if (C.batch || !C.open)
        log_box(text ? text : "");
    if (!C.open)
        return deflt;
    cli_req q;
    req_begin(&q, RC_SCREEN, 1);
    req_b(&q, 8);
    req_b(&q, kind + 8);
    req_b(&q, deflt);
    req_s(&q, text ? text : "");
    req_s(&q, title ? title : "");
    if (C.level >= 2)
        req_b(&q, option);
    cli_evt e{};
    int r = cli_ask(&q, 0, &e);
    int v = value_int(&e.val);
    cli_evtfree(&e);
    return r < 0 ? r : v;
}

int err_box(const char *text)
{
    // At most 255 characters.
    char16_t w[256];
    to16(w, text, 256);
    char t8[256 * 3 + 1];
    wstoutf8(t8, w, sizeof t8, nullptr);
    int r = cli_msgbox(2, nullptr, t8, 1, 0);
    if (r < 0)
        clrerr();
    return 0;
}

int err_boxn(int n)
{
    char buf[256], text[600];
    if (errlast() == 0) {
        const char *m = n > 0 ? getmes_buf(0, 13, n) : nullptr;
        std::snprintf(text, sizeof text, "%s", m ? m : "");
    } else if (n > 0 && n != errlast()) {
        const char *m = getmes_buf(0, 13, n);
        std::snprintf(text, sizeof text, "%s (%s)", errtext(buf), m ? m : "");
    } else {
        std::snprintf(text, sizeof text, "%s", errtext(buf));
    }
    err_box(text);
    clrerr();
    return 0;
}

int cli_filedlg(int mode, const char16_t *start, char16_t *path, int size)
{
    if (!C.open)
        return not_open("cli_filedlg");
    cli_req q;
    if (C.level >= 2) {
        req_begin(&q, RC_CONTROL, 18);
        req_b(&q, mode);
    } else {
        req_begin(&q, RC_SCREEN, 30);
        req_b(&q, 4);
    }
    req_ws(&q, start ? start : u"");
    cli_evt e{};
    int r = cli_ask(&q, 0, &e);
    if (r > 0) {
        // At most 254 characters of path.
        value_text(&e.val, path, size < 255 ? size : 255);
    } else if (r == 0) {
        r = hung_up();
    }
    cli_evtfree(&e);
    return r;
}

int cli_blk(int groups, int16_t *values)
{
    // A batch session's local responder answers no groups.
    if (!C.open)
        return not_open(kwname(KW_INSTR, I_BLK));
    if (groups < 0)
        groups = 0;
    if (groups > BLK_GROUPS)
        groups = BLK_GROUPS;
    cli_req q;
    req_begin(&q, RC_CONTROL, 19);
    req_w(&q, 4 * groups);
    for (int i = 0; i < 4 * groups; i++)
        req_w(&q, values[i]);
    int r = cli_send(&q, 0);
    uint8_t n = 0;
    if (r >= 0)
        r = com_rcvst(C.ch, &n);
    for (int i = 0; r >= 0 && i < 4 * n; i++) {
        uint8_t b[2];
        if ((r = com_rcv(C.ch, b, 2)) >= 0 && i < BLK_VALUES)
            values[i] = static_cast<int16_t>(be_get16(b));
    }
    return r < 0 ? r : n;
}

int cli_nap(const char16_t *text)
{
    cli_req q;
    req_begin(&q, RC_SCREEN, 26);
    req_ws(&q, text ? text : u"");
    return cli_send(&q, 0);
}

int cli_choice(char16_t *answer, int size)
{
    cli_req q;
    cli_fldreq(&q, fld_window(C.window));
    cli_evt e{};
    int r;
    for (bool sent = false;; sent = true) {
        r = cli_ask(&q, C.window, &e, sent);
        if (r < 0)
            break;
        // The local responder chooses nothing: the menu ends.
        if (C.batch) {
            r = 0;
            break;
        }
        int code = r;
        value_text(&e.val, answer, size);
        if (C.level >= 3 && e.ndata >= 4) {
            // The answer record: length L, code K, L - 1 bytes of text.
            int len = be_get16(e.data);
            if (len < 2)
                continue;
            int k = be_get16(e.data + 2);
            int tl = len - 1 < e.ndata - 4 ? len - 1 : e.ndata - 4;
            char t8[CLI_EVTDATA + 1];
            std::memcpy(t8, e.data + 4, static_cast<size_t>(tl));
            t8[tl] = 0;
            to16(answer, t8, size);
            men_setanswer(answer);
            code = k - 1024;
        }
        if (code >= 2048) {
            r = code - 2048;
            break;
        }
    }
    cli_evtfree(&e);
    return r;
}

int cli_exit(int code)
{
    if (!C.open)
        return 0;
    cli_req q;
    req_begin(&q, RC_SCREEN, 21);
    req_b(&q, code);
    return send_last(&q, C.window);
}

int cli_endmsg(const char *text)
{
    if (C.batch || !C.open)
        log_box(text ? text : "");
    if (!C.open)
        return 0;
    cli_req q;
    req_begin(&q, RC_SCREEN, 25);
    // The final message keeps at most 254 bytes.
    uint8_t s[254 + 4];
    char16_t w[255];
    to16(w, text, 255);
    int n = com_u16str(s, sizeof s, w);
    if (n >= 0 && q.len + n <= CLI_REQMAX) {
        std::memcpy(q.data + q.len, s, static_cast<size_t>(n));
        q.len += n;
    }
    for (int i = 0; i < 14; i++)
        req_s(&q, "");
    req_s(&q, "0");
    req_s(&q, "");
    return send_last(&q, 0);
}

int cli_concli(int *rfd, int *wfd)
{
    if (!C.open)
        return not_open("concli");
    cli_req q;
    req_begin(&q, RC_CONTROL, 10);
    int r = cli_send(&q, C.window);
    uint8_t n = 0, ans[256];
    if (r >= 0)
        r = com_rcvst(C.ch, &n);
    if (r >= 0 && n == 0)
        return seterr(E_VALUE, "concli");
    if (r >= 0)
        r = com_rcv(C.ch, ans, n);
    if (r < 0)
        return r;
    int port = C.locfsqport;
    if (!port && n >= 2)
        port = be_get16(ans);
    int fd = tcpopen(C.locfshost, port);
    if (fd < 0)
        return fd;
    *rfd = *wfd = fd;
    return 0;
}

int wait_job(int value, void (*fn)(int))
{
    for (int i = 0; i < NJOBS; i++)
        if (!C.jobs[i].fn) {
            C.jobs[i] = job{value, fn};
            return i;
        }
    return seterr(E_BADARG, "wait_job");
}

int wait_jobs()
{
    int n = 0;
    for (const job &j : C.jobs)
        n += j.fn ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------- wiring

const eng_uisvc &ui_services() { return svc; }

static_assert(2 * WIN_MAX + 1 <= WINLIST_MAX);

const ses_clisvc &ui_client()
{
    static const ses_clisvc c{h_level,   h_startflags, h_send, h_menuhook, cli_choice,
                              h_filedlg, h_nap,        win_list, win_restore};
    return c;
}

const sys_lpsvc &ui_printer()
{
    static const sys_lpsvc p{cli_level, lp_open, lp_wrval, lp_flush, lp_rdline, lp_rdint, lp_call, lp_close};
    return p;
}

int ui_blk(const int32_t *values, int n, int32_t *answer, int max) { return h_blk(values, n, answer, max); }

namespace {

info_counterfn next_counter;

} // namespace

int32_t ui_counter(int item)
{
    if (item == 3)
        return C.level;
    return next_counter ? next_counter(item) : -1;
}

void ui_nextcounter(info_counterfn next) { next_counter = next; }

void ui_evalreg(eval_tab *t)
{
    clskindreg(CK_M, msk_clslookup, msk_clsof);
    msk_evalreg(t);
    rmt_evalreg(t);
}

int ui_notbuilt(prg_obj *p, int n) { return seterr(E_NOTSUP, kwname(KW_INSTR, prg_ins(p, n)->w[0])); }

void ui_register()
{
    for (int op = 0; op < KVL_NOPCODE; op++)
        if (kvl_opfamily(op) == kvl_family::ui)
            ins_reg(op, ui_notbuilt);
    ins_reg(I_CLOSE, close_i);
    ins_reg(I_EXECWS, execws_i);
    rmt_register();
    callws_register();
    box_register();
    lbox_register();
    mskins_register();
    inp_register();
}
