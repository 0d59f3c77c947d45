// Switch of the fast paths: the resolved-variable access, the integer
// operations and the cheap call levels each have a general path that gives
// the same results.  Tests turn the fast paths off to compare the two over
// generated cases; nothing else sets it.
#pragma once

extern bool kvl_general; // true: every operation takes its general path
