// Program, menu and session instructions (see runins.h).
#include "engine/core/runins.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "comm/chan.h"
#include "engine/core/call.h"
#include "engine/core/dbg.h"
#include "engine/core/engsvc.h"
#include "engine/core/info.h"
#include "engine/core/instab.h"
#include "engine/core/interp.h"
#include "engine/core/prgld.h"
#include "engine/core/start.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mes.h"
#include "runtime/obj.h"
#include "runtime/path.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

ses_clisvc cli;

constexpr int TEXT_MAX = 1024;

char16_t menu_answer[TEXT_MAX + 1];

const char *kwof(prg_node *in) { return kwname(KW_INSTR, in->w[0]); }

// Shows an error in an error box and clears it: these instructions do not
// end the process that runs them.
void show(int r)
{
    if (r >= 0)
        return;
    engsvc_ui().err_boxn(-r);
    clrerr();
}

// The string operand at node (empty when absent) into out.
int text_operand(prg_obj *p, int node, prg_node *in, char16_t *out, int size)
{
    out[0] = 0;
    if (node == 0)
        return 0;
    val_rec v{};
    int r = calcchk(&v, p, node);
    if (r >= 0 && v.kind != K_STR)
        r = seterr(E_KIND, kwof(in));
    if (r >= 0)
        wsncpy(out, wvarstr_text(v.text) ? wvarstr_text(v.text) : u"", size);
    cst_freetmp(&v);
    return r < 0 ? r : 0;
}

int no_client(prg_node *in) { return seterr(E_NOTSUP, kwof(in)); }

// ---- Run

int run_named(const char16_t *name)
{
    char nm[TEXT_MAX];
    wstoutf8(nm, name, sizeof nm, nullptr);
    call_ctx save;
    ctx_save(&save);
    int level = ++ctx().level;
    korval_defpaths();
    int r = run_process(nm, 0);
    int c = level_close(level);
    ctx_restore(&save);
    return r < 0 ? r : c;
}

int trt_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    char16_t name[TEXT_MAX];
    int r = text_operand(p, in->w[3], in, name, TEXT_MAX);
    if (r >= 0)
        r = run_named(name);
    show(r);
    return in->w[2];
}

// ---- Pmt, Edi

// The window list kept across a menu event or a process run from Pmt.
struct win_keep {
    uint8_t pairs[WINLIST_MAX] = {};
    void save()
    {
        pairs[0] = 0;
        if (cli.winlist)
            cli.winlist(pairs);
    }
    void restore() const
    {
        if (cli.winrestore)
            cli.winrestore(pairs);
    }
};

int edt_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    if (in->w[0] != I_PMT && in->w[0] != I_EDI) {
        show(seterr(E_BADARG, "edt_i"));
        return in->w[2];
    }
    char16_t start[TEXT_MAX], answer[TEXT_MAX];
    int r = text_operand(p, in->w[3], in, start, TEXT_MAX);
    if (r < 0) {
        show(r);
        return in->w[2];
    }
    if (!cli.filedlg) {
        show(no_client(in));
        return in->w[2];
    }
    win_keep wins;
    wins.save();
    for (;;) {
        // A dialog answered while the screen was busy is asked again; a
        // failing dialog ends the instruction with its error shown.
        do {
            answer[0] = 0;
            r = cli.filedlg(in->w[0], start, answer, TEXT_MAX);
        } while (r == 1);
        if (r < 0) {
            show(r);
            return in->w[2];
        }
        // A program changed in the editor must be loaded afresh.
        if (ini_pr(prg_limit()) < 0)
            return 0;
        if (in->w[0] == I_EDI || !answer[0])
            return in->w[2];
        char full[TEXT_MAX], shortname[256];
        wstoutf8(full, answer, sizeof full, nullptr);
        path_short(shortname, full);
        char16_t nm[256];
        strtows(nm, shortname, 256);
        show(run_named(nm));
        wins.restore();
        // What the process left open goes with it: its tables, then the
        // debugger session.
        show(engsvc_data().tab_release(0, 1, 0, -1));
        if (dbg_active())
            show(dbg_switch(0));
        // No mask stays locked past the run: they all stay loaded only as
        // a cache, as after a new mask set.  The next run's windows are
        // restored to the list as it stands now.
        show(engsvc_ui().msk_release(0, 0, 0));
        wins.save();
    }
}

// ---- menus

int put_u16str(uint8_t *buf, int size, int at, const char16_t *text)
{
    int r = com_u16str(buf + at, size - at, text);
    return r < 0 ? r : at + r;
}

