/* ---- the screen language: a screen box over entries; every block line
   of a field, column or item is a statement (without the data and
   interface statements).  Positions and sizes are two expressions chained
   through word 5. */

screen  : s_pos '\t' s_size s_opt_page '\n' s_entries
                {
                    int w1 = $4.v ? $4.v : node($1, N_EMPTY).v;
                    pars_tok b = typed(node($1, MSK_BOX, $6.v, $1.v, $3.v), w1);
                    P()->entry = b.v;
                }
        ;

s_entries : s_entry
        | s_entries '\n' s_entry        { $$ = append($1, $3); }
        ;

s_entry   : /* empty */               { $$ = node(pars_here(0), N_EMPTY); }
        | s_box
        | s_label
        | s_text
        | s_field
        | s_column
        ;

s_box     : '<' '\n' s_pos '\t' s_size s_opt_title '\n' s_entries '\n' '>'
                {
                    int w1 = $6.v ? $6.v : node($1, N_EMPTY).v;
                    $$ = typed(node($1, MSK_BOX, $8.v, $3.v, $5.v), w1);
                }
        ;

/* A label's second part is an integer constant, a text's the first value
   of its size: both read as an expression, the next token decides. */
s_label   : s_pos '\t' expr '\t' s_size '\t' expr
                {
                    const prg_node *k = prg_exp(P(), $3.v);
                    if (k->w[0] != N_LDINT) FAIL($3, 21, 18);
                    $$ = typed(node($1, MSK_LABEL, $7.v, $1.v, k->w[2]), $5.v);
                }
        ;

s_text    : s_pos '\t' expr ',' expr '\t' expr
                                    { $$ = node($1, MSK_TEXT, $7.v, $1.v, append($3, $5).v); }
        ;

s_field   : '{' '\n' s_decl '\n' s_display '\n' s_pair_line '\n' stmt_list '}'
                                    { $$ = typed(node($1, MSK_FIELD, $3.v, $5.v, $9.v), $7.v); }
        ;

s_column  : '%' '\n' s_pos '\t' s_size '\n' s_size '\t' expr_list '\t' T_IDENT '\t' T_INTCONST s_opt_int '\n' stmt_list s_items '\n' '%'
                {
                    pars_tok body = typed(node($1, MSK_COLHEAD, $17.v, $7.v, $5.v), $9.v);
                    pars_tok head = typed(node($1, MSK_COLHEAD, $3.v, body.v, $13.v), $14.v);
                    $$ = node($1, MSK_COLUMN, node($11, MSK_DECL, $11.v).v, head.v, $16.v);
                }
        ;

s_items   : s_item
        | s_items '\n' s_item           { $$ = append($1, $3); }
        ;

s_item    : '{' '\n' expr '\t' expr_list s_opt_int '\n' s_decl '\n' s_pair_line '\n' stmt_list '}'
                {
                    prg_exp(P(), $10.v)->w[1] = $3.v;
                    pars_tok disp = typed(node($5, MSK_DECL, 0, $5.v), $6.v);
                    $$ = typed(node($1, MSK_ITEM, $8.v, disp.v, $12.v), $10.v);
                }
        ;

s_decl    : T_IDENT '\t' T_INTCONST '\t' T_INTCONST
                                    { $$ = node($1, MSK_DECL, $1.v, $3.v, $5.v); }
        | T_IDENT '\t' T_INTCONST '\t' T_INTCONST '\t' T_INTCONST
                                    { $$ = typed(node($1, MSK_DECL, $1.v, $3.v, $5.v), $7.v); }
        ;

s_display : s_pos '\t' expr_list '\t' T_INTCONST s_opt_int
                                    { $$ = typed(node($1, MSK_DECL, $1.v, $3.v, $5.v), $6.v); }
        ;

s_pair_line: expr '\t' expr           { $$ = node($1, MSK_PAIR, 0, $1.v, $3.v); }
        ;

s_opt_page: /* empty */               { $$ = pars_here(0); }
        | '\t' T_FOLDER s_pos '\t' s_size   { $$ = node($2, MSK_PAGE, 0, $3.v, $5.v); }
        ;

s_opt_title: /* empty */              { $$ = pars_here(0); }
        | '\t' expr                 { $$ = $2; }
        ;

s_opt_int : /* empty */               { $$ = pars_here(0); }
        | '\t' T_INTCONST           { $$ = at($2, $2.v); }
        ;

s_pos     : expr ',' expr             { $$ = append($1, $3); }
        ;

s_size    : expr ',' expr             { $$ = append($1, $3); }
        ;
