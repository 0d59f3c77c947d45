// The print and interface-instruction channel: one channel at a time,
// either the client channel or a print server (program kind 5) on a named
// host.  Instructions open it with their code (class 18), exchange lines,
// integers or values, and close it.  In stream mode lines travel as blocks
// (status 0, 32-bit length, bytes) through a 1024-byte line buffer and an
// empty block ends them; otherwise each line is a length-byte string.
#include <cstdio>
#include <cstring>

#include "comm/chan.h"
#include "engine/ui/cli.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

constexpr int LP_BUF = 1024;

struct lp_state {
    int ch;         // the print channel, 0 none
    bool separate;  // a print server's channel (not the client's)
    bool stream;    // lines as blocks
    int pending;    // output bytes in buf
    int rpos, held; // input: read position and bytes held
    uint8_t buf[LP_BUF + 1];
};
lp_state L;

struct lp_code {
    int opcode, code;
};
constexpr lp_code codes[] = {{I_REPORT, 1},   {I_SEND, 5},     {I_SELDEST, 6}, {I_SELIMP, 7},  {I_CALLOCX, 8},
                             {I_CALLILOG, 9}, {I_LISTIMP, 10}, {I_GETUI, 11},  {I_CALLUI, 12}, {I_ASKUI, 13}};

int send_frame(int ch, const cli_req *q)
{
    if (q->bad)
        return seterr(E_BADARG, "lp_open");
    return com_send(ch, 0, q->data, q->len);
}

int ident_line(const char *key, const char *value)
{
    char line[64];
    std::snprintf(line, sizeof line, "%s\x01%s", key, value);
    return lp_write(line);
}

} // namespace

int lp_ident(int ch, int level, bool session_order)
{
    int save_ch = L.ch;
    bool save_stream = L.stream;
    L.ch = ch;
    L.stream = true;
    L.pending = L.rpos = L.held = 0;
    char proto[16];
    std::snprintf(proto, sizeof proto, "150%3.3d", level);
    int r = ident_line("UIAction=", "SetTechnoVers");
    if (r >= 0)
        r = ident_line("Id=", "7");
    if (r >= 0)
        r = session_order ? ident_line("Version=", CLI_VERSTEXT) : ident_line("Protocol=", proto);
    if (r >= 0)
        r = session_order ? ident_line("Protocol=", proto) : ident_line("Version=", CLI_VERSTEXT);
    if (r >= 0)
        r = lp_flush();
    // The answer lines are read and not used.
    char line[LP_BUF + 1];
    while (r >= 0 && (r = lp_rdline(line, sizeof line)) > 0) {
    }
    L.stream = save_stream;
    L.pending = L.rpos = L.held = 0;
    if (session_order)
        L.ch = save_ch;
    return r < 0 ? r : 0;
}

int lp_open(const char *dest, int opcode)
{
    int code = 0;
    for (const lp_code &c : codes)
        if (c.opcode == opcode)
            code = c.code;
    if (!code)
        return seterr(E_BADARG, kwname(KW_INSTR, opcode));
    cli_req q;
    req_begin(&q, RC_PRINT, code);
    if (code == 1) {
        req_b(&q, 0);
        req_b(&q, 0);
        for (int i = 0; i < 3; i++)
            req_s(&q, "");
    }
    lp_close(0);
    L.stream = code != 1 && code != 5;
    L.pending = L.rpos = L.held = 0;
    if (dest && dest[0] && std::strcmp(dest, "#") != 0) {
        int ch = 0;
        int r = com_open(dest, 5, nullptr, &ch);
        if (r < 0)
            return r;
        L.ch = ch;
        L.separate = true;
        cli_req id;
        req_begin(&id, RC_PRINT, 12);
        bool stream = L.stream;
        r = send_frame(ch, &id);
        if (r >= 0)
            r = lp_ident(ch, com_level(ch), false);
        L.stream = stream;
        if (r >= 0)
            r = send_frame(ch, &q);
        if (r < 0) {
            lp_close(0);
            return r;
        }
        return 0;
    }
    // A batch session's channel comes with its first request; its local
    // responder answers the exchange.
    if (!cli_batch() && !cli_channel())
        return seterr(E_NOTSUP, kwname(KW_INSTR, opcode));
    int r = cli_send(&q, 0);
    if (r < 0)
        return r;
    L.ch = cli_channel();
    L.separate = false;
    return 0;
}