int cli_send(prg_node *in, const uint8_t *frame, int len)
{
    if (!cli.send)
        return no_client(in);
    return cli.send(frame, len);
}

int men_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    if (!in->w[3]) {
        show(seterr(E_SYNTAX, kwof(in)));
        return in->w[2];
    }
    char16_t title[TEXT_MAX];
    int r = text_operand(p, in->w[3], in, title, TEXT_MAX);
    uint8_t frame[600];
    if (r >= 0)
        r = men_titlereq(frame, sizeof frame, title);
    if (r >= 0)
        r = cli_send(in, frame, r);
    if (r >= 0 && !cli.choice)
        r = no_client(in);
    // The menu loop: each choice runs the level's menu event.
    int16_t *choice = nullptr;
    if (r >= 0) {
        var_desc *d = varneed(sysv_class(), kwcode(KW_SYSV, SV_MENCHOIX));
        choice = d ? static_cast<int16_t *>(varaddr(d, nullptr, 0)) : nullptr;
        clrerr();
    }
    // The answer text a menu choice brings lasts while its event runs.
    char16_t kept[TEXT_MAX + 1];
    wsncpy(kept, menu_answer, TEXT_MAX + 1);
    win_keep wins;
    wins.save();
    while (r >= 0) {
        char16_t answer[TEXT_MAX];
        int c = cli.choice(answer, TEXT_MAX);
        if (c <= 0) {
            r = c;
            break;
        }
        if (choice)
            *choice = static_cast<int16_t>(c);
        int e = evt_run(act_level(), 9);
        wsncpy(menu_answer, kept, TEXT_MAX + 1);
        wins.restore();
        if (e < 0) {
            err_show(-e);
            clrerr();
        }
    }
    if (choice)
        *choice = 0;
    show(r);
    return in->w[2];
}

int additm_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int num_node = in->w[4];
    if (!in->w[3] || !num_node || !in->w[5] || !in->w[1]) {
        show(seterr(E_SYNTAX, kwof(in)));
        return in->w[2];
    }
    char16_t text[TEXT_MAX];
    int32_t number, second = 0, key, position;
    // The item text comes inside its Image clause.
    int text_node = in->w[3];
    if (text_node <= p->t_exp.count && prg_exp(p, text_node)->w[0] == I_IMAGE)
        text_node = prg_exp(p, text_node)->w[3];
    int r = text_operand(p, text_node, in, text, TEXT_MAX);
    if (r >= 0)
        r = calcint(p, num_node, &number);
    int link = num_node <= p->t_exp.count ? prg_exp(p, num_node)->w[5] : 0;
    if (r >= 0 && link)
        r = calcint(p, link, &second);
    if (r >= 0)
        r = calcint(p, in->w[5], &key);
    if (r >= 0)
        r = calcint(p, in->w[1], &position);
    uint8_t frame[TEXT_MAX];
    int32_t word = 0, sentkey = 0;
    if (r >= 0)
        r = men_itemreq(frame, sizeof frame, cli.level ? cli.level() : 0, in->w[0], text, number, second, key,
                        position, &word, &sentkey);
    if (r >= 0)
        r = cli_send(in, frame, r);
    if (r >= 0 && cli.menuhook)
        r = cli.menuhook(word, sentkey, position);
    show(r);
    return in->w[2];
}

// ---- Reb, Nap

[[noreturn]] void reexec(const char *text)
{
    eng_session &S = session();
    char *argv[16];
    char store[2048];
    reb_args(text, S.lang[0] ? S.lang : mes_language(), S.service, S.server[0] != 0, argv, 16, store,
             sizeof store);
    korval_cleanup(text, 0);
    kvf_reserve(0);
    execv(argv[0], argv);
    int e = errno;
    if (e == ENOENT || e == ENOTDIR)
        engsvc_ui().err_boxn(E_BADARG);
    else if (e == E2BIG || e == EAGAIN || e == ENOMEM)
        engsvc_ui().err_boxn(E_NOMEM);
    else if (e == EACCES || e == EPERM)
        engsvc_ui().err_box(getmes_buf(0, 3, 12));
    else
        engsvc_ui().err_boxn(-syserr(e));
    korval_end(nullptr, 1);
}

int reb_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    char16_t text[TEXT_MAX];
    int r = text_operand(p, in->w[3], in, text, TEXT_MAX);
    if (r < 0)
        return r;
    char t8[TEXT_MAX];
    wstoutf8(t8, text, sizeof t8, nullptr);
    if (!(cli.startflags && (cli.startflags() & 1))) {
        kvf_reserve(0);
        korval_end(t8, 0);
    }
    reexec(t8);
}

