// mailsend: sends the mail message described on standard input.
#include "tools/mailsend/smtp.h"

int main(int argc, char **argv) { return mail_main(argc, argv); }
