// CTF deduplication: many input dictionaries' types merged into one output.
//
// Every input type is named by a content hash (SHA-1 over its kind, name
// and the hashes of the types it refers to), so equal types from different
// inputs collapse into one. A named struct or union reached through another
// type hashes as a stub of its decorated name only: that breaks cycles and
// lets "struct foo *" be shared even where struct foo itself is not.
//
// Names that stand for different types in different inputs make those
// types "conflicted"; so does every type that refers to one (except through
// a stub). Conflicted types go into per-CU child dictionaries of the output;
// a shared type that points at a conflicted struct points at a forward in
// the shared output instead. Emission walks referenced types before the
// types that use them; struct members come last, when every type exists.
//
// A GID names an input type globally: input number << 32 | type ID.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ctf/ctf-impl.h"
#include "ctf/ctf-link.h"
#include "utility/sha1.h"

namespace {

using gid_t_ = uint64_t;

// Input 2 with type 0x10 gives 0x200000010. Ordering GIDs as plain numbers therefore orders them
// by input first and by type ID second, which the tie-breaks and the emission sort use.
gid_t_ make_gid(uint32_t input, ctf_id_t type) {
  return (uint64_t{input} << 32) | uint32_t(type);
}
uint32_t gid_input(gid_t_ gid) {
  return uint32_t(gid >> 32);
}
ctf_id_t gid_type(gid_t_ gid) {
  return ctf_id_t(uint32_t(gid));
}

// Type 0 is hashed as this text. It has half the length of a hexadecimal SHA-1 digest, so it can't
// coincide with the hash of a real type.
const char *const no_type_hash = "00000000000000000000";

// What one emission target (the shared output or a per-CU child) holds.
struct target_state {
  // Keys compare as pointers, not as text. A lookup works only with a string that came from
  // intern().
  std::unordered_map<const char *, ctf_id_t> emitted;   // hash -> type ID
  std::unordered_map<const char *, ctf_id_t> forwards;  // decorated name -> synthetic forward
};

// A struct or union already emitted without its members: its input type, and the dictionary and ID
// under which it was created. emit_members fills it in later.
struct member_note {
  gid_t_ gid;
  ctf_dict *target;
  ctf_id_t id;
};

struct dedup_state {
  ctf_dict *output = nullptr;
  uint32_t link_flags = 0;
  // CU-mapped: every input goes into the one output, conflicted types
  // included (hidden from name lookup), and no per-CU children are made.
  bool cu_mapped = false;
  std::vector<ctf_dict *> inputs;
  // An input whose entry is its own number has no parent among the inputs.
  std::vector<uint32_t> parents;
  std::unordered_map<const ctf_dict *, uint32_t> input_nums;
  // Owns the text of the hashes and names. The nodes of an unordered_set don't move when it grows,
  // so the pointers handed out stay valid as long as the state does.
  std::unordered_set<std::string> atoms;
  // Holds full hashes only. A stub hash, made when a named struct or union is reached through a
  // reference, is never stored here.
  std::unordered_map<gid_t_, const char *> type_hashes;
  // hash -> every GID with it; the first is the first recorded.
  std::unordered_map<const char *, std::vector<gid_t_>> output_mapping;
  // decorated name -> hash -> count
  std::unordered_map<const char *, std::unordered_map<const char *, uint64_t>> name_counts;
  // Filled only when ctf_link_share_duplicated is set, with the GID that first brought the
  // decorated name.
  std::unordered_map<const char *, int64_t> struct_origin; // -1: defined in two inputs
  // Maps a hash to the hashes of the types that refer to it, so that a conflict can be passed on
  // to them.
  std::unordered_map<const char *, std::unordered_set<const char *>> citers;
  std::unordered_set<const char *> conflicting;
  // Shared by the hashing phase and the emission walk through progress_guard. Entries are removed
  // as the levels return.
  std::unordered_set<gid_t_> in_progress; // types being hashed or walked
  int depth = 0;
  uintptr_t stack_start = 0; // the frame of the outermost guard
  std::unordered_set<gid_t_> walked;
  std::vector<member_note> struct_members;
  // This stays in the state, not in emit_members, because a late ctf_dedup_type_mapping call can
  // add structs after the main pass, and only those may be filled then.
  size_t members_done = 0; // struct_members below this have their members
  std::unordered_map<const ctf_dict *, target_state> targets;
  // Owns the children until ctf_dedup_emit moves them into its result and clears the entries.
  std::vector<ctf_dict *> cd_output; // per input: its per-CU child
};

dedup_state *state_of(ctf_dict *fp) {
  return static_cast<dedup_state *>(fp->ctf_dedup_state);
}

// Equal texts yield the same pointer, which is what lets the maps of this state use plain const
// char * keys.
const char *intern(dedup_state *d, const std::string &s) {
  return d->atoms.insert(s).first->c_str();
}

bool is_child_input(const dedup_state *d, uint32_t input) {
  return d->parents[input] != input;
}

// The GID of `type` as referred to from `input`: a child's reference into
// its parent's range is the parent input's type.
bool canonical_gid(dedup_state *d, uint32_t input, ctf_id_t type, gid_t_ *out) {
  ctf_dict *fp = d->inputs[input];
  if ((fp->ctf_flags & LCTF_CHILD) != 0 && LCTF_TYPE_ISPARENT(fp, type)) {
    uint32_t parent = d->parents[input];
    // An entry equal to the input itself means that no parent was given, so a reference into the
    // parent's range can't be resolved.
    if (parent == input || parent >= d->inputs.size()) return false;
    input = parent;
  }
  *out = make_gid(input, type);
  return true;
}

// The raw kind of a type as recorded (a forward is 9, a slice 14).
int raw_kind(ctf_dict *fp, ctf_id_t type, ctf_type_view *tv) {
  ctf_dict *tfp = fp;
  if (ctf_type_view_get(&tfp, type, tv) < 0) {
    // The failing lookup may have moved to another dictionary. The error is copied back because
    // callers read it from fp.
    if (tfp != fp) ctf_set_errno(fp, ctf_errno(tfp));
    return -1;
  }
  return int(LCTF_INFO_KIND(tfp, tv->ctt_info));
}

const char *decorated_name(dedup_state *d, int kind, int fwd_kind, const char *name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  // A forward takes the prefix of the kind it stands for, so a forward to struct foo and struct
  // foo itself both become "s foo" and are counted under one name.
  if (kind == CTF_K_FORWARD) kind = fwd_kind;
  const char *prefix = kind == CTF_K_STRUCT ? "s " : kind == CTF_K_UNION ? "u " : kind == CTF_K_ENUM ? "e " : "";
  return intern(d, std::string(prefix) + name);
}

// fmt must consume a string, an unsigned long and an int in that order. The result is always -1,
// so callers can return it directly.
int fail(dedup_state *d, int err, const char *fmt, const char *what, ctf_id_t type, int kind) {
  ctf_set_errno(d->output, err);
  ctf_err_warn(d->output, 0, err, fmt, what, (unsigned long)type, kind);
  return -1;
}

void record_origin(dedup_state *d, const char *decorated, gid_t_ gid) {
  if ((d->link_flags & ctf_link_share_duplicated) == 0 || decorated == nullptr) return;
  // The first sighting stores its GID, and more sightings from the same input change nothing. If
  // "s foo" is met in input 0 and then in input 3, the entry becomes -1 and stays so.
  auto [it, fresh] = d->struct_origin.emplace(decorated, int64_t(gid));
  if (!fresh && it->second != -1 && gid_input(uint64_t(it->second)) != gid_input(gid))
    it->second = -1;
}

struct sha1_sink {
  sha1_context ctx;
  sha1_sink() { sha1_init(&ctx); }
  // The terminating NUL is hashed too, so the sequence "ab", "c" differs from "a", "bc".
  void str(const char *s) { sha1_update(s, strlen(s) + 1, &ctx); }
  // The width of the argument's type is part of what is hashed, which is why callers cast to a
  // fixed width. All hashes that are to match must use the same casts.
  template <typename T> void num(T v) { sha1_update(&v, sizeof v, &ctx); }
};

// Guards one level of hashing or walking: a type met again while in
// progress is corruption (1007). Every level holds a type of its own, so
// the depth is bounded by the inputs' types; only a chain too deep for the
// stack fails besides.
struct progress_guard {
  dedup_state *d;
  gid_t_ gid;
  bool ok;
  progress_guard(dedup_state *d, gid_t_ gid) : d(d), gid(gid) {
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // The outermost level sets the base afresh each time, since successive hashing or walking runs
    // can start at different stack depths.
    if (d->depth == 0) d->stack_start = here;
    bool out_of_stack = d->stack_start > here && d->stack_start - here > ctf_walk_stack_budget;
    // The insertion is skipped when the stack has run low, so a refused guard never leaves an
    // entry of its own behind.
    ok = !out_of_stack && d->in_progress.insert(gid).second;
    if (ok) d->depth++;
  }
  ~progress_guard() {
    // A refused guard must not erase the GID: when the refusal came from a repeat, the entry
    // belongs to an outer level that is still running.
    if (ok) {
      d->in_progress.erase(gid);
      d->depth--;
    }
  }
};

const char *hash_type(dedup_state *d, uint32_t input, ctf_id_t type, bool referenced);

// Records a finished type. hash_type returns a stored hash before it gets this far, so each GID
// enters output_mapping and the counts once.
void populate(dedup_state *d, gid_t_ gid, const char *hash, const char *decorated, int kind,
              ctf_dict *fp, ctf_id_t type) {
  d->type_hashes.emplace(gid, hash);
  d->output_mapping[hash].push_back(gid);
  // Enumerators are counted under their bare names, beside typedefs and base types, because C
  // keeps them in one name space. Two different enums that both define RED thus compete for "RED"
  // and become ambiguous.
  if (kind == CTF_K_ENUM) {
    ctf_next_t *it = nullptr;
    int val;
    while (const char *name = ctf_enum_next(fp, type, &it, &val))
      d->name_counts[intern(d, name)][hash]++;
  }
  if (decorated != nullptr) d->name_counts[decorated][hash]++;
}

// Returns the interned hash of a type, or null with the error set on the output. `referenced`
// picks the form for a named struct or union: a stub when it is reached from another type, the
// full content when ctf_dedup visits it directly.
const char *hash_type(dedup_state *d, uint32_t input, ctf_id_t type, bool referenced) {
  if (type == 0) return intern(d, no_type_hash);
  gid_t_ gid;
  if (!canonical_gid(d, input, type, &gid)) {
    fail(d, ECTF_CORRUPT, "%s: type %lx of kind %i refers to a parent that is absent",
         ctf_link_input_name(d->inputs[input]), type, -1);
    return nullptr;
  }
  // From here on the type belongs to the input that holds it. A child's reference into its parent
  // is hashed, cached and reported as the parent's type.
  input = gid_input(gid);
  ctf_dict *fp = d->inputs[input];
  ctf_type_view tv;
  int kind = raw_kind(fp, type, &tv);
  if (kind < 0) {
    ctf_set_errno(d->output, ctf_errno(fp));
    ctf_err_warn(d->output, 0, ctf_errno(fp), "%s (%i): lookup failure for type %lx",
                 ctf_link_input_name(fp), int(input), type);
    return nullptr;
  }
  const char *name = ctf_type_name_raw(fp, type);
  if (name == nullptr) name = "";
  int fwd_kind = kind == CTF_K_FORWARD ? int(tv.ctt_size) : 0;
  const char *decorated = decorated_name(d, kind, fwd_kind, name);
  const bool sou = kind == CTF_K_STRUCT || kind == CTF_K_UNION;
  const bool fwd_sou = kind == CTF_K_FORWARD && (fwd_kind == CTF_K_STRUCT || fwd_kind == CTF_K_UNION);

  // This must come before the cache lookup, which would return the full hash once the struct had
  // been visited. Hashes would then depend on the visiting order, and a struct holding a pointer
  // to itself would never finish. Forwards take the same stub, so a pointer to either form hashes
  // alike.
  if (referenced && decorated != nullptr && (sou || fwd_sou)) {
    record_origin(d, decorated, gid);
    sha1_sink s;
    s.str(decorated);
    char buf[41];
    return intern(d, ctf_sha1_fini(&s.ctx, buf));
  }
  if (auto found = d->type_hashes.find(gid); found != d->type_hashes.end()) return found->second;

  // Recursion through a named struct or union ended at the stub above. A type that still meets
  // itself here is a loop such as a typedef that leads back to itself.
  progress_guard guard(d, gid);
  if (!guard.ok) {
    fail(d, ECTF_CORRUPT, "%s: type %lx of kind %i refers to itself or nests too deeply",
         ctf_link_input_name(fp), type, kind);
    return nullptr;
  }
  if (kind != CTF_K_FORWARD) record_origin(d, decorated, gid);

  sha1_sink s;
  constexpr uint32_t unnamed_kinds = 0x7838;
  // A set bit k means that types of kind k are hashed without their name. Bit 14 is set, so a
  // slice's name is left out; bit 9 is clear, so a forward's name counts.
  if (name[0] != '\0' && (unnamed_kinds & (1u << kind)) == 0) s.str(name);
  s.num(uint32_t(kind));
  std::vector<const char *> refs;
  // Hashes a referred type into this one and remembers it. The links in citers have to wait,
  // because this type's own hash is known only when the digest is finished.
  auto ref = [&](ctf_id_t t) -> bool {
    const char *h = hash_type(d, input, t, true);
    if (h == nullptr) return false;
    s.str(h);
    refs.push_back(h);
    return true;
  };
  auto bad = [&](const char *what) -> const char * {
    // An error already set by a deeper level is kept, so the output reports the cause and not the
    // last consequence.
    if (ctf_errno(d->output) == 0) ctf_set_errno(d->output, ctf_errno(fp) ? ctf_errno(fp) : ECTF_CORRUPT);
    ctf_err_warn(d->output, 0, 0, "%s (%i): %s: during type hashing for type %lx, kind %i",
                 ctf_link_input_name(fp), int(input), what, type, kind);
    return nullptr;
  };
  // A type that the builders would refuse to emit: the input is corrupt.
  auto corrupt = [&](const char *what) -> const char * {
    ctf_set_errno(d->output, ECTF_CORRUPT);
    return bad(what);
  };
  if (name[0] == '\0' && (kind == CTF_K_INTEGER || kind == CTF_K_FLOAT || kind == CTF_K_TYPEDEF ||
                          kind == CTF_K_FORWARD))
    return corrupt("unnamed type of a kind that needs a name");

  switch (kind) {
  case CTF_K_UNKNOWN:
    break;
  case CTF_K_INTEGER:
  case CTF_K_FLOAT: {
    ctf_encoding_t enc;
    if (ctf_type_encoding(fp, type, &enc) < 0) return bad("error getting encoding");
    s.num(tv.ctt_size);
    s.num(enc.cte_format);
    s.num(enc.cte_offset);
    s.num(enc.cte_bits);
    break;
  }
  case CTF_K_POINTER:
  case CTF_K_TYPEDEF:
  case CTF_K_VOLATILE:
  case CTF_K_CONST:
  case CTF_K_RESTRICT:
    if (!ref(tv.ctt_size)) return bad("error doing referenced type hashing");
    break;
  case CTF_K_ARRAY: {
    ctf_arinfo_t ar;
    if (ctf_array_info(fp, type, &ar) < 0) return bad("error getting array info");
    if (!ref(ar.ctr_contents)) return bad("error doing array contents type hashing");
    if (!ref(ar.ctr_index)) return bad("error doing array index type hashing");
    // Index type 0 is let through without resolving it, as there is no type to look up.
    if (ar.ctr_index != 0 && ctf_type_kind(fp, ctf_type_resolve(fp, ar.ctr_index)) == CTF_K_FORWARD)
      return corrupt("array indexed by an incomplete type");
    s.num(ar.ctr_nelems);
    break;
  }
  case CTF_K_FUNCTION: {
    ctf_funcinfo_t fi;
    if (ctf_func_type_info(fp, type, &fi) < 0) return bad("error getting func type info");
    if (!ref(fi.ctc_return)) return bad("error getting func return type");
    // The count goes in before the arguments, so the digest also fixes how many argument hashes
    // follow.
    s.num(fi.ctc_argc);
    s.num(fi.ctc_flags);
    std::vector<ctf_id_t> args(fi.ctc_argc);
    if (fi.ctc_argc != 0 && ctf_func_type_args(fp, type, fi.ctc_argc, args.data()) < 0)
      return bad("error getting func arg type");
    for (ctf_id_t a : args)
      if (!ref(a)) return bad("error doing func arg type hashing");
    break;
  }
  case CTF_K_STRUCT:
  case CTF_K_UNION: {
    s.num(uint64_t(tv.size));
    ctf_next_t *it = nullptr;
    const char *mname;
    ctf_id_t mtype;
    ssize_t off;
    std::unordered_set<std::string_view> names;
    while ((off = ctf_member_next(fp, type, &it, &mname, &mtype, 0)) >= 0) {
      // Unnamed members may repeat, so only named ones are checked. The set holds views, not
      // copies, and relies on the name strings staying in place during the loop.
      if (mname != nullptr && mname[0] != '\0' && !names.insert(mname).second) {
        ctf_next_destroy(it);
        return corrupt("duplicate member name");
      }
      s.str(mname != nullptr ? mname : "");
      if (!ref(mtype)) {
        ctf_next_destroy(it);
        return bad("error doing struct/union member type hashing");
      }
      s.num(uint64_t(off));
    }
    // A negative offset ends the loop both at the last member and on failure. Only ECTF_NEXT_END
    // means that all members were hashed.
    if (ctf_errno(fp) != ECTF_NEXT_END) return bad("error doing struct/union member iteration");
    break;
  }
  case CTF_K_ENUM: {
    s.num(tv.ctt_size);
    ctf_next_t *it = nullptr;
    int val;
    std::unordered_set<std::string_view> names;
    while (const char *ename = ctf_enum_next(fp, type, &it, &val)) {
      if (!names.insert(ename).second) {
        ctf_next_destroy(it);
        return corrupt("duplicate enumerator name");
      }
      s.str(ename);
      s.num(int32_t(val));
    }
    // A null name also ends the loop on failure, so the error code has to confirm that the list
    // was read to its end.
    if (ctf_errno(fp) != ECTF_NEXT_END) return bad("error doing enum member iteration");
    break;
  }
  case CTF_K_FORWARD:
    if (fwd_kind != CTF_K_STRUCT && fwd_kind != CTF_K_UNION && fwd_kind != CTF_K_ENUM)
      return corrupt("forward to a kind other than struct, union or enum");
    s.num(uint32_t(fwd_kind));
    break;
  case CTF_K_SLICE: {
    ctf_encoding_t enc;
    if (ctf_type_encoding(fp, type, &enc) < 0) return bad("error getting encoding");
    if (enc.cte_bits > 255 || enc.cte_offset > 255) return corrupt("slice wider than 255 bits");
    s.num(uint64_t(tv.size));
    ctf_id_t sliced = ctf_type_reference(fp, type);
    if (!ref(sliced)) return bad("error doing slice-referenced type hashing");
    if (sliced != 0) {
      int k = ctf_type_kind(fp, ctf_type_resolve(fp, sliced));
      if (k != CTF_K_INTEGER && k != CTF_K_FLOAT && k != CTF_K_ENUM)
        return corrupt("slice of a type that is not an integer, float or enum");
    }
    s.num(uint16_t(enc.cte_offset));
    s.num(uint16_t(enc.cte_bits));
    break;
  }
  default:
    return bad("error: unknown type kind");
  }
  char buf[41];
  const char *hash = intern(d, ctf_sha1_fini(&s.ctx, buf));
  // A named struct was referred to by its stub, and its full hash has no link to this type.
  // Marking that struct conflicted later therefore doesn't spread to types that only refer to it.
  for (const char *r : refs) d->citers[r].insert(hash);
  populate(d, gid, hash, decorated, kind, fp, type);
  return hash;
}

// Marks a hash and, step by step, the types that refer to it. If a typedef is conflicted, a
// pointer to it and a const of that pointer follow. Hashes marked before are skipped, so each is
// expanded once, and the explicit stack keeps long chains off the call stack.
void mark_conflicted(dedup_state *d, const char *hash) {
  std::vector<const char *> stack{hash};
  while (!stack.empty()) {
    const char *h = stack.back();
    stack.pop_back();
    if (!d->conflicting.insert(h).second) continue;
    ctf_debug_printf("Marking %s as conflicted\n", h);
    if (auto c = d->citers.find(h); c != d->citers.end())
      for (const char *citer : c->second) stack.push_back(citer);
  }
}

int gid_kind(dedup_state *d, gid_t_ gid) {
  ctf_type_view tv;
  return raw_kind(d->inputs[gid_input(gid)], gid_type(gid), &tv);
}

// Picks the types that can't share one name in the output. Names of structs, unions and enums are
// treated differently from ordinary names, where one candidate may stay shared.
void detect_ambiguity(dedup_state *d) {
  std::vector<const char *> to_mark;
  for (auto &[name, hashes] : d->name_counts) {
    if (hashes.size() < 2) continue;
    // Recognizes the "s ", "u " and "e " prefixes. The first character is tested so that name[1]
    // is not read past the end of an empty name.
    if (name[0] != '\0' && name[1] == ' ') {
      std::vector<const char *> non_fwd;
      for (auto &[hash, count] : hashes)
        if (gid_kind(d, d->output_mapping[hash].front()) != CTF_K_FORWARD) non_fwd.push_back(hash);
      // With two or more different definitions none is preferred and all become conflicted.
      // Forwards are left out, so one definition plus a forward causes no conflict.
      if (non_fwd.size() >= 2) to_mark.insert(to_mark.end(), non_fwd.begin(), non_fwd.end());
      continue;
    }
    const char *best = nullptr;
    uint64_t best_count = 0;
    gid_t_ best_gid = 0;
    for (auto &[hash, count] : hashes) {
      gid_t_ first = d->output_mapping[hash].front();
      // The hash with the most types keeps the name. If typedef foo has hash A in three inputs and
      // B in one, A stays shared. Equal counts go to the lowest GID, so the choice doesn't depend
      // on the order of the hash table.
      if (best == nullptr || count > best_count || (count == best_count && first < best_gid)) {
        best = hash;
        best_count = count;
        best_gid = first;
      }
    }
    for (auto &[hash, count] : hashes)
      if (hash != best) to_mark.push_back(hash);
  }
  for (const char *h : to_mark) mark_conflicted(d, h);
}

bool parent_child_pair(dedup_state *d, uint32_t a, uint32_t b) {
  return d->parents[a] == b || d->parents[b] == a;
}

// Marks the types that don't occur in at least two unrelated inputs. It runs after
// detect_ambiguity and adds to the same set.
void conflictify_unshared(dedup_state *d) {
  ctf_debug_printf("Conflictifying unshared types\n");
  std::vector<const char *> to_mark;
  for (auto &[hash, gids] : d->output_mapping) {
    std::vector<uint32_t> ins;
    for (gid_t_ g : gids) {
      uint32_t in = gid_input(g);
      if (std::find(ins.begin(), ins.end(), in) == ins.end()) ins.push_back(in);
      // Three different inputs settle the question, so the rest of the list needn't be read.
      if (ins.size() >= 3) break;
    }
    // A parent and its own child count as one place. With inputs 0 and 1 and parents[1] == 0, a
    // type found only in these two is not shared.
    bool shared = ins.size() >= 3 || (ins.size() == 2 && !parent_child_pair(d, ins[0], ins[1]));
    if (shared) continue;
    gid_t_ g = gids.front();
    ctf_dict *fp = d->inputs[gid_input(g)];
    ctf_type_view tv;
    int kind = raw_kind(fp, gid_type(g), &tv);
    int fwd_kind = kind == CTF_K_FORWARD ? int(tv.ctt_size) : 0;
    int k = kind == CTF_K_FORWARD ? fwd_kind : kind;
    if (k == CTF_K_STRUCT || k == CTF_K_UNION) {
      const char *dn = decorated_name(d, kind, fwd_kind, ctf_type_name_raw(fp, gid_type(g)));
      if (dn != nullptr) {
        auto o = d->struct_origin.find(dn);
        // The decorated name was met in more than one input, so this struct, union or forward is
        // not marked for being unshared.
        if (o != d->struct_origin.end() && o->second == -1) continue;
      }
    }
    // The types that refer to this one are marked along with it, because the shared output could
    // not refer into a child.
    to_mark.push_back(hash);
  }
  for (const char *h : to_mark) mark_conflicted(d, h);
}

// ---------------------------------------------------------------------------
// Emission

ctf_dict *per_cu_child(dedup_state *d, uint32_t input) {
  // One child serves all conflicted types of an input and is created when the first of them is
  // emitted.
  if (d->cd_output[input] != nullptr) return d->cd_output[input];
  ctf_dict *in = d->inputs[input];
  int err = 0;
  ctf_dict *child = ctf_dict_create(&err);
  const char *cu = in->ctf_cu_name != nullptr ? in->ctf_cu_name : "unnamed-CU";
  if (child == nullptr || ctf_parent_attach_unref(child, d->output) < 0 ||
      ctf_cu_name_set(child, cu) < 0 || ctf_parent_name_set(child, ".ctf") < 0) {
    ctf_set_errno(d->output, child != nullptr ? ctf_errno(child) : err);
    ctf_err_warn(d->output, 0, 0, "cannot create per-CU CTF archive for CU %s", cu);
    ctf_dict_close(child);
    return nullptr;
  }
  // emit_type reads this flag to decide whether an enum that repeats an enumerator name has to be
  // hidden.
  child->ctf_flags |= LCTF_STRICT_NO_DUP_ENUMERATORS;
  ctf_model_set(child, ctf_model_get(d->output));
  d->cd_output[input] = child;
  // Input and child point at each other. ctf_dedup_free_state undoes the input's side if the child
  // was never handed over.
  in->ctf_link_in_out = child;
  child->ctf_link_in_out = in;
  return child;
}

ctf_dict *target_for(dedup_state *d, gid_t_ gid, const char *hash) {
  // In a CU-mapped link the shared output takes conflicted types too, so no child is ever asked
  // for here.
  if (d->cu_mapped || d->conflicting.count(hash) == 0) return d->output;
  return per_cu_child(d, gid_input(gid));
}

// `used` tells whether a forward has to stand in for the type, and the result counts only when it
// is set. It may then still be CTF_ERR if the forward could not be added.
ctf_id_t synthetic_forward(dedup_state *d, ctf_dict *target, gid_t_ gid, const char *hash,
                           bool *used) {
  *used = false;
  // Types that are not conflicted have a real ID to refer to, and a child holds its own conflicted
  // types, so neither needs a forward.
  if (d->conflicting.count(hash) == 0 || (target->ctf_flags & LCTF_CHILD) != 0) return 0;
  ctf_dict *fp = d->inputs[gid_input(gid)];
  ctf_type_view tv;
  int kind = raw_kind(fp, gid_type(gid), &tv);
  int fwd_kind = kind == CTF_K_FORWARD ? int(tv.ctt_size) : kind;
  if (fwd_kind != CTF_K_STRUCT && fwd_kind != CTF_K_UNION) return 0;
  const char *name = ctf_type_name_raw(fp, gid_type(gid));
  // An unnamed struct has no stub, so its conflict has already spread to the types that refer to
  // it. There is also no name to declare a forward under.
  if (name == nullptr || name[0] == '\0') return 0;
  *used = true;
  const char *dn = decorated_name(d, fwd_kind, 0, name);
  target_state &ts = d->targets[target];
  // The differing definitions of struct foo share the key "s foo", so one forward per target
  // serves them all.
  if (auto f = ts.forwards.find(dn); f != ts.forwards.end()) return f->second;
  ctf_id_t id = ctf_add_forward(target, CTF_ADD_ROOT, name, uint32_t(fwd_kind));
  if (id == CTF_ERR) {
    ctf_set_errno(d->output, ctf_errno(target));
    ctf_err_warn(d->output, 0, 0, "cannot add synthetic forward for type %i/%lx",
                 int(gid_input(gid)), gid_type(gid));
    return CTF_ERR;
  }
  ts.forwards.emplace(dn, id);
  return id;
}

int walk(dedup_state *d, gid_t_ gid, ctf_dict *target);

// The ID in `target` of an input type as referred to from `input`.
ctf_id_t id_to_target(dedup_state *d, ctf_dict *target, uint32_t input, ctf_id_t type) {
  if (type == CTF_ERR) return CTF_ERR;
  if (type == 0) return 0;
  gid_t_ gid;
  const char *hash = nullptr;
  if (!canonical_gid(d, input, type, &gid) ||
      (hash = [&]() -> const char * {
        auto h = d->type_hashes.find(gid);
        return h == d->type_hashes.end() ? nullptr : h->second;
      }()) == nullptr) {
    ctf_assert(d->output, hash != nullptr);
    return CTF_ERR;
  }
  bool used;
  ctf_id_t id = synthetic_forward(d, target, gid, hash, &used);
  if (used) return id;
  if (auto e = d->targets[target].emitted.find(hash); e != d->targets[target].emitted.end())
    return e->second;
  if (target != d->output) {
    id = synthetic_forward(d, d->output, gid, hash, &used);
    if (used) return id;
    if (auto e = d->targets[d->output].emitted.find(hash); e != d->targets[d->output].emitted.end())
      return e->second;
    // A conflicted type of a parent input that this child's type refers to
    // went to the parent input's own unit: the child gets its own copy.
    if (d->conflicting.count(hash) != 0) {
      // The type's references are walked into their own targets, but the type itself goes into
      // this child. A struct emitted this way is queued for emit_members.
      if (walk(d, gid, target) < 0) return CTF_ERR;
      if (auto e = d->targets[target].emitted.find(hash); e != d->targets[target].emitted.end())
        return e->second;
    }
  }
  ctf_assert(d->output, !"target_id");
  return CTF_ERR;
}

// The builders size some kinds themselves (an enum like an int, an integer
// from its bits, a struct from its members): the output keeps the size
// the input recorded.
void keep_input_size(ctf_dict *target, ctf_id_t id, int kind, uint64_t size) {
  ctf_dyn_type_t *dtd = ctf_dyn_type_lookup(target, id);
  if (dtd == nullptr) return;
  // Structs and unions take the split form whatever their size; other kinds take it only when the
  // size doesn't fit below the sentinel. A size of 0x100000008 is stored as high word 1 and low
  // word 8.
  if (size < CTF_LSIZE_SENT && kind != CTF_K_STRUCT && kind != CTF_K_UNION) {
    dtd->dtd_data.ctt_size = uint32_t(size);
    return;
  }
  dtd->dtd_data.ctt_size = CTF_LSIZE_SENT;
  dtd->dtd_data.ctt_lsizehi = uint32_t(size >> 32);
  dtd->dtd_data.ctt_lsizelo = uint32_t(size);
}

// The last member added to struct `id` gets the input's bit offset, which
// the member builder may have placed otherwise.
void keep_member_offset(ctf_dict *target, ctf_id_t id, uint64_t bit_offset) {
  ctf_dyn_type_t *dtd = ctf_dyn_type_lookup(target, id);
  if (dtd == nullptr) return;
  uint32_t vlen = LCTF_INFO_VLEN(target, dtd->dtd_data.ctt_info);
  // The member count is widened before the multiplication so that it can't wrap in 32 bits. If the
  // last record would end beyond the allocated space, nothing is patched.
  if (vlen == 0 || size_t{vlen} * sizeof(ctf_lmember_t) > dtd->dtd_vlen_alloc) return;
  ctf_lmember_t m;
  unsigned char *at = dtd->dtd_vlen + size_t{vlen - 1} * sizeof(ctf_lmember_t);
  // The records lie in a byte buffer, so one is copied out, changed and copied back instead of
  // being accessed through a cast pointer.
  memcpy(&m, at, sizeof m);
  m.ctlm_offsethi = uint32_t(bit_offset >> 32);
  m.ctlm_offsetlo = uint32_t(bit_offset);
  memcpy(at, &m, sizeof m);
}

// Creates one type in `target` and records its ID under the hash. The types it refers to must have
// been walked already, since id_to_target looks them up. Structs and unions are created without
// members.
int emit_type(dedup_state *d, gid_t_ gid, const char *hash, ctf_dict *target) {
  uint32_t input = gid_input(gid);
  ctf_id_t type = gid_type(gid);
  ctf_dict *fp = d->inputs[input];
  ctf_type_view tv;
  int kind = raw_kind(fp, type, &tv);
  const char *name = ctf_type_name_raw(fp, type);
  uint32_t root = LCTF_INFO_ISROOT(fp, tv.ctt_info) ? CTF_ADD_ROOT : CTF_ADD_NONROOT;
  // Several types of one name may end up in a CU-mapped output, so the conflicted ones are kept
  // out of name lookup.
  if (d->cu_mapped && d->conflicting.count(hash) != 0) root = CTF_ADD_NONROOT;
  if (root == CTF_ADD_ROOT && name != nullptr && name[0] != '\0') {
    // A forward is looked up among the names of the kind it stands for, where the full type of
    // that name would be.
    int ns = kind == CTF_K_FORWARD ? int(tv.ctt_size) : kind;
    if (ctf_dynhash_t *names = ctf_name_table(target, ns)) {
      ctf_id_t existing = ctf_dynhash_lookup_type(names, name);
      // A name held by a complete type is not taken over, so the newcomer is hidden. An existing
      // forward is no obstacle.
      if (existing != 0 && ctf_type_kind_unsliced(target, existing) != CTF_K_FORWARD)
        root = CTF_ADD_NONROOT;
    }
  }
  auto map = [&](ctf_id_t t) { return id_to_target(d, target, input, t); };
  const char *step = "unknown type";
  ctf_id_t id = CTF_ERR;
  switch (kind) {
  case CTF_K_UNKNOWN:
    id = ctf_add_unknown(target, root, name);
    break;
  case CTF_K_INTEGER:
  case CTF_K_FLOAT: {
    step = "float/int";
    ctf_encoding_t enc;
    if (ctf_type_encoding(fp, type, &enc) < 0) goto input_err;
    id = kind == CTF_K_INTEGER ? ctf_add_integer(target, root, name, &enc)
                               : ctf_add_float(target, root, name, &enc);
    break;
  }
  case CTF_K_ARRAY: {
    step = "array info";
    ctf_arinfo_t ar;
    if (ctf_array_info(fp, type, &ar) < 0) goto input_err;
    ar.ctr_contents = map(ar.ctr_contents);
    ar.ctr_index = map(ar.ctr_index);
    if (ar.ctr_contents == CTF_ERR || ar.ctr_index == CTF_ERR) goto target_err;
    id = ctf_add_array(target, root, &ar);
    break;
  }
  case CTF_K_FUNCTION: {
    step = "function";
    ctf_funcinfo_t fi;
    if (ctf_func_type_info(fp, type, &fi) < 0) goto input_err;
    std::vector<ctf_id_t> args(fi.ctc_argc);
    step = "function args";
    if (fi.ctc_argc != 0 && ctf_func_type_args(fp, type, fi.ctc_argc, args.data()) < 0)
      goto input_err;
    fi.ctc_return = map(fi.ctc_return);
    if (fi.ctc_return == CTF_ERR) goto target_err;
    for (ctf_id_t &a : args)
      if ((a = map(a)) == CTF_ERR) goto target_err;
    id = ctf_add_function(target, root, &fi, args.data());
    break;
  }
  case CTF_K_STRUCT:
  case CTF_K_UNION:
    step = "structure/union";
    id = kind == CTF_K_STRUCT ? ctf_add_struct_sized(target, root, name, size_t(tv.size))
                              : ctf_add_union_sized(target, root, name, size_t(tv.size));
    // A member may refer to a type that has no ID yet, for instance a later struct or a pointer
    // back to this one. The note lets emit_members add the members when the walk is over.
    if (id != CTF_ERR) d->struct_members.push_back({gid, target, id});
    break;
  case CTF_K_ENUM: {
    step = "enum";
    ctf_next_t *it = nullptr;
    int val;
    // A unit may hold two enums with one enumerator name (in different
    // scopes); the strict units refuse a second root one, so it is hidden.
    if (root == CTF_ADD_ROOT && (target->ctf_flags & LCTF_STRICT_NO_DUP_ENUMERATORS) != 0)
      while (const char *ename = ctf_enum_next(fp, type, &it, &val))
        if (ctf_dynhash_lookup_type(target->ctf_ident_names, ename) != 0) {
          ctf_next_destroy(it);
          // The search stopped in the middle, so the iterator is reset. The loop that adds the
          // enumerators has to start again from the first one.
          it = nullptr;
          root = CTF_ADD_NONROOT;
          break;
        }
    id = ctf_add_enum(target, root, name);
    if (id == CTF_ERR) break;
    while (const char *ename = ctf_enum_next(fp, type, &it, &val)) {
      if (ctf_add_enumerator(target, id, ename, val) < 0) {
        ctf_next_destroy(it);
        ctf_set_errno(d->output, ctf_errno(target));
        ctf_err_warn(d->output, 0, 0, "%s (%i): cannot add enumeration value %s from input type %lx",
                     ctf_link_input_name(fp), int(input), ename, type);
        return -1;
      }
    }
    if (ctf_errno(fp) != ECTF_NEXT_END) goto input_err;
    break;
  }
  case CTF_K_FORWARD:
    step = "forward";
    id = ctf_add_forward(target, root, name, tv.ctt_size);
    break;
  case CTF_K_TYPEDEF: {
    step = "typedef";
    ctf_id_t ref = map(tv.ctt_size);
    if (ref == CTF_ERR) goto target_err;
    id = ctf_add_typedef(target, root, name, ref);
    break;
  }
  case CTF_K_SLICE: {
    step = "slice";
    ctf_encoding_t enc;
    if (ctf_type_encoding(fp, type, &enc) < 0) goto input_err;
    ctf_id_t ref = map(ctf_type_reference(fp, type));
    if (ref == CTF_ERR) goto target_err;
    id = ctf_add_slice(target, root, ref, &enc);
    break;
  }
  case CTF_K_POINTER:
  case CTF_K_VOLATILE:
  case CTF_K_CONST:
  case CTF_K_RESTRICT: {
    step = "pointer or cvr-qual";
    ctf_id_t ref = map(tv.ctt_size);
    if (ref == CTF_ERR) goto target_err;
    id = ctf_add_reftype(target, root, ref, uint32_t(kind));
    break;
  }
  default:
    ctf_set_errno(d->output, ECTF_CORRUPT);
    ctf_err_warn(d->output, 0, 0, "%s: unknown type kind for input type %lx",
                 ctf_link_input_name(fp), type);
    return -1;
  }
  if (id == CTF_ERR) goto target_err;
  // Struct and union sizes are set in emit_members instead, after the last member was added.
  if (kind == CTF_K_INTEGER || kind == CTF_K_FLOAT || kind == CTF_K_ENUM || kind == CTF_K_SLICE)
    keep_input_size(target, id, kind, tv.size);
  // Keyed by hash, not GID, so equal types from other inputs find this ID and are not emitted
  // again. The entry is made only after success.
  d->targets[target].emitted.emplace(hash, id);
  return 0;

target_err:
  // An error that a nested mapping has already set on the output is kept. ECTF_INTERNAL is the
  // last resort when neither dictionary has one.
  if (ctf_errno(d->output) == 0) ctf_set_errno(d->output, ctf_errno(target) ? ctf_errno(target) : ECTF_INTERNAL);
  ctf_err_warn(d->output, 0, ctf_errno(target),
               "%s (%i): while emitting deduplicated %s, error emitting target type from input type %lx",
               ctf_link_input_name(fp), int(input), step, type);
  return -1;
input_err:
  ctf_set_errno(d->output, ctf_errno(fp));
  ctf_err_warn(d->output, 0, ctf_errno(fp),
               "%s (%i): while emitting deduplicated %s, error getting input type %lx",
               ctf_link_input_name(fp), int(input), step, type);
  return -1;
}

// Walks `gid` into its own target: the shared output, or its unit's child
// when it is conflicted.
int walk_own(dedup_state *d, gid_t_ gid) {
  auto h = d->type_hashes.find(gid);
  if (h == d->type_hashes.end()) {
    ctf_assert(d->output, !"hashval");
    return -1;
  }
  ctf_dict *target = target_for(d, gid, h->second);
  return target == nullptr ? -1 : walk(d, gid, target);
}

int walk_ref(dedup_state *d, uint32_t input, ctf_id_t ref) {
  // Type 0 stands for no type, so there is nothing to emit and the walk goes on.
  if (ref == 0) return 0;
  gid_t_ g;
  if (!canonical_gid(d, input, ref, &g)) return ctf_set_errno(d->output, ECTF_CORRUPT);
  return walk_own(d, g);
}

// Emits `gid` into `target` after the types it refers to.
int walk(dedup_state *d, gid_t_ gid, ctf_dict *target) {
  auto h = d->type_hashes.find(gid);
  if (h == d->type_hashes.end()) {
    ctf_assert(d->output, !"hashval");
    return -1;
  }
  const char *hash = h->second;
  // A type can be reached along many paths and from many inputs. The check is made per target, so
  // a conflicted type can still get a copy in each child that needs it.
  if (d->targets[target].emitted.count(hash) != 0) return 0;
  progress_guard guard(d, gid);
  if (!guard.ok) return fail(d, ECTF_CORRUPT, "%s: type %lx of kind %i nests too deeply", "emission",
                             gid_type(gid), -1);
  uint32_t input = gid_input(gid);
  ctf_id_t type = gid_type(gid);
  ctf_dict *fp = d->inputs[input];
  ctf_type_view tv;
  int kind = raw_kind(fp, type, &tv);
  switch (kind) {
  case CTF_K_POINTER:
  case CTF_K_TYPEDEF:
  case CTF_K_VOLATILE:
  case CTF_K_CONST:
  case CTF_K_RESTRICT:
    // The referred type goes where it belongs, not into `target`. A conflicted pointer to a shared
    // int puts the int into the shared output and only the pointer into the child.
    if (walk_ref(d, input, tv.ctt_size) < 0) return -1;
    break;
  case CTF_K_SLICE:
    if (walk_ref(d, input, ctf_type_reference(fp, type)) < 0) return -1;
    break;
  case CTF_K_ARRAY: {
    ctf_arinfo_t ar;
    if (ctf_array_info(fp, type, &ar) < 0 || walk_ref(d, input, ar.ctr_contents) < 0 ||
        walk_ref(d, input, ar.ctr_index) < 0)
      return -1;
    break;
  }
  case CTF_K_FUNCTION: {
    ctf_funcinfo_t fi;
    if (ctf_func_type_info(fp, type, &fi) < 0 || walk_ref(d, input, fi.ctc_return) < 0) return -1;
    std::vector<ctf_id_t> args(fi.ctc_argc);
    if (fi.ctc_argc != 0 && ctf_func_type_args(fp, type, fi.ctc_argc, args.data()) < 0) return -1;
    for (ctf_id_t a : args)
      if (walk_ref(d, input, a) < 0) return -1;
    break;
  }
  // Structs and unions come here without their members being walked. This ends the cycle of a
  // struct that points to itself; the member types get emitted because ctf_dedup_emit starts a
  // walk for each recorded hash.
  default:
    break;
  }
  // Members may have led back here (through a stub) and emitted it already.
  if (d->targets[target].emitted.count(hash) != 0) return 0;
  return emit_type(d, gid, hash, target);
}

int emit_members(dedup_state *d) {
  ctf_debug_printf("Populating struct members.\n");
  // Mapping a member can walk further types and append more structs, so the size is read anew on
  // each pass. If an earlier call finished five structs, the next one starts at index 5.
  for (size_t i = d->members_done; i < d->struct_members.size(); i = ++d->members_done) {
    // The note is copied because struct_members may be reallocated while this struct is being
    // filled.
    member_note n = d->struct_members[i];
    uint32_t input = gid_input(n.gid);
    ctf_dict *fp = d->inputs[input];
    ctf_next_t *it = nullptr;
    const char *mname;
    ctf_id_t mtype;
    ssize_t off;
    while ((off = ctf_member_next(fp, gid_type(n.gid), &it, &mname, &mtype, 0)) >= 0) {
      ctf_id_t t = id_to_target(d, n.target, input, mtype);
      if (t == CTF_ERR || ctf_add_member_offset(n.target, n.id, mname != nullptr ? mname : "", t,
                                                 (unsigned long)off) < 0) {
        ctf_next_destroy(it);
        // When the mapping itself failed, the new type's error is already on the output. Only a
        // failure of the member builder has to be copied from the target.
        if (t != CTF_ERR) ctf_set_errno(d->output, ctf_errno(n.target));
        ctf_err_warn(d->output, 0, 0, "%s (%i): error emitting members for structure type %lx",
                     ctf_link_input_name(fp), int(input), gid_type(n.gid));
        return -1;
      }
      // This patches the last member, so it must follow directly after the member was added.
      keep_member_offset(n.target, n.id, uint64_t(off));
    }
    if (ctf_errno(fp) != ECTF_NEXT_END) {
      ctf_set_errno(d->output, ctf_errno(fp));
      ctf_err_warn(d->output, 0, 0, "iteration failure emitting structure members");
      return -1;
    }
    ctf_type_view tv;
    int kind = raw_kind(fp, gid_type(n.gid), &tv);
    // The size is restored after the loop because adding members may have changed it.
    if (kind >= 0) keep_input_size(n.target, n.id, kind, tv.size);
  }
  return 0;
}

} // namespace

