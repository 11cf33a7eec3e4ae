// Splay tree: splaying, insertion, removal, neighbours and the walks.
#include "utility/splay_tree.h"

#include "utility/checked_alloc.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Keeps an ordered map whose keyed operations first rotate the search path, then do their work at
// or next to the root. Even a lookup relinks nodes, so it needs the same exclusive access as a
// change, while the minimum, maximum and full walk only follow links. Rotations alter child links
// and never move a node, so a node pointer stays good until that node is removed or the tree
// destroyed. The callbacks stored at creation serve each later call, and a node's contents are
// deleted before its memory is released.
void delete_contents(splay_tree *sp, splay_tree_node *n) {
  if (sp->delete_key) sp->delete_key(n->key);
  if (sp->delete_value) sp->delete_value(n->value);
}

// Rotates x, the left child of p, up in p's place (*pp is the link to p).
void rotate_up_from_left(splay_tree_node **pp, splay_tree_node *p, splay_tree_node *x) {
  // The right subtree of x holds keys between x and p, so it can hang left of p without breaking
  // the order: with p 5, x 3 and 4 under x, 4 ends up as the left child of 5.
  p->left = x->right;
  x->right = p;
  *pp = x;
}

// Rotates x, the right child of p, up in p's place.
void rotate_up_from_right(splay_tree_node **pp, splay_tree_node *p, splay_tree_node *x) {
  p->right = x->left;
  x->left = p;
  *pp = x;
}

// Brings the node with key, or the last node met on the search path for it,
// to the root, two levels at a time.
void splay(splay_tree *sp, splay_tree_key key) {
  if (!sp->root) return;
  for (;;) {
    splay_tree_node *n = sp->root;
    // Each round starts again from the current root, because the previous round replaced it.
    int cmp1 = sp->comp(key, n->key);
    if (cmp1 == 0) return;
    splay_tree_node *c = cmp1 < 0 ? n->left : n->right;
    if (!c) return;

    int cmp2 = sp->comp(key, c->key);
    // One rotation finishes the job when c holds the key or the path ends at c, since no
    // grandchild is left to lift.
    if (cmp2 == 0 || (cmp2 < 0 && !c->left) || (cmp2 > 0 && !c->right)) {
      if (cmp1 < 0)
        rotate_up_from_left(&sp->root, n, c);
      else
        rotate_up_from_right(&sp->root, n, c);
      return;
    }

    // The grandchild on the search path goes up twice: first in place of c,
    // then in place of the root.
    if (cmp1 < 0 && cmp2 < 0)
      rotate_up_from_left(&n->left, c, c->left);
    else if (cmp1 > 0 && cmp2 > 0)
      rotate_up_from_right(&n->right, c, c->right);
    else if (cmp1 < 0 && cmp2 > 0)
      rotate_up_from_right(&n->left, c, c->right);
    else
      rotate_up_from_left(&n->right, c, c->left);

    // The first rotation put the grandchild where c was, so the child link is read afresh here.
    // For the chain 3, 2, 1 and key 1, 1 first rises above 2, then above 3, leaving 3 as its right
    // child and 2 under 3.
    if (cmp1 < 0)
      rotate_up_from_left(&sp->root, n, n->left);
    else
      rotate_up_from_right(&sp->root, n, n->right);
  }
}

splay_tree_node *leftmost(splay_tree_node *n) {
  if (n)
    while (n->left)
      n = n->left;
  return n;
}

splay_tree_node *rightmost(splay_tree_node *n) {
  if (n)
    while (n->right)
      n = n->right;
  return n;
}

// Compares instead of subtracting, since a difference such as INT_MIN - 1 would overflow.
template <typename T> int three_way(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

} // namespace

void *splay_tree_default_alloc(size_t size, void *) {
  return checked_malloc(size);
}

void splay_tree_default_free(void *ptr, void *) {
  free(ptr);
}

splay_tree *splay_tree_create(splay_tree_compare_fn compare, splay_tree_delete_key_fn delete_key,
                              splay_tree_delete_value_fn delete_value) {
  return splay_tree_create_custom_split(compare, delete_key, delete_value, splay_tree_default_alloc,
                                        splay_tree_default_alloc, splay_tree_default_free, nullptr);
}

splay_tree *splay_tree_create_custom(splay_tree_compare_fn compare,
                                     splay_tree_delete_key_fn delete_key,
                                     splay_tree_delete_value_fn delete_value,
                                     splay_tree_alloc_fn alloc, splay_tree_dealloc_fn dealloc,
                                     void *data) {
  return splay_tree_create_custom_split(compare, delete_key, delete_value, alloc, alloc, dealloc,
                                        data);
}

splay_tree *splay_tree_create_custom_split(splay_tree_compare_fn compare,
                                           splay_tree_delete_key_fn delete_key,
                                           splay_tree_delete_value_fn delete_value,
                                           splay_tree_alloc_fn record_alloc,
                                           splay_tree_alloc_fn node_alloc,
                                           splay_tree_dealloc_fn dealloc, void *data) {
  // The record and the nodes may come from different allocators, but both go back through dealloc,
  // so it must accept memory from either.
  auto *sp = static_cast<splay_tree *>(record_alloc(sizeof(splay_tree), data));
  sp->root = nullptr;
  sp->comp = compare;
  sp->delete_key = delete_key;
  sp->delete_value = delete_value;
  sp->allocate = node_alloc;
  sp->deallocate = dealloc;
  sp->allocate_data = data;
  return sp;
}

