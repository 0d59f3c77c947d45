// The instructions Saxparse (203), Opldap (204), Clldap (205), Srldapbs,
// Srldaplv, Srldaptr (206-208) and Nxldap (209): operands evaluated, then
// engine/data/saxins and engine/data/ldcins do the work.
//
//   Saxparse  w3 a variable reference to a long text (kind 381), else
//             error 70 "Saxparse" (error 70 with the variable's name for
//             another kind); the handlers run through call_sub.
//   Opldap    w3 the server node (w0 host, w2 port, w3 user, w4 password),
//             w4 the connection name, w5 the TLS chain (texts from its w2)
//   Clldap, Nxldap  w3 the connection name
//   Srldap..  w3 the Filter node (w2 the Sized chain, w3 base, w4 filter),
//             w4 the attribute list (w3 variable, w4 name), w5 the name
// Texts that are not texts are error 10 with the keyword; a connection
// name with a class is error 7.  fstat receives the searches' status.
#pragma once

// Registers the handlers (the data family's registration calls it).
void dir_register();
// Start-up, once the system variables exist: kvlsax and the connection
// table.  0 or an error.
int dir_varinit();