// Closes the children that were not handed over and destroys the state. The inputs are still read
// here, so they must outlive it.
void ctf_dedup_free_state(ctf_dict *fp) {
  dedup_state *d = state_of(fp);
  if (d == nullptr) return;
  for (size_t i = 0; i < d->cd_output.size(); i++) {
    // The link is cleared only if it points at the child about to be closed. After a finished
    // emission the entry in cd_output is null, so a link to a delivered child remains.
    if (d->inputs[i]->ctf_link_in_out == d->cd_output[i]) d->inputs[i]->ctf_link_in_out = nullptr;
    ctf_dict_close(d->cd_output[i]);
  }
  // The object was built by placement new in malloc'd memory, so the destructor is called by hand
  // and the memory goes back through free.
  d->~dedup_state();
  free(d);
  fp->ctf_dedup_state = nullptr;
}

// Hashes all input types and decides which are conflicted, but emits nothing. On success the state
// stays attached to the output for ctf_dedup_emit and ctf_dedup_type_mapping. On a hashing failure
// the state is freed and *failed_input names the input; UINT32_MAX there means that no single
// input is to blame.
int ctf_dedup(ctf_dict *output, ctf_dict **inputs, uint32_t ninputs, const uint32_t *parents,
              bool cu_mapped, uint32_t *failed_input) {
  if (failed_input != nullptr) *failed_input = UINT32_MAX;
  ctf_dedup_free_state(output);
  // From malloc, so that running out fails with ENOMEM: operator new would
  // call the program's new handler, which may end the process instead.
  void *memory = malloc(sizeof(dedup_state));
  if (memory == nullptr) return ctf_set_errno(output, ENOMEM);
  auto *d = new (memory) dedup_state;
  output->ctf_dedup_state = d;
  d->output = output;
  d->cu_mapped = cu_mapped;
  // Sharing only duplicated types would need per-CU children, which a
  // CU-mapped output does not have.
  d->link_flags = output->ctf_link_flags & (cu_mapped ? ~uint32_t(ctf_link_share_duplicated) : ~0u);
  d->inputs.assign(inputs, inputs + ninputs);
  d->parents.assign(parents, parents + ninputs);
  d->cd_output.assign(ninputs, nullptr);
  for (uint32_t i = 0; i < ninputs; i++) {
    ctf_debug_printf("Input %i: %s\n", int(i), ctf_link_input_name(inputs[i]));
    // If the same dictionary is listed twice, the first number stays.
    d->input_nums.emplace(inputs[i], i);
  }
  ctf_debug_printf("Computing type hashes\n");
  for (uint32_t i = 0; i < ninputs; i++) {
    ctf_next_t *it = nullptr;
    ctf_id_t id;
    // The last argument asks for hidden types as well, because visible types may refer to them and
    // each needs a full hash.
    while ((id = ctf_type_next(inputs[i], &it, nullptr, 1)) != CTF_ERR) {
      if (hash_type(d, i, id, false) == nullptr) {
        ctf_next_destroy(it);
        ctf_dedup_free_state(output);
        if (failed_input != nullptr) *failed_input = i;
        return -1;
      }
    }
    if (ctf_errno(inputs[i]) != ECTF_NEXT_END) {
      ctf_set_errno(output, ctf_errno(inputs[i]));
      ctf_err_warn(output, 0, 0, "iteration failure computing type hashes");
      ctf_dedup_free_state(output);
      if (failed_input != nullptr) *failed_input = i;
      return -1;
    }
  }
  ctf_debug_printf("Detecting type name ambiguity\n");
  detect_ambiguity(d);
  // The ambiguity check comes first. Both steps only add to the conflicting set, so this one can't
  // make a conflicted type shared again.
  if (d->link_flags & ctf_link_share_duplicated) conflictify_unshared(d);
  return 0;
}