void splay_tree_destroy(splay_tree *sp) {
  // Level by level without recursion, so a degenerate tree of any depth is
  // fine. A node's key is deleted before the node is queued, so the pending
  // list is threaded through the key fields.
  if (splay_tree_node *active = sp->root) {
    delete_contents(sp, active);
    // The zero key ends the active list, which at this point is the root alone.
    active->key = 0;
    while (active) {
      splay_tree_node *pending = nullptr;
      while (active) {
        splay_tree_node *n = active;
        for (splay_tree_node *child : {n->left, n->right}) {
          if (child) {
            delete_contents(sp, child);
            child->key = reinterpret_cast<splay_tree_key>(pending);
            pending = child;
          }
        }
        // The next link is in the node itself and must be read before the node is released.
        active = reinterpret_cast<splay_tree_node *>(n->key);
        sp->deallocate(n, sp->allocate_data);
      }
      active = pending;
    }
  }
  sp->deallocate(sp, sp->allocate_data);
}

splay_tree_node *splay_tree_insert(splay_tree *sp, splay_tree_key key, splay_tree_value value) {
  splay(sp, key);
  // The sign is that of the root against the new key: negative means the root belongs on the left.
  int comparison = sp->root ? sp->comp(sp->root->key, key) : 0;

  if (sp->root && comparison == 0) {
    // The old contents are deleted before the new ones are stored, so with delete functions set
    // the caller must not pass the same objects the node already holds.
    delete_contents(sp, sp->root);
    sp->root->key = key;
    sp->root->value = value;
    return sp->root;
  }

  auto *node =
      static_cast<splay_tree_node *>(sp->allocate(sizeof(splay_tree_node), sp->allocate_data));
  node->key = key;
  node->value = value;
  splay_tree_node *old = sp->root;
  if (!old) {
    node->left = node->right = nullptr;
  } else if (comparison < 0) {
    // After the splay no stored key lies between the root and the new key, so the tree splits at
    // the root. With root 5, right child 9 and new key 7, 5 goes left of 7 and 9 goes right.
    node->left = old;
    node->right = old->right;
    old->right = nullptr;
  } else {
    node->right = old;
    node->left = old->left;
    old->left = nullptr;
  }
  sp->root = node;
  return node;
}

splay_tree_node *splay_tree_lookup(splay_tree *sp, splay_tree_key key) {
  splay(sp, key);
  // A miss leaves only a neighbour at the root, so equality has to be checked again.
  if (sp->root && sp->comp(sp->root->key, key) == 0) return sp->root;
  return nullptr;
}

void splay_tree_remove(splay_tree *sp, splay_tree_key key) {
  splay(sp, key);
  splay_tree_node *n = sp->root;
  if (!n || sp->comp(n->key, key) != 0) return;
  splay_tree_node *left = n->left;
  splay_tree_node *right = n->right;
  delete_contents(sp, n);
  sp->deallocate(n, sp->allocate_data);
  if (left) {
    sp->root = left;
    // All keys on the left are smaller than those on the right, and the rightmost node has no
    // right child, so the right subtree fits there whole.
    rightmost(left)->right = right;
  } else {
    sp->root = right;
  }
}

splay_tree_node *splay_tree_min(splay_tree *sp) {
  return leftmost(sp->root);
}

splay_tree_node *splay_tree_max(splay_tree *sp) {
  return rightmost(sp->root);
}

splay_tree_node *splay_tree_predecessor(splay_tree *sp, splay_tree_key key) {
  if (!sp->root) return nullptr;
  splay(sp, key);
  // A smaller root is the nearest one below the key, being where the search ended. Otherwise the
  // root is equal or greater and the answer is the largest key in its left subtree.
  if (sp->comp(sp->root->key, key) < 0) return sp->root;
  return rightmost(sp->root->left);
}

splay_tree_node *splay_tree_successor(splay_tree *sp, splay_tree_key key) {
  if (!sp->root) return nullptr;
  splay(sp, key);
  if (sp->comp(sp->root->key, key) > 0) return sp->root;
  return leftmost(sp->root->right);
}

int splay_tree_foreach(splay_tree *sp, splay_tree_foreach_fn fn, void *data) {
  // An explicit stack, so a degenerate tree cannot exhaust the call stack.
  size_t capacity = 100;
  size_t depth = 0;
  splay_tree_node **stack =
      static_cast<splay_tree_node **>(checked_malloc(capacity * sizeof(splay_tree_node *)));
  int result = 0;
  splay_tree_node *n = sp->root;
  for (;;) {
    for (; n; n = n->left) {
      if (depth == capacity) {
        capacity *= 2; // bounded by the node count, which fits in memory
        stack = static_cast<splay_tree_node **>(checked_realloc(stack, capacity * sizeof *stack));
      }
      stack[depth++] = n;
    }
    if (depth == 0) break;
    n = stack[--depth];
    // The stack holds ancestors still to be visited and n->right is read after the call, so fn
    // must not remove nodes or call anything that splays this tree.
    result = fn(n, data);
    if (result) break;
    n = n->right;
  }
  free(stack);
  return result;
}

int splay_tree_compare_ints(splay_tree_key a, splay_tree_key b) {
  // The cast to int brings back the sign of a negative number stored in an unsigned word, so -1
  // sorts before 0.
  return three_way(static_cast<int>(a), static_cast<int>(b));
}

int splay_tree_compare_pointers(splay_tree_key a, splay_tree_key b) {
  return three_way(a, b);
}

int splay_tree_compare_strings(splay_tree_key a, splay_tree_key b) {
  return strcmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b));
}

void splay_tree_free_key(splay_tree_key key) {
  free(reinterpret_cast<void *>(key));
}
