// mailsend's sending side: the SMTP dialogue (HELO, MAIL FROM, RCPT TO,
// DATA, ".", QUIT) and the MIME writer that turns the message tree of
// mail.h into the message's lines.
//
// Results: 0 or more on success, minus an error number (seterr) on
// failure.  An SMTP refusal is error 25 named by the server's reply text;
// connection and stream failures carry the mapped errno and the failing
// call's name; a malformed tree is error 26 ("Entete", "Type de Contenu");
// an unreadable file the mapped errno and the file's name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int SMTP_LINE = 1024;    // longest reply line kept
constexpr int SMTP_HOSTMAX = 255;  // -r and -s values
constexpr int MAIL_B64LINE = 72;   // base64 characters per line (18 groups)
constexpr int MAIL_QPLINE = 72;    // quoted-printable line, soft break included
constexpr int MAIL_FILELINE = 255; // a file's lines as read

// One SMTP session: the reading and the writing stream over one connection.
struct smtp_sess {
    FILE *in;
    FILE *out;
    bool verbose;               // echo each line sent, print each reply
    int code;                   // code of the last reply
    char reply[SMTP_LINE + 1];  // text of the last reply line
    char local[256];            // this host's canonical name
    char msgid[300];            // Content-ID template (mail_msgid)
    int msgno;                  // next Content-ID number
};

// ---- the dialogue
int smtp_connect(smtp_sess *s, const char *host, const char *local);
int smtp_mailfrom(smtp_sess *s, const char *host, const char *local, const char *sender);
int smtp_rcpt(smtp_sess *s, const char *address);
int smtp_data(smtp_sess *s);
// Sends "." then QUIT and closes the streams; *stage: 1 at ".", 2 at QUIT.
int smtp_end(smtp_sess *s, int *stage);
// Sends a command line and reads its reply; the reply's code.
int smtp_cmd(smtp_sess *s, const char *command);
// Sends a command and expects the reply code want (else error 25 named by
// the reply text).
int smtp_expect(smtp_sess *s, const char *command, int want);
// Writes a line and CR LF.  In the message data (data set) a line that
// begins with "." goes with one more "." in front, and lines are gathered
// until the next command; outside it each line is sent at once.
int smtp_putline(smtp_sess *s, const char *line, size_t len, int data);
// Reads one reply (its continued lines included): its code.
int smtp_replies(smtp_sess *s);
// Reads one reply line: 1 when it is continued, 0 when it is the last, 0
// with code -1 at the end of input.
int smtp_reply(smtp_sess *s);
void smtp_close(smtp_sess *s);

// ---- the message
// Sends the message tree (root node) to host from sender: the whole
// session.  Returns 0, or the failure; *stage tells where it happened: 0
// before the end of the data, 1 at the final ".", 2 at QUIT.
int mail_send(const char *host, const char *sender, int root, bool verbose, int *stage);
// The recipients of the To, Cc and Bcc fields of the root.
int mail_rcpts(smtp_sess *s, int root);
// Splits a field value into addresses (";" first, else ","), blanks
// trimmed, empty ones left out; calls fn for each.
int mail_addresses(const char *value, int (*fn)(void *arg, const char *address), void *arg);
int mail_part(smtp_sess *s, int node, int depth);
int mail_hdrs(smtp_sess *s, int fields);
int mail_ctype(smtp_sess *s, int ctype);
// The next Content-ID into out (300 bytes).
char *mail_msgid(smtp_sess *s, char *out);
// Checks the parts' file names before anything is sent: a name over 259
// characters is an error naming it.
int mail_check(int root);

// ---- encoders (pure: tests compare them with other encoders)
// Base64 of n bytes (n a multiple of 3 except for the last group) into out;
// the characters written.
size_t mail_b64(const uint8_t *in, size_t n, char *out);
// Quoted-printable of one text: calls line(arg, text, len) for each
// encoded line (lines of at most 72 characters, soft breaks "="); the text
// is one line whose end ends the last encoded line.
using mail_linefn = int (*)(void *arg, const char *text, size_t len);
int mail_qp(const uint8_t *in, size_t n, mail_linefn line, void *arg);
// The QP form of one byte, appended at out: the characters written (1 or 3).
int mail_qpbyte(uint8_t c, char *out);

// The program: options, parse of standard input, sending.  Returns the
// exit status.
int mail_main(int argc, char **argv);
