// Splay tree: a self-adjusting binary search tree keyed by caller-defined
// keys.
//
// Every lookup, insertion and removal first splays the tree around its key,
// bringing the key or a neighbour of it to the root, so keys used repeatedly
// are found in few steps. The DWARF reader keeps its compilation units in
// one, keyed by the range of debugging-information offsets each covers.
//
// Keys and values are machine words (a pointer or an integer). They belong
// to the caller unless delete functions are given, which the tree then calls
// on each key or value it drops. Nodes come from the tree's allocator; with
// the default one (checked allocation) running out of memory ends the
// process.
#pragma once

#include <cstddef>
#include <cstdint>

using splay_tree_key = uintptr_t;
using splay_tree_value = uintptr_t;

struct splay_tree_node {
  splay_tree_key key;
  splay_tree_value value;
  splay_tree_node *left;  // keys less than key
  splay_tree_node *right; // keys greater than key
};

// Negative, zero or positive as a is less than, equal to or greater than b.
using splay_tree_compare_fn = int (*)(splay_tree_key a, splay_tree_key b);
using splay_tree_delete_key_fn = void (*)(splay_tree_key key);
using splay_tree_delete_value_fn = void (*)(splay_tree_value value);
using splay_tree_alloc_fn = void *(*)(size_t size, void *data);
using splay_tree_dealloc_fn = void (*)(void *ptr, void *data);
using splay_tree_foreach_fn = int (*)(splay_tree_node *node, void *data);

struct splay_tree {
  splay_tree_node *root;
  splay_tree_compare_fn comp;
  splay_tree_delete_key_fn delete_key;     // may be null
  splay_tree_delete_value_fn delete_value; // may be null
  splay_tree_alloc_fn allocate;            // for nodes
  splay_tree_dealloc_fn deallocate;        // for nodes and the record
  void *allocate_data;                     // passed to both
};

// The record and the nodes from checked_malloc, released with free.
splay_tree *splay_tree_create(splay_tree_compare_fn compare, splay_tree_delete_key_fn delete_key,
                              splay_tree_delete_value_fn delete_value);
// The record and the nodes from alloc(size, data), which must not return null.
splay_tree *splay_tree_create_custom(splay_tree_compare_fn compare,
                                     splay_tree_delete_key_fn delete_key,
                                     splay_tree_delete_value_fn delete_value,
                                     splay_tree_alloc_fn alloc, splay_tree_dealloc_fn dealloc,
                                     void *data);
// The record from record_alloc, the nodes from node_alloc.
splay_tree *splay_tree_create_custom_split(splay_tree_compare_fn compare,
                                           splay_tree_delete_key_fn delete_key,
                                           splay_tree_delete_value_fn delete_value,
                                           splay_tree_alloc_fn record_alloc,
                                           splay_tree_alloc_fn node_alloc,
                                           splay_tree_dealloc_fn dealloc, void *data);
// Deletes every key and value, frees every node and then the record.
void splay_tree_destroy(splay_tree *sp);

// The node now holding key (the root). An equal key already present has its
// old key and value deleted and replaced.
splay_tree_node *splay_tree_insert(splay_tree *sp, splay_tree_key key, splay_tree_value value);
// The node with an equal key, or null; splays either way.
splay_tree_node *splay_tree_lookup(splay_tree *sp, splay_tree_key key);
// Removes the node with an equal key, deleting its key and value.
void splay_tree_remove(splay_tree *sp, splay_tree_key key);
// The leftmost and rightmost nodes, without splaying; null for an empty tree.
splay_tree_node *splay_tree_min(splay_tree *sp);
splay_tree_node *splay_tree_max(splay_tree *sp);
// The node with the largest key less than key, or the smallest key greater
// than key; null when there is none.
splay_tree_node *splay_tree_predecessor(splay_tree *sp, splay_tree_key key);
splay_tree_node *splay_tree_successor(splay_tree *sp, splay_tree_key key);
// Calls fn on every node in increasing key order; stops at and returns the
// first non-zero result, else returns 0.
int splay_tree_foreach(splay_tree *sp, splay_tree_foreach_fn fn, void *data);

// The default allocator (checked_malloc) and deallocator (free).
void *splay_tree_default_alloc(size_t size, void *data);
void splay_tree_default_free(void *ptr, void *data);

// Ready-made comparison and delete functions.
int splay_tree_compare_ints(splay_tree_key a, splay_tree_key b);     // as signed ints
int splay_tree_compare_pointers(splay_tree_key a, splay_tree_key b); // as unsigned words
int splay_tree_compare_strings(splay_tree_key a, splay_tree_key b);  // by strcmp
void splay_tree_free_key(splay_tree_key key);                        // calls free
