// The process language grammar: its parse function and the values its
// instructions carry beside the language's numbers.
#pragma once

// Depth of nested loops a process may open.
inline constexpr int TRT_MAXLOOPS = 1000;

// w1 of a For: a range (start To end [Step step]) or a value list; over a
// table: the options With Lock / With Nohint.
enum : int {
    FOR_RANGE = 1,
    FOR_LIST = 2,
    FOR_PLAIN = 3,
    FOR_LOCK = 4,
    FOR_NOHINT = 11,
    FOR_LOCKHINT = 12,
};

// Link operators of a link condition (w4 of its Read instruction).
enum : int { LINK_EQUAL = 6, LINK_LIKE = 8 };

// Parses the current input of the run-time parser (pars_open) into its
// target: 0 accepted, 1 failed (the error detail and position are set).
// Run it through pars_run.
int trt_parse();