// Emits everything that ctf_dedup recorded and returns a calloc'd array with the shared output
// first and the children after it. On failure it returns null with *noutputs at 0, and children
// still in cd_output are closed with the state.
ctf_dict **ctf_dedup_emit(ctf_dict *output, uint32_t *noutputs) {
  dedup_state *d = state_of(output);
  *noutputs = 0;
  if (d == nullptr) {
    ctf_set_errno(output, ECTF_INTERNAL);
    return nullptr;
  }
  ctf_debug_printf("Triggering emission.\n");
  std::vector<std::pair<gid_t_, const char *>> order;
  order.reserve(d->output_mapping.size());
  for (auto &[hash, gids] : d->output_mapping) order.emplace_back(gids.front(), hash);
  // Hash table order is arbitrary, so the types are sorted to give the same IDs on each run. Types
  // first seen in a parent input come before those of child inputs, then the lower GID wins.
  std::sort(order.begin(), order.end(), [&](const auto &a, const auto &b) {
    bool ca = is_child_input(d, gid_input(a.first)), cb = is_child_input(d, gid_input(b.first));
    if (ca != cb) return !ca;
    return a.first < b.first;
  });
  for (auto &[first, hash] : order) {
    // For a shared hash one representative is enough. A conflicted one is walked for each of its
    // GIDs, so that each unit it came from gets it in its child.
    if (d->conflicting.count(hash) == 0) {
      if (walk_own(d, first) < 0) return nullptr;
    } else {
      for (gid_t_ g : d->output_mapping[hash])
        if (walk_own(d, g) < 0) return nullptr;
    }
  }
  if (emit_members(d) < 0) return nullptr;

  uint32_t n = 1;
  for (ctf_dict *c : d->cd_output) n += c != nullptr;
  auto **outputs = static_cast<ctf_dict **>(calloc(n, sizeof(ctf_dict *)));
  if (outputs == nullptr) {
    ctf_set_errno(output, ENOMEM);
    ctf_err_warn(output, 0, ENOMEM, "out of memory allocating link outputs array");
    return nullptr;
  }
  // The array holds its own reference to the output, as callers close its entries one by one, just
  // like the failure path below does.
  ctf_dict_ref(output);
  outputs[0] = output;
  uint32_t k = 1;
  for (ctf_dict *&c : d->cd_output)
    if (c != nullptr) {
      outputs[k++] = c;
      c = nullptr; // the outputs array owns it now
    }
  *noutputs = n;
  if (!ctf_assert(output, !d->cu_mapped || n == 1)) {
    for (uint32_t i = 0; i < n; i++)
      ctf_dict_close(outputs[i]);
    free(outputs);
    *noutputs = 0;
    return nullptr;
  }
  return outputs;
}