int lp_close(int status)
{
    if (L.ch && L.separate) {
        cli_req q;
        req_begin(&q, RC_PRINT, 2);
        req_b(&q, status);
        if (send_frame(L.ch, &q) < 0 || com_flush(L.ch) < 0)
            clrerr(); // the server is gone: its channel goes all the same
        com_free(L.ch);
    } else if (L.ch && cli_batch()) {
        // The local responder drops what the exchange left in its request
        // buffer.
        int r = com_hook(L.ch);
        if (r < 0)
            clrerr();
    }
    L.ch = 0;
    L.separate = false;
    L.pending = L.rpos = L.held = 0;
    return 0;
}

int lp_write(const char *text)
{
    if (!L.ch)
        return seterr(E_BADARG, "lp_write");
    int n = static_cast<int>(std::strlen(text ? text : ""));
    if (!L.stream)
        return com_putstr(L.ch, text ? text : "");
    // (An empty buffer is never sent: an empty block ends the lines.)
    if (L.pending > 0 && L.pending + n > LP_BUF - 1) {
        int r = com_putsblk(L.ch, L.buf, L.pending);
        L.pending = 0;
        if (r < 0)
            return r;
    }
    // A line that does not fit one block goes as full blocks; its rest
    // and the newline stay pending.  The reader joins the pieces.
    while (n >= LP_BUF) {
        int r = com_putsblk(L.ch, text, LP_BUF);
        if (r < 0)
            return r;
        text += LP_BUF;
        n -= LP_BUF;
    }
    std::memcpy(L.buf + L.pending, text, static_cast<size_t>(n));
    L.pending += n;
    L.buf[L.pending++] = '\n';
    return 0;
}

int lp_wrval(val_rec *v)
{
    if (!v || v->kind != K_STR)
        return 0;
    char t8[256];
    wstoutf8(t8, v->text && wvarstr_text(v->text) ? wvarstr_text(v->text) : u"", sizeof t8, nullptr);
    return lp_write(t8);
}

int lp_flush()
{
    if (!L.ch)
        return seterr(E_BADARG, "lp_flush");
    if (!L.stream)
        return com_flush(L.ch);
    int r = 0;
    if (L.pending > 0)
        r = com_putsblk(L.ch, L.buf, L.pending);
    L.pending = 0;
    if (r >= 0)
        r = com_putsblk(L.ch, nullptr, 0);
    return r < 0 ? r : 0;
}

int lp_rdline(char *buf, int size)
{
    if (!L.ch)
        return seterr(E_BADARG, "lp_rdline");
    if (size <= 0)
        return 0;
    if (!L.stream) {
        char s[256];
        int r = com_rcvstr(L.ch, s);
        if (r < 0)
            return r;
        std::snprintf(buf, static_cast<size_t>(size), "%s", s);
        return r;
    }
    int n = 0, last = 0;
    while (n < size - 1) {
        if (L.rpos >= L.held) {
            L.rpos = L.held = 0;
            last = com_rcvblk(L.ch, L.buf, LP_BUF);
            if (last <= 0)
                break;
            L.held = last;
        }
        char c = static_cast<char>(L.buf[L.rpos++]);
        buf[n++] = c;
        if (c == '\n')
            break;
    }
    buf[n] = 0;
    if (last < 0)
        return last;
    return n;
}

int lp_rdint(val_rec *v)
{
    if (!L.ch)
        return seterr(E_BADARG, "lp_rdint");
    uint8_t b[2];
    int r = com_rcv(L.ch, b, 2);
    if (r < 0)
        return r;
    v->kind = K_INT;
    v->integer = be_get16(b);
    return 0;
}

int lp_call(val_rec *v)
{
    if (!L.ch)
        return seterr(E_BADARG, "lp_call");
    int r = com_putval(L.ch, v);
    uint8_t st = 0, lb[2];
    if (r >= 0)
        r = com_rcvst(L.ch, &st);
    if (r >= 0)
        r = com_rcv(L.ch, lb, 2);
    if (r < 0)
        return r;
    int n = be_get16(lb);
    // The answer text is read and not kept (at most 256 bytes accepted).
    uint8_t text[256];
    for (int left = n; left > 0;) {
        int part = left > 256 ? 256 : left;
        if ((r = com_rcv(L.ch, text, part)) < 0)
            return r;
        left -= part;
    }
    return n;
}
