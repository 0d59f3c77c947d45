// mailsend's main: the options, the description read from standard input,
// and the session that sends it.
//
//   mailsend [-r sender] [-s host] [-v]
//
// Exit status: 0 when the server accepted the message; 5 when the
// description does not parse; 2 when the scanner failed; the error's number
// when the session failed before the end of the data ("%s : Erreur No %d"
// on standard error); 1 when the final "." or QUIT failed, or for a sender
// or host that cannot be used.
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "comm/xport.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "tools/mailsend/mail.h"
#include "tools/mailsend/smtp.h"

namespace {

// The name of the effective user, from the user database (a batch job has
// no login name), else its number.
void user_name(char *out, size_t size)
{
    struct passwd *pw = getpwuid(geteuid());
    if (pw && pw->pw_name && pw->pw_name[0])
        std::snprintf(out, size, "%s", pw->pw_name);
    else
        std::snprintf(out, size, "%u", static_cast<unsigned>(geteuid()));
}

// A sender or host fit for a command line: not too long, no line end.
bool usable(const char *v) { return std::strlen(v) <= SMTP_HOSTMAX && !std::strpbrk(v, "\r\n"); }

int usage(const char *prog)
{
    std::fprintf(stderr, "Usage : %s [-v] [-r expediteur] [-s serveur]\n", prog);
    return 1;
}

int send_rcpt(void *arg, const char *address) { return smtp_rcpt(static_cast<smtp_sess *>(arg), address); }

} // namespace

int mail_addresses(const char *value, int (*fn)(void *arg, const char *address), void *arg)
{
    const char *p = value;
    while (*p) {
        // ";" wins over "," as the separator of the next address.
        const char *cut = std::strchr(p, ';');
        if (!cut)
            cut = std::strchr(p, ',');
        const char *end = cut ? cut : p + std::strlen(p);
        const char *a = p, *b = end;
        while (a < b && (*a == ' ' || *a == '\t'))
            a++;
        while (b > a && (b[-1] == ' ' || b[-1] == '\t'))
            b--;
        if (b > a) {
            char addr[MAIL_TOKMAX + 1];
            size_t n = static_cast<size_t>(b - a) < sizeof addr - 1 ? static_cast<size_t>(b - a) : sizeof addr - 1;
            std::memcpy(addr, a, n);
            addr[n] = 0;
            int r = fn(arg, addr);
            if (r < 0)
                return r;
        }
        p = cut ? cut + 1 : end;
    }
    return 0;
}

int mail_rcpts(smtp_sess *s, int root)
{
    const prg_node *m = mail_at(root);
    for (int p = m ? m->w[3] : 0, guard = 0; p && guard < 65536; guard++) {
        const prg_node *f = mail_at(p);
        const prg_node *name = f ? mail_at(f->w[3]) : nullptr;
        if (!f || !name)
            break;
        int code = name->w[3];
        if (code == MK_TO || code == MK_CC || code == MK_BCC) {
            prg_obj &o = mail_st().obj;
            const char *value = f->w[4] && f->w[4] <= o.t_ide.count ? prg_ide(&o, f->w[4]) : "";
            int r = mail_addresses(value, send_rcpt, s);
            if (r < 0)
                return r;
        }
        p = f->w[2];
    }
    return 0;
}

int smtp_end(smtp_sess *s, int *stage)
{
    *stage = 1;
    int r = smtp_expect(s, ".", 250);
    if (r >= 0) {
        *stage = 2;
        r = smtp_expect(s, "QUIT", 221);
    }
    smtp_close(s);
    return r;
}

int mail_send(const char *host, const char *sender, int root, bool verbose, int *stage)
{
    *stage = 0;
    static smtp_sess s; // reply and name buffers: kept off the stack
    std::memset(static_cast<void *>(&s), 0, sizeof s);
    s.verbose = verbose;
    // 1. This host's canonical name, and the server's.
    char local[256] = "", server[256];
    gethostname(local, sizeof local - 1);
    if (gethst(local, s.local, sizeof s.local, nullptr, 0) < 0) {
        clrerr();
        std::snprintf(s.local, sizeof s.local, "%s", local);
    }
    if (gethst(host, server, sizeof server, nullptr, 0) < 0) {
        clrerr();
        std::snprintf(server, sizeof server, "%s", s.local);
    }
    // 2. The sender.
    char from[600];
    if (sender) {
        std::snprintf(from, sizeof from, "%s", sender);
    } else {
        char user[256];
        user_name(user, sizeof user);
        std::snprintf(from, sizeof from, "%s@%s", user, s.local);
    }
    // 3 to 6. Envelope, data, the message.  A failure inside the data
    // leaves the session without its final ".": the server delivers nothing.
    int r = smtp_mailfrom(&s, server, s.local, from);
    if (r >= 0)
        r = mail_rcpts(&s, root);
    if (r >= 0)
        r = smtp_data(&s);
    if (r >= 0)
        r = mail_part(&s, root, 0);
    // 7. The end of the data, then QUIT.
    if (r >= 0)
        return smtp_end(&s, stage);
    smtp_close(&s);
    return r;
}

int mail_main(int argc, char **argv)
{
    // 1. Options; unknown ones are passed over.
    const char *sender = nullptr, *host = "localhost";
    bool verbose = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "r:s:v")) != -1) {
        switch (c) {
        case 'r': sender = optarg; break;
        case 's': host = optarg; break;
        case 'v': verbose = true; break;
        default: break;
        }
    }
    // A sender or host holding a line end would add commands of its own.
    if ((sender && !usable(sender)) || !usable(host))
        return usage(argc > 0 ? argv[0] : "mailsend");
    // A server that goes away shows as a failed write, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // 2. Memory, the store, the parse.  The budget lets the store reach its
    // own limits (16-bit positions: 65535 characters of body text, 65535
    // nodes) before memory runs out.
    Ini_malloc(MAIL_BUDGET_KB, 1);
    if (mail_begin(0) < 0) {
        std::fprintf(stderr, "%s : Erreur No %d\n", err_get().name, errlast());
        return errlast();
    }
    int p = mail_parse();
    if (p == 2) {
        std::fprintf(stderr, "%s\n", mail_st().fatal);
        return 2;
    }
    if (p == 3) {
        // The description is larger than the store can hold.
        std::fprintf(stderr, "%s : Erreur No %d\n", err_get().name[0] ? err_get().name : "stdin", errlast());
        return errlast();
    }
    if (p != 0)
        return 5;
    // 3. The files the parts name, then the session.
    int stage = 0;
    int r = mail_check(mail_st().root);
    if (r >= 0)
        r = mail_send(host, sender, mail_st().root, verbose, &stage);
    std::fflush(stdout);
    if (r >= 0)
        return 0;
    if (stage == 1 || stage == 2) {
        std::fprintf(stderr, stage == 1 ? "Message : Erreur %d\n" : "Quit : Erreur %d\n", -r);
        return 1;
    }
    std::fprintf(stderr, "%s : Erreur No %d\n", err_get().name, -r);
    return -r;
}