// Returns the ID that a source type got in fp or in its parent, 0 if it has none there, or CTF_ERR
// on failure. An ID found in the parent is valid from the child as well.
ctf_id_t ctf_dedup_type_mapping(ctf_dict *fp, ctf_dict *src_fp, ctf_id_t src_type) {
  ctf_dict *owner = fp;
  // A child carries no state of its own, so the state is taken from the shared output it is
  // attached to.
  if (state_of(owner) == nullptr && owner->ctf_parent_dict != nullptr) owner = owner->ctf_parent_dict;
  dedup_state *d = state_of(owner);
  if (d == nullptr) {
    ctf_set_errno(fp, ECTF_INTERNAL);
    ctf_err_warn(fp, 0, ECTF_INTERNAL,
                 "dict %p passed to ctf_dedup_type_mapping is not a deduplicated output",
                 static_cast<void *>(fp));
    return CTF_ERR;
  }
  if (src_type == 0) return 0;
  auto n = d->input_nums.find(src_fp);
  if (!ctf_assert(fp, n != d->input_nums.end())) return CTF_ERR;
  gid_t_ gid;
  if (!canonical_gid(d, n->second, src_type, &gid)) return 0;
  auto h = d->type_hashes.find(gid);
  if (h == d->type_hashes.end()) return 0;
  // The child is searched before its parent, so a unit's own copy is preferred to a shared one.
  for (ctf_dict *t : {fp, fp->ctf_parent_dict}) {
    if (t == nullptr) continue;
    auto ts = d->targets.find(t);
    if (ts == d->targets.end()) continue;
    if (auto e = ts->second.emitted.find(h->second); e != ts->second.emitted.end()) return e->second;
  }
  // A conflicted type of a parent input that a child input's variable or
  // symbol names, and that none of the child's types refer to: the unit's
  // child gets its own copy now.
  if (fp != owner && fp->ctf_parent_dict == owner && d->conflicting.count(h->second) != 0) {
    // The walk may have queued structs after the main pass was over, so their members are added at
    // once.
    if (walk(d, gid, fp) < 0 || emit_members(d) < 0) return CTF_ERR;
    if (auto e = d->targets[fp].emitted.find(h->second); e != d->targets[fp].emitted.end())
      return e->second;
  }
  return 0;
}
