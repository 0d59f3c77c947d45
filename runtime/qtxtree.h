// Name tree: per open archive, a balanced search tree (AVL) of the object
// names of its index, answering "is this object archived" without reading
// the index file.
#pragma once

int ind_tree(int slot);                   // (re)build; 0 or error
int ind_look(int slot, const char *name); // 1 found, -1 not
void ind_treefree(int slot);              // drops the slot's tree
// Name of the root (13 bytes) and its balance; -2 for an empty tree.
int ind_treeroot(int slot, char *name);
