// Name tree of an open archive: an AVL tree of the index's names.
#include "runtime/qtxtree.h"

#include <cstring>

#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/qtx.h"
#include "runtime/qtxind.h"

namespace {

// Keeps a slot's archive names in memory so that a look-up needs no file access. ind_tree drops
// the old tree, lists the index's names into a temporary pool, copies them into one node array and
// links them one by one through insert, which rebalances on the way back up. ind_look then walks
// the links from the root. The tree is a snapshot: later changes to the index show only after
// another ind_tree.
struct tnode {
    int32_t gt; // subtree of greater names (index + 1, 0 = none)
    int32_t lt; // subtree of smaller names
    int8_t bal; // +1: the greater side is one level deeper
    char name[QTX_NAMELEN + 1];
};

struct ttree {
    tnode *nodes; // one array per slot, in the shared pool
    int32_t root; // 0 = empty
    int (*cmp)(const char *, const char *);
};

pool_hdl tree_pool;
ttree trees[QTX_SLOTS];

// Compares at most QTX_NAMELEN characters, so a longer name given to ind_look matches on its
// leading part alone.
int name_cmp(const char *a, const char *b) { return std::strncmp(a, b, QTX_NAMELEN); }

// Turns a link into its node: link 1 is nodes[0]. Link 0 means no node and must be ruled out
// first.
tnode &N(ttree &t, int32_t i) { return t.nodes[i - 1]; }

// Leaves the balances alone; the caller sets them and stores the returned link where x hung.
int32_t rot_left(ttree &t, int32_t x) // x's greater child rises
{
    int32_t y = N(t, x).gt;
    N(t, x).gt = N(t, y).lt;
    N(t, y).lt = x;
    return y;
}

int32_t rot_right(ttree &t, int32_t x) // x's smaller child rises
{
    int32_t y = N(t, x).lt;
    N(t, x).lt = N(t, y).gt;
    N(t, y).gt = x;
    return y;
}

// Inserts node k under *at; returns true when the subtree grew in height.
bool insert(ttree &t, int32_t *at, int32_t k)
{
    if (*at == 0) {
        *at = k;
        return true;
    }
    int32_t x = *at;
    // Equal names go to the greater side, so duplicates are kept rather than refused.
    bool greater = t.cmp(N(t, k).name, N(t, x).name) >= 0;
    if (greater) {
        // Passing the link's address lets the nested call replace this subtree's root when it
        // rotates.
        if (!insert(t, &N(t, x).gt, k))
            return false;
        // The shorter side caught up, so the height is unchanged and the ancestors need no update.
        if (N(t, x).bal < 0) {
            N(t, x).bal = 0;
            return false;
        }
        if (N(t, x).bal == 0) {
            N(t, x).bal = 1;
            return true;
        }
        int32_t y = N(t, x).gt;
        if (N(t, y).bal > 0) { // single rotation
            *at = rot_left(t, x);
            N(t, x).bal = 0;
            N(t, y).bal = 0;
        } else { // double rotation
            // Inserting A, C, B ends here with x = A, y = C, z = B: C turns right under B, then A
            // turns left, leaving B on top with A and C below.
            int32_t z = N(t, y).lt;
            N(t, x).gt = rot_right(t, y);
            *at = rot_left(t, x);
            // z's two subtrees are shared out between x and y, so z's old balance decides theirs
            // and must be read before it is cleared.
            N(t, x).bal = N(t, z).bal > 0 ? -1 : 0;
            N(t, y).bal = N(t, z).bal < 0 ? 1 : 0;
            N(t, z).bal = 0;
        }
        // Either rotation brings the subtree back to its height before the insertion.
        return false;
    }
    if (!insert(t, &N(t, x).lt, k))
        return false;
    if (N(t, x).bal > 0) {
        N(t, x).bal = 0;
        return false;
    }
    if (N(t, x).bal == 0) {
        N(t, x).bal = -1;
        return true;
    }
    int32_t y = N(t, x).lt;
    if (N(t, y).bal < 0) {
        *at = rot_right(t, x);
        N(t, x).bal = 0;
        N(t, y).bal = 0;
    } else {
        int32_t z = N(t, y).gt;
        N(t, x).lt = rot_left(t, y);
        *at = rot_right(t, x);
        N(t, x).bal = N(t, z).bal < 0 ? 1 : 0;
        N(t, y).bal = N(t, z).bal > 0 ? -1 : 0;
        N(t, z).bal = 0;
    }
    return false;
}

} // namespace

void ind_treefree(int slot)
{
    if (slot < 1 || slot >= QTX_SLOTS)
        return;
    ttree &t = trees[slot];
    if (t.nodes && tree_pool)
        kvg_memfree(tree_pool, t.nodes);
    t.nodes = nullptr;
    t.root = 0;
}

int ind_tree(int slot)
{
    if (slot < 1 || slot >= QTX_SLOTS || qtx_tab[slot].ind == 0)
        return seterr(E_BADARG, "ind_tree");
    // Done first, so an error further on leaves the slot without a tree and ind_look answers -1.
    ind_treefree(slot);
    ttree &t = trees[slot];
    t.cmp = name_cmp;
    if (!tree_pool || kvg_curhdl(tree_pool) != tree_pool) {
        tree_pool = kvg_newpool(nullptr, nullptr);
        if (!tree_pool)
            return -errlast();
    }
    int h = qtx_tab[slot].ind;
    int64_t count = ind_count(h);
    if (count < 0)
        return static_cast<int>(count);
    pool_hdl tmp = kvg_newpool(nullptr, nullptr);
    if (!tmp)
        return -errlast();
    auto **names = static_cast<char **>(kvg_malloc(tmp, static_cast<size_t>(count + 1) * sizeof(char *)));
    int n = names ? ind_list(h, tmp, names, "*") : -errlast();
    if (n < 0) {
        kvg_free(tmp);
        return n;
    }
    if (n > 0) {
        t.nodes = static_cast<tnode *>(kvg_malloc(tree_pool, static_cast<size_t>(n) * sizeof(tnode)));
        if (!t.nodes) {
            int e = -errlast();
            kvg_free(tmp);
            return e;
        }
    }
    for (int i = 0; i < n; i++) {
        tnode &nd = t.nodes[i];
        nd.gt = nd.lt = 0;
        nd.bal = 0;
        // The names lie in tmp, which is freed below, so each node needs its own copy.
        std::memcpy(nd.name, names[i], QTX_NAMELEN + 1);
        insert(t, &t.root, i + 1);
    }
    kvg_free(tmp);
    return 0;
}

int ind_look(int slot, const char *name)
{
    if (slot < 1 || slot >= QTX_SLOTS)
        return -1;
    ttree &t = trees[slot];
    if (!t.nodes || !t.cmp)
        return -1;
    int32_t x = t.root;
    while (x) {
        int c = t.cmp(name, N(t, x).name);
        if (c == 0)
            return 1;
        x = c < 0 ? N(t, x).lt : N(t, x).gt;
    }
    return -1;
}

// Root name and balance of a slot's tree (tests).
int ind_treeroot(int slot, char *name)
{
    // -2 cannot be mistaken for a balance, which stays within -1 to 1.
    if (slot < 1 || slot >= QTX_SLOTS || !trees[slot].nodes || !trees[slot].root)
        return -2;
    tnode &r = N(trees[slot], trees[slot].root);
    std::memcpy(name, r.name, QTX_NAMELEN + 1);
    return r.bal;
}