int nap_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    char16_t text[TEXT_MAX];
    int r = text_operand(p, in->w[3], in, text, TEXT_MAX);
    if (r >= 0)
        r = cli.nap ? cli.nap(text) : no_client(in);
    show(r);
    return in->w[2];
}

} // namespace

void men_setanswer(const char16_t *text) { wsncpy(menu_answer, text ? text : u"", TEXT_MAX + 1); }

const char16_t *men_answer() { return menu_answer; }

int kvlpam_f(val_rec *res, prg_obj *, prg_node *)
{
    int r = cst_settext16(res, menu_answer);
    return r < 0 ? r : K_STR;
}

ses_clisvc ses_setclient(const ses_clisvc &s)
{
    ses_clisvc old = cli;
    cli = s;
    return old;
}

// Menu item request, big-endian:
//   offset  size  meaning
//   0       1     14 (class)
//   1       1     1 (code)
//   2       1     0x61 for item numbers below 2049, else 0x60
//   3       4+2   protocol level 2 and above: item word, position value
//   .       4     item key
//   .       1     item kind: 24 Additm, 16 Addmen
//   .       2     item number + 1024
//   .       n     item text, counted 16-bit string
//   .       2     second value
//   .       n+n   protocol level 1 and below: two empty counted strings
int men_itemreq(uint8_t *buf, int size, int level, int opcode, const char16_t *text, int32_t number,
                int32_t second, int32_t key, int32_t position, int32_t *word_out, int32_t *key_out)
{
    bool addmen = opcode == I_ADDMEN;
    int32_t sentkey = addmen ? number : key * 65536 + position + 0x6100;
    int32_t sentno = addmen ? 0 : number;
    int32_t word = key < 256 ? key * 65536 + 0x6300 : key;
    if (size < 24)
        return seterr(E_BADARG, "men_itemreq");
    int at = 0;
    buf[at++] = 14;
    buf[at++] = 1;
    buf[at++] = number < 2049 ? 0x61 : 0x60;
    if (level >= 2) {
        be_put32(buf + at, static_cast<uint32_t>(word));
        at += 4;
        be_put16(buf + at, static_cast<uint16_t>(position));
        at += 2;
    }
    be_put32(buf + at, static_cast<uint32_t>(sentkey));
    at += 4;
    buf[at++] = addmen ? 16 : 24;
    be_put16(buf + at, static_cast<uint16_t>(sentno + 1024));
    at += 2;
    if ((at = put_u16str(buf, size, at, text)) < 0)
        return at;
    if (size - at < 2)
        return seterr(E_BADARG, "men_itemreq");
    be_put16(buf + at, static_cast<uint16_t>(second));
    at += 2;
    if (level <= 1) {
        if ((at = put_u16str(buf, size, at, u"")) < 0)
            return at;
        if ((at = put_u16str(buf, size, at, u"")) < 0)
            return at;
    }
    *word_out = word;
    *key_out = sentkey;
    return at;
}

int men_titlereq(uint8_t *buf, int size, const char16_t *title)
{
    if (size < 4)
        return seterr(E_BADARG, "men_titlereq");
    buf[0] = 14;
    buf[1] = 1;
    buf[2] = 98;
    // At most 253 bytes of string data.
    int room = size - 3 < 255 ? size - 3 : 255;
    return put_u16str(buf, 3 + room, 3, title);
}

int reb_args(const char *text, const char *lang, const char *service, bool server, char **argv, int max,
             char *store, int size)
{
    int n = 0, used = 0;
    auto add = [&](const char *s) {
        int len = static_cast<int>(std::strlen(s)) + 1;
        if (n >= max - 1 || used + len > size)
            return;
        std::memcpy(store + used, s, static_cast<size_t>(len));
        argv[n++] = store + used;
        used += len;
    };
    add(info_progpath());
    add("-l");
    add(lang ? lang : "");
    add("-p");
    const char *flags[3];
    int nf = info_startflags(flags);
    for (int i = 0; i < nf; ++i)
        add(flags[i]);
    if (server) {
        add("-s");
        add(service ? service : "");
    }
    add(text ? text : "");
    argv[n] = nullptr;
    return n;
}

void run_register()
{
    ins_reg(I_RUN, trt_i);
    ins_reg(I_PMT, edt_i);
    ins_reg(I_EDI, edt_i);
    ins_reg(I_MEN, men_i);
    ins_reg(I_ADDITM, additm_i);
    ins_reg(I_ADDMEN, additm_i);
    ins_reg(I_REB, reb_i);
    ins_reg(I_NAP, nap_i);
}
