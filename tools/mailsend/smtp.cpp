// The SMTP dialogue of mailsend: strictly one command, then its reply.
#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "comm/xport.h"
#include "runtime/err.h"
#include "tools/mailsend/smtp.h"

namespace {

// Carries the session from connection to close over two buffered streams on one socket. A command
// passes from smtp_expect through smtp_cmd to smtp_putline, which flushes it, and smtp_replies
// then reads up to the last reply line. Data lines are only buffered and get no reply of their
// own. The calls must follow the order smtp_mailfrom, smtp_rcpt, smtp_data, data lines, and
// smtp_close is due after a failure too.
constexpr size_t OUTBUF = 64 * 1024; // the data's lines leave in blocks

int stream_fail(const char *name) { return seterr_errno(name); }

// A write that failed: the connection went away or broke.
int write_fail() { return seterr(-syserr(errno ? errno : EPIPE), "Reponse SMTP"); }

} // namespace

int smtp_putline(smtp_sess *s, const char *line, size_t len, int data)
{
    if (s->verbose) {
        std::fwrite(line, 1, len, stdout);
        std::fputc('\n', stdout);
    }
    // Cleared so that a value found after a failure belongs to this call; if it is still 0, a
    // general error number is used.
    errno = 0;
    bool ok = true;
    // A data line that starts with a dot gets a second one, ".x" going out as "..x", or a lone "."
    // would end the message early. The real final "." is sent as a command and stays single.
    if (data && len > 0 && line[0] == '.')
        ok = std::fputc('.', s->out) != EOF;
    ok = ok && std::fwrite(line, 1, len, s->out) == len && std::fputs("\r\n", s->out) != EOF;
    // A command must leave now, because its reply is read next.
    if (ok && !data)
        ok = std::fflush(s->out) == 0;
    if (!ok)
        return write_fail();
    if (std::ferror(s->in))
        return seterr(-syserr(errno ? errno : EIO), "Reponse SMTP");
    return 0;
}

// Returns 1 when more lines follow, 0 for the last line and minus an error on failure. "250-SIZE"
// gives code 250, reply "SIZE" and 1. The end of the input also gives 0, but leaves the code at
// -1.
int smtp_reply(smtp_sess *s)
{
    char line[SMTP_LINE + 2];
    s->code = -1;
    s->reply[0] = 0;
    errno = 0;
    if (!std::fgets(line, sizeof line - 1, s->in)) {
        if (std::ferror(s->in))
            return seterr(-syserr(errno ? errno : EIO), "Reponse SMTP");
        return 0;
    }
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
        line[--n] = 0;
        if (n > 0 && line[n - 1] == '\r')
            line[--n] = 0;
    } else {
        // A longer line: the rest is read and dropped.
        int c;
        while ((c = std::fgetc(s->in)) != EOF && c != '\n') {
        }
    }
    const char *p = line;
    while (*p && !std::isdigit(static_cast<unsigned char>(*p)))
        p++;
    int code = 0;
    // The limit keeps the code at 999999 or less, so it cannot overflow.
    while (std::isdigit(static_cast<unsigned char>(*p)) && code < 100000)
        code = code * 10 + (*p++ - '0');
    int cont = *p == '-';
    if (cont)
        p++;
    while (*p == ' ' || *p == '\t')
        p++;
    s->code = code;
    size_t tl = std::strlen(p) < SMTP_LINE ? std::strlen(p) : SMTP_LINE;
    std::memcpy(s->reply, p, tl);
    s->reply[tl] = 0;
    return cont;
}

int smtp_replies(smtp_sess *s)
{
    int r;
    while ((r = smtp_reply(s)) == 1) {
    }
    if (r < 0)
        return r;
    // The connection ended before a last reply line came.
    if (s->code < 0)
        return seterr(E_SYSTEM, "smtp");
    if (s->verbose) {
        std::printf("%d : %s\n", s->code, s->reply);
        std::fflush(stdout);
    }
    return s->code;
}

int smtp_cmd(smtp_sess *s, const char *command)
{
    int r = smtp_putline(s, command, std::strlen(command), 0);
    return r < 0 ? r : smtp_replies(s);
}

// A null command only waits for a reply, as the greeting needs. A refusal records the server's own
// text as the error's name, which is what main prints.
int smtp_expect(smtp_sess *s, const char *command, int want)
{
    int r = command ? smtp_cmd(s, command) : smtp_replies(s);
    if (r < 0)
        return r;
    if (r != want)
        return seterr(E_SYSTEM, s->reply);
    return 0;
}

int smtp_connect(smtp_sess *s, const char *host, const char *local)
{
    // 1. The service's port and the connection.
    struct servent *se = getservbyname("smtp", "tcp");
    if (!se)
        return seterr(E_NOTFOUND, "getservbyname");
    int fd = tcpopen(host, ntohs(static_cast<uint16_t>(se->s_port)));
    if (fd < 0)
        return fd;
    // 2. A reading stream on the socket, a writing one on its duplicate.
    int wfd = dup(fd);
    s->in = fdopen(fd, "r");
    s->out = wfd >= 0 ? fdopen(wfd, "w") : nullptr;
    if (!s->in || !s->out) {
        // Recorded before the closes below, which may change errno.
        int r = stream_fail("fdopen");
        if (s->in)
            std::fclose(s->in);
        else
            close(fd);
        if (wfd >= 0)
            close(wfd);
        // Leaves nothing for the caller's smtp_close to close again.
        s->in = s->out = nullptr;
        return r;
    }
    // The buffer must be set before the first write to the stream.
    std::setvbuf(s->out, nullptr, _IOFBF, OUTBUF);
    // 3. The greeting, then HELO.
    int r = smtp_expect(s, nullptr, 220);
    // The streams stay open on a refusal; the caller closes them.
    if (r < 0)
        return r;
    char cmd[300];
    std::snprintf(cmd, sizeof cmd, "HELO %s", local);
    return smtp_expect(s, cmd, 250);
}

int smtp_mailfrom(smtp_sess *s, const char *host, const char *local, const char *sender)
{
    int r = smtp_connect(s, host, local);
    if (r < 0)
        return r;
    char cmd[300];
    std::snprintf(cmd, sizeof cmd, "MAIL FROM:<%s>", sender);
    return smtp_expect(s, cmd, 250);
}

int smtp_rcpt(smtp_sess *s, const char *address)
{
    // An address from mail_addresses has at most 255 characters, so the command needs at most 266
    // bytes.
    char cmd[300];
    std::snprintf(cmd, sizeof cmd, "RCPT TO:<%s>", address);
    return smtp_expect(s, cmd, 250);
}

int smtp_data(smtp_sess *s) { return smtp_expect(s, "DATA", 354); }

// Closing the output stream sends what is still buffered. The null pointers make a second call do
// nothing.
void smtp_close(smtp_sess *s)
{
    if (s->out)
        std::fclose(s->out);
    if (s->in)
        std::fclose(s->in);
    s->in = s->out = nullptr;
}
