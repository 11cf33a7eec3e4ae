/* The grammar of the linker command language (bison source).

   One grammar serves every form of the language; the start token that the
   scanner hands out first selects the form. Mid-rule actions switch the
   scanner between its states. Where such an action stands matters: the
   parser reads a token ahead only when the state it is in needs one to
   decide, so an action right after a token usually runs before the next
   token is read (and that token is read in the new state), while one after
   an optional part runs after the token that follows was already read. The
   places where a token read ahead in the wrong state has to be read again
   push it back (qklex_backup). */

%{
// Generated from qkgram.y: do not edit.
#include <cstdlib>
#include <cstring>

#include "linker/mri.h"
#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkemul.h"
#include "linker/qkentry.h"
#include "linker/qkexp.h"
#include "linker/qkfile.h"
#include "linker/qkgram.h"
#include "linker/qkinput.h"
#include "linker/qklex.h"
#include "linker/qkmisc.h"
#include "linker/qkvers.h"
#include "utility/checked_alloc.h"

#define YYSTYPE qk_semantic_value
#define YYSTYPE_IS_DECLARED 1
// The stack of values may grow (by copying) up to YYMAXDEPTH entries.
#define YYSTYPE_IS_TRIVIAL 1
// A parse that a fatal message cuts short leaves a grown stack behind;
// qkgram_reset frees it.
#define YYMALLOC parser_stack_alloc
#define YYFREE parser_stack_free

namespace {

// The parser stack's block on the heap, once it has outgrown the one on the
// machine stack.
void *parser_stack_block;

void *parser_stack_alloc(size_t size) {
  parser_stack_block = std::malloc(size);
  return parser_stack_block;
}

void parser_stack_free(void *block) {
  if (block == parser_stack_block) parser_stack_block = nullptr;
  std::free(block);
}

// The region a memory_spec is filling in.
lang_memory_region_type *region;
// Set while the section_pattern inside KEEP ( ... ) is parsed.
bool keep_sections;
// What the `type` of the output section being read said.
section_type sectype;
exp_node_type *sectype_value;
// The language of version patterns: set inside extern "LANG" { ... }.
const char *vers_current_lang;

// Drops the token read ahead when it is a name, so that it is read again in
// the state the grammar has just gone back to.
#define BACK_UP_NAME()                                                                           \
  do {                                                                                           \
    if (yychar == NAME) {                                                                        \
      qklex_backup();                                                                            \
      yychar = QKTOK_YYEMPTY;                                                                    \
    }                                                                                            \
  } while (0)

wildcard_pattern plain_spec(const char *name) {
  wildcard_pattern section_pattern{};
  section_pattern.name = name;
  section_pattern.sorted = sort_none;
  return section_pattern;
}

wildcard_pattern sorted_spec(wildcard_pattern section_pattern, sort_type sorted) {
  section_pattern.sorted = sorted;
  return section_pattern;
}

wildcard_pattern reversed_spec(wildcard_pattern section_pattern, sort_type sorted) {
  section_pattern.sorted = sorted;
  section_pattern.reversed = true;
  return section_pattern;
}

wildcard_list *new_section_spec(wildcard_list *previous, const wildcard_pattern &section_pattern) {
  auto *item = stat_alloc_record<wildcard_list>();
  item->next = previous;
  item->section_pattern = section_pattern;
  return item;
}

name_list *new_name(const char *name, name_list *next) {
  auto *item = stat_alloc_record<name_list>();
  item->next = next;
  item->name = name;
  return item;
}

lang_output_section_phdr_list *new_phdr_name(lang_output_section_phdr_list *next,
                                             const char *name) {
  auto *item = stat_alloc_record<lang_output_section_phdr_list>();
  item->next = next;
  item->name = name;
  item->used = false;
  return item;
}

section_flag_name *new_flag_name(section_flag_name *next, const char *text) {
  auto *item = stat_alloc_record<section_flag_name>();
  item->kind = text[0] == '!' ? 1 : 0;
  item->name = text[0] == '!' ? text + 1 : text;
  item->valid = false;
  item->next = next;
  return item;
}

flag_info *new_flag_info(section_flag_name *list) {
  auto *info = stat_alloc_record<flag_info>();
  info->only_with_flags = 0;
  info->not_with_flags = 0;
  info->flag_list = list;
  info->initialised = false;
  return info;
}

// A PHDRS type written as a bare PT_ name becomes its number.
exp_node_type *phdr_type_of(exp_node_type *type) {
  if (type->node_class != exp_name || type->node_code != NAME) return type;
  int64_t number = parser_phdr_type_by_name(type->u.name.name);
  if (number >= 0) return exp_new_integer(static_cast<zorv_vma>(number));
  info_stderr("%X%P:%pS: unknown phdr type `%s' (try integer literal)\n",
              static_cast<const exp_node_type *>(type), type->u.name.name);
  return exp_new_integer(0);
}

// One qualifier of a PHDRS entry: FILEHDR and PHDRS without a value, FLAGS
// with one.
qk_phdr_info phdr_qualifier(qk_phdr_info rest, const char *word, exp_node_type *value) {
  if (std::strcmp(word, "FILEHDR") == 0 && value == nullptr)
    rest.filehdr = true;
  else if (std::strcmp(word, "PHDRS") == 0 && value == nullptr)
    rest.phdrs = true;
  else if (std::strcmp(word, "FLAGS") == 0 && value != nullptr)
    rest.flags = value;
  else
    info_stderr("%X%P:%pS: PHDRS syntax error at `%s'\n", static_cast<const exp_node_type *>(value),
                word);
  return rest;
}

// Inner patterns of an extern block go in front of the ones before it.
elf_version_pattern *join_patterns(elf_version_pattern *inner, elf_version_pattern *previous) {
  if (inner == nullptr) return previous;
  elf_version_pattern *last = inner;
  while (last->next != nullptr)
    last = last->next;
  last->next = previous;
  return inner;
}

} // namespace
%}

%define api.token.prefix {QKTOK_}
%expect 0

%token <bigint> INT 258
%token <name> NAME 259
%token <name> LNAME 260
%token <token> PLUSEQ 261
%token <token> MINUSEQ 262
%token <token> MULTEQ 263
%token <token> DIVEQ 264
%token <token> LSHIFTEQ 265
%token <token> RSHIFTEQ 266
%token <token> ANDEQ 267
%token <token> OREQ 268
%token <token> XOREQ 269
%token <token> OROR 270
%token <token> ANDAND 271
%token <token> EQ 272
%token <token> NE 273
%token <token> LE 274
%token <token> GE 275
%token <token> LSHIFT 276
%token <token> RSHIFT 277
%token <token> UNARY 278
%token <token> END 279
%token <token> ALIGN_K 280
%token <token> BLOCK 281
%token <token> BIND 282
%token <token> QUAD 283
%token <token> SQUAD 284
%token <token> LONG 285
%token <token> SHORT 286
%token <token> BYTE 287
%token <token> ASCIZ 288
%token <token> SECTIONS 289
%token <token> PHDRS 290
%token <token> INSERT_K 291
%token <token> AFTER 292
%token <token> BEFORE 293
%token <token> LINKER_VERSION 294
%token <token> DATA_SEGMENT_ALIGN 295
%token <token> DATA_SEGMENT_RELRO_END 296
%token <token> DATA_SEGMENT_END 297
%token <token> SORT_BY_NAME 298
%token <token> SORT_BY_ALIGNMENT 299
%token <token> SORT_NONE 300
%token <token> SORT_BY_INIT_PRIORITY 301
%token <token> REVERSE 302
%token <token> SIZEOF_HEADERS 303
%token <token> OUTPUT_FORMAT 304
%token <token> FORCE_COMMON_ALLOCATION 305
%token <token> OUTPUT_ARCH 306
%token <token> INHIBIT_COMMON_ALLOCATION 307
%token <token> FORCE_GROUP_ALLOCATION 308
%token <token> SEGMENT_START 309
%token <token> INCLUDE 310
%token <token> MEMORY 311
%token <token> REGION_ALIAS 312
%token <token> QK_FEATURE 313
%token <token> NOLOAD 314
%token <token> DSECT 315
%token <token> COPY 316
%token <token> INFO 317
%token <token> OVERLAY 318
%token <token> READONLY 319
%token <token> TYPE 320
%token <token> DEFINED 321
%token <token> TARGET_K 322
%token <token> SEARCH_DIR 323
%token <token> MAP 324
%token <token> ENTRY 325
%token <token> NEXT 326
%token <token> SIZEOF 327
%token <token> ALIGNOF 328
%token <token> ADDR 329
%token <token> LOADADDR 330
%token <token> MAX_K 331
%token <token> MIN_K 332
%token <token> STARTUP 333
%token <token> HLL 334
%token <token> SYSLIB 335
%token <token> FLOAT 336
%token <token> NOFLOAT 337
%token <token> NOCROSSREFS 338
%token <token> NOCROSSREFS_TO 339
%token <token> ORIGIN 340
%token <token> FILL 341
%token <token> LENGTH 342
%token <token> CREATE_OBJECT_SYMBOLS 343
%token <token> INPUT 344
%token <token> GROUP 345
%token <token> OUTPUT 346
%token <token> CONSTRUCTORS 347
%token <token> ALIGNMOD 348
%token <token> AT 349
%token <token> SUBALIGN 350
%token <token> HIDDEN 351
%token <token> PROVIDE 352
%token <token> PROVIDE_HIDDEN 353
%token <token> AS_NEEDED 354
%token <token> CHIP 355
%token <token> LIST 356
%token <token> SECT 357
%token <token> ABSOLUTE 358
%token <token> LOAD 359
%token <token> NEWLINE 360
%token <token> ENDWORD 361
%token <token> ORDER 362
%token <token> NAMEWORD 363
%token <token> ASSERT_K 364
%token <token> LOG2CEIL 365
%token <token> FORMAT 366
%token <token> PUBLIC 367
%token <token> DEFSYMEND 368
%token <token> BASE 369
%token <token> ALIAS 370
%token <token> TRUNCATE 371
%token <token> REL 372
%token <token> INPUT_SCRIPT 373
%token <token> INPUT_MRI_SCRIPT 374
%token <token> INPUT_DEFSYM 375
%token <token> CASE 376
%token <token> EXTERN 377
%token <token> START 378
%token <name> VERS_TAG 379
%token <name> VERS_IDENTIFIER 380
%token <token> GLOBAL 381
%token <token> LOCAL 382
%token <token> VERSIONK 383
%token <token> INPUT_VERSION_SCRIPT 384
%token <token> INPUT_SECTION_ORDERING_SCRIPT 385
%token <token> KEEP 386
%token <token> ONLY_IF_RO 387
%token <token> ONLY_IF_RW 388
%token <token> SPECIAL 389
%token <token> INPUT_SECTION_FLAGS 390
%token <token> ALIGN_WITH_INPUT 391
%token <token> EXCLUDE_FILE 392
%token <token> CONSTANT 393
%token <token> INPUT_DYNAMIC_LIST 394

%type <etree> exp opt_exp_with_type mustbe_exp opt_at phdr_type phdr_val
%type <etree> opt_exp_without_type opt_subalign opt_align
%type <fill> fill_opt fill_exp
%type <name_list> exclude_name_list
%type <wildcard_list> section_name_list
%type <flag_info_list> sect_flag_list
%type <flag_info> sect_flags
%type <name> memspec_opt memspec_at_opt paren_script_name
%type <cname> wildcard_name
%type <wildcard> section_name_spec filename_spec wildcard_maybe_exclude wildcard_maybe_reverse
%type <token> sect_constraint opt_align_with_input opt_nocrossrefs
%type <token> assign_op atype length
%type <name> filename
%type <versyms> vers_defns
%type <versnode> vers_tag
%type <deflist> verdep
%type <section_phdr> phdr_opt
%type <phdr> phdr_qualifiers
%type <name_list> nocrossref_list
%type <etree> assignment

%right PLUSEQ MINUSEQ MULTEQ DIVEQ '=' LSHIFTEQ RSHIFTEQ ANDEQ OREQ XOREQ
%right '?' ':'
%left OROR
%left ANDAND
%left '|'
%left '^'
%left '&'
%left EQ NE
%left '<' '>' LE GE
%left LSHIFT RSHIFT
%left '+' '-'
%left '*' '/' '%'
%right UNARY

%start file

%%

file:
	  INPUT_SCRIPT script_file
	| INPUT_MRI_SCRIPT mri_script_file
	| INPUT_VERSION_SCRIPT version_script_file
	| INPUT_SECTION_ORDERING_SCRIPT section_ordering_script_file
	| INPUT_DYNAMIC_LIST dynamic_list_file
	| INPUT_DEFSYM defsym_expr
	;

filename:
	  NAME
	;

defsym_expr:
	  { qklex_enter_expression(); }
	  assignment
	  {
	    qklex_pop_state();
	    lang_add_assignment($2);
	  }
	;

/* MRI-style scripts: one command per line. */

mri_script_file:
	  {
	    qklex_enter_mri_script();
	    parser_push_error_context("MRI style script");
	  }
	  mri_script_lines
	  {
	    qklex_pop_state();
	    mri_build_statements();
	    parser_pop_error_context();
	  }
	;

mri_script_lines:
	  mri_script_lines mri_script_command NEWLINE
	| %empty
	;

mri_script_command:
	  CHIP exp
	| CHIP exp ',' exp
	| NAME
	  { info_stderr("%F%P: unrecognised keyword in MRI style script '%s'\n", $1); }
	| LIST
	  { config.map_filename = "-"; }
	| ORDER ordernamelist
	| ENDWORD
	| PUBLIC NAME '=' exp
	  { mri_public($2, $4); }
	| PUBLIC NAME ',' exp
	  { mri_public($2, $4); }
	| PUBLIC NAME exp
	  { mri_public($2, $3); }
	| FORMAT NAME
	  { mri_format($2); }
	| SECT NAME ',' exp
	  { mri_section($2, $4); }
	| SECT NAME exp
	  { mri_section($2, $3); }
	| SECT NAME '=' exp
	  { mri_section($2, $4); }
	| ALIGN_K NAME '=' exp
	  { mri_align($2, $4); }
	| ALIGN_K NAME ',' exp
	  { mri_align($2, $4); }
	| ALIGNMOD NAME '=' exp
	  { mri_alignmod($2, $4); }
	| ALIGNMOD NAME ',' exp
	  { mri_alignmod($2, $4); }
	| ABSOLUTE mri_abs_name_list
	| LOAD mri_load_name_list
	| NAMEWORD NAME
	  { mri_name($2); }
	| ALIAS NAME ',' NAME
	  { mri_alias($2, $4, 0); }
	| ALIAS NAME ',' INT
	  { mri_alias($2, nullptr, static_cast<int>($4.integer)); }
	| BASE exp
	  { mri_base($2); }
	| TRUNCATE INT
	  { mri_truncate(static_cast<unsigned int>($2.integer)); }
	| CASE casesymlist
	| EXTERN extern_name_list
	| INCLUDE filename
	  { qkfile_open_command_file($2); }
	  mri_script_lines END
	| START NAME
	  { lang_add_entry($2, false); }
	| %empty
	;

ordernamelist:
	  ordernamelist ',' NAME
	  { mri_order($3); }
	| ordernamelist NAME
	  { mri_order($2); }
	| %empty
	;

mri_load_name_list:
	  NAME
	  { mri_load($1); }
	| mri_load_name_list ',' NAME
	  { mri_load($3); }
	;

mri_abs_name_list:
	  NAME
	  { mri_absolute($1); }
	| mri_abs_name_list ',' NAME
	  { mri_absolute($3); }
	;

casesymlist:
	  %empty
	| NAME
	| casesymlist ',' NAME
	;

/* EXTERN in scripts and in MRI scripts. */
extern_name_list:
	  NAME
	  { lang_add_undefined($1, false); }
	| extern_name_list NAME
	  { lang_add_undefined($2, false); }
	| extern_name_list ',' NAME
	  { lang_add_undefined($3, false); }
	;

/* Linker scripts. */

script_file:
	  { qklex_enter_script(); }
	  ifile_list
	  { qklex_pop_state(); }
	;

ifile_list:
	  ifile_list ifile_p1
	| %empty
	;

ifile_p1:
	  memory
	| sections
	| phdrs
	| startup
	| high_level_library
	| low_level_library
	| floating_point_support
	| statement_anywhere
	| version
	| ';'
	| TARGET_K '(' NAME ')'
	  { lang_add_target($3); }
	| SEARCH_DIR '(' filename ')'
	  { qkfile_add_library_search_dir($3, false); }
	| OUTPUT '(' filename ')'
	  { lang_set_output_file_name($3, true); }
	| OUTPUT_FORMAT '(' NAME ')'
	  { lang_add_output_format($3, nullptr, nullptr, true); }
	| OUTPUT_FORMAT '(' NAME ',' NAME ',' NAME ')'
	  { lang_add_output_format($3, $5, $7, true); }
	| OUTPUT_ARCH '(' NAME ')'
	  { qkfile_set_output_arch($3, zorv_arch_unknown); }
	| FORCE_COMMON_ALLOCATION
	  { command_line.force_common_definition = true; }
	| FORCE_GROUP_ALLOCATION
	  { command_line.force_group_allocation = true; }
	| INHIBIT_COMMON_ALLOCATION
	  { link_info.inhibit_common_definition = 1; }
	| INPUT '(' input_list ')'
	| GROUP
	  { lang_enter_group(); }
	  '(' input_list ')'
	  { lang_leave_group(); }
	| MAP '(' filename ')'
	  { lang_add_map($3); }
	| INCLUDE filename
	  { qkfile_open_command_file($2); }
	  ifile_list END
	| NOCROSSREFS '(' nocrossref_list ')'
	  { lang_add_nocrossref($3); }
	| NOCROSSREFS_TO '(' nocrossref_list ')'
	  { lang_add_nocrossref_to($3); }
	| EXTERN '('
	  { qklex_enter_expression(); }
	  extern_name_list ')'
	  { qklex_pop_state(); }
	| INSERT_K AFTER NAME
	  { lang_add_insert($3, false); }
	| INSERT_K BEFORE NAME
	  { lang_add_insert($3, true); }
	| REGION_ALIAS '(' NAME ',' NAME ')'
	  { lang_memory_region_alias($3, $5); }
	| QK_FEATURE '(' NAME ')'
	  { lang_script_feature($3); }
	;

input_list:
	  { qklex_enter_input_list(); }
	  input_list1
	  { qklex_pop_state(); }
	;

input_list1:
	  NAME
	  { lang_add_input_file($1, lang_input_file_is_search_file_enum, nullptr); }
	| input_list1 ',' NAME
	  { lang_add_input_file($3, lang_input_file_is_search_file_enum, nullptr); }
	| input_list1 NAME
	  { lang_add_input_file($2, lang_input_file_is_search_file_enum, nullptr); }
	| LNAME
	  { lang_add_input_file($1, lang_input_file_is_l_enum, nullptr); }
	| input_list1 ',' LNAME
	  { lang_add_input_file($3, lang_input_file_is_l_enum, nullptr); }
	| input_list1 LNAME
	  { lang_add_input_file($2, lang_input_file_is_l_enum, nullptr); }
	| AS_NEEDED '('
	  {
	    $<integer>$ = input_flags.as_needed;
	    input_flags.as_needed = 1;
	  }
	  input_list1 ')'
	  { input_flags.as_needed = $<integer>3 != 0; }
	| input_list1 ',' AS_NEEDED '('
	  {
	    $<integer>$ = input_flags.as_needed;
	    input_flags.as_needed = 1;
	  }
	  input_list1 ')'
	  { input_flags.as_needed = $<integer>5 != 0; }
	| input_list1 AS_NEEDED '('
	  {
	    $<integer>$ = input_flags.as_needed;
	    input_flags.as_needed = 1;
	  }
	  input_list1 ')'
	  { input_flags.as_needed = $<integer>4 != 0; }
	;

sections:
	  SECTIONS '{' sec_or_group_p1 '}'
	;

sec_or_group_p1:
	  sec_or_group_p1 section
	| sec_or_group_p1 statement_anywhere
	| %empty
	;

statement_anywhere:
	  ENTRY '(' NAME ')'
	  { lang_add_entry($3, false); }
	| assignment separator
	  { lang_add_assignment($1); }
	| ASSERT_K
	  { qklex_enter_expression(); }
	  '(' exp ',' NAME ')'
	  {
	    qklex_pop_state();
	    lang_add_assignment(exp_new_assert($4, $6));
	  }
	;

/* Input-section specs inside output sections. */

wildcard_name:
	  NAME
	  { $$ = $1; }
	;

wildcard_maybe_exclude:
	  wildcard_name
	  { $$ = plain_spec($1); }
	| EXCLUDE_FILE '(' exclude_name_list ')' wildcard_name
	  {
	    $$ = plain_spec($5);
	    $$.exclude_name_list = $3;
	  }
	;

wildcard_maybe_reverse:
	  wildcard_maybe_exclude
	| REVERSE '(' wildcard_maybe_exclude ')'
	  { $$ = reversed_spec($3, sort_by_name); }
	;

filename_spec:
	  wildcard_maybe_reverse
	| SORT_BY_NAME '(' wildcard_maybe_reverse ')'
	  { $$ = sorted_spec($3, sort_by_name); }
	| SORT_NONE '(' wildcard_maybe_reverse ')'
	  {
	    $$ = sorted_spec($3, sort_keep_order);
	    $$.reversed = false;
	  }
	| REVERSE '(' SORT_BY_NAME '(' wildcard_maybe_reverse ')' ')'
	  { $$ = reversed_spec($5, sort_by_name); }
	;

section_name_spec:
	  wildcard_maybe_reverse
	| SORT_BY_NAME '(' wildcard_maybe_reverse ')'
	  { $$ = sorted_spec($3, sort_by_name); }
	| SORT_BY_ALIGNMENT '(' wildcard_maybe_reverse ')'
	  { $$ = sorted_spec($3, sort_by_alignment); }
	| SORT_NONE '(' wildcard_maybe_reverse ')'
	  { $$ = sorted_spec($3, sort_keep_order); }
	| SORT_BY_NAME '(' SORT_BY_ALIGNMENT '(' wildcard_maybe_reverse ')' ')'
	  { $$ = sorted_spec($5, sort_by_name_alignment); }
	| SORT_BY_NAME '(' SORT_BY_NAME '(' wildcard_maybe_reverse ')' ')'
	  { $$ = sorted_spec($5, sort_by_name); }
	| SORT_BY_ALIGNMENT '(' SORT_BY_NAME '(' wildcard_maybe_reverse ')' ')'
	  { $$ = sorted_spec($5, sort_by_alignment_name); }
	| SORT_BY_ALIGNMENT '(' SORT_BY_ALIGNMENT '(' wildcard_maybe_reverse ')' ')'
	  { $$ = sorted_spec($5, sort_by_alignment); }
	| SORT_BY_INIT_PRIORITY '(' wildcard_maybe_reverse ')'
	  { $$ = sorted_spec($3, sort_by_init_priority); }
	| REVERSE '(' SORT_BY_NAME '(' wildcard_maybe_reverse ')' ')'
	  { $$ = reversed_spec($5, sort_by_name); }
	| REVERSE '(' SORT_BY_INIT_PRIORITY '(' wildcard_maybe_reverse ')' ')'
	  { $$ = reversed_spec($5, sort_by_init_priority); }
	;

sect_flag_list:
	  NAME
	  { $$ = new_flag_name(nullptr, $1); }
	| sect_flag_list '&' NAME
	  { $$ = new_flag_name($1, $3); }
	;

sect_flags:
	  INPUT_SECTION_FLAGS '(' sect_flag_list ')'
	  { $$ = new_flag_info($3); }
	;

exclude_name_list:
	  exclude_name_list wildcard_name
	  { $$ = new_name($2, $1); }
	| wildcard_name
	  { $$ = new_name($1, nullptr); }
	;

section_name_list:
	  section_name_list opt_comma section_name_spec
	  { $$ = new_section_spec($1, $3); }
	| section_name_spec
	  { $$ = new_section_spec(nullptr, $1); }
	;

input_section_spec_no_keep:
	  NAME
	  {
	    wildcard_pattern file = plain_spec($1);
	    lang_add_wild(&file, nullptr, keep_sections);
	  }
	| sect_flags NAME
	  {
	    wildcard_pattern file = plain_spec($2);
	    file.section_flag_list = $1;
	    lang_add_wild(&file, nullptr, keep_sections);
	  }
	| '[' section_name_list ']'
	  { lang_add_wild(nullptr, $2, keep_sections); }
	| sect_flags '[' section_name_list ']'
	  {
	    wildcard_pattern file = plain_spec(nullptr);
	    file.section_flag_list = $1;
	    lang_add_wild(&file, $3, keep_sections);
	  }
	| filename_spec '(' section_name_list ')'
	  { lang_add_wild(&$1, $3, keep_sections); }
	| sect_flags filename_spec '(' section_name_list ')'
	  {
	    $2.section_flag_list = $1;
	    lang_add_wild(&$2, $4, keep_sections);
	  }
	;

input_section_spec:
	  input_section_spec_no_keep
	| KEEP '('
	  { keep_sections = true; }
	  input_section_spec_no_keep ')'
	  { keep_sections = false; }
	;

/* Statements inside an output section. */

statement:
	  ';'
	| assignment separator
	  { lang_add_assignment($1); }
	| CREATE_OBJECT_SYMBOLS
	  { lang_add_attribute(lang_object_symbols_statement_enum); }
	| CONSTRUCTORS
	  { lang_add_attribute(lang_constructors_statement_enum); }
	| SORT_BY_NAME '(' CONSTRUCTORS ')'
	  {
	    sort_constructors = true;
	    lang_add_attribute(lang_constructors_statement_enum);
	  }
	| input_section_spec
	| length '(' mustbe_exp ')'
	  { lang_add_data($1, $3); }
	| ASCIZ NAME
	  { lang_add_string($2); }
	| FILL '(' fill_exp ')'
	  { lang_add_fill($3); }
	| LINKER_VERSION
	  { lang_add_version_string(); }
	| ASSERT_K
	  { qklex_enter_expression(); }
	  '(' exp ',' NAME ')' separator
	  {
	    qklex_pop_state();
	    lang_add_assignment(exp_new_assert($4, $6));
	  }
	| INCLUDE filename
	  { qkfile_open_command_file($2); }
	  statement_list_opt END
	;

statement_list:
	  statement_list statement
	| statement
	;

statement_list_opt:
	  %empty
	| statement_list
	;

length:
	  QUAD
	  { $$ = $1; }
	| SQUAD
	  { $$ = $1; }
	| LONG
	  { $$ = $1; }
	| SHORT
	  { $$ = $1; }
	| BYTE
	  { $$ = $1; }
	;

fill_exp:
	  mustbe_exp
	  { $$ = exp_get_fill($1, nullptr, "fill value"); }
	;

fill_opt:
	  '=' fill_exp
	  { $$ = $2; }
	| %empty
	  { $$ = nullptr; }
	;

assign_op:
	  PLUSEQ
	  { $$ = '+'; }
	| MINUSEQ
	  { $$ = '-'; }
	| MULTEQ
	  { $$ = '*'; }
	| DIVEQ
	  { $$ = '/'; }
	| LSHIFTEQ
	  { $$ = LSHIFT; }
	| RSHIFTEQ
	  { $$ = RSHIFT; }
	| ANDEQ
	  { $$ = '&'; }
	| OREQ
	  { $$ = '|'; }
	| XOREQ
	  { $$ = '^'; }
	;

separator:
	  ';'
	| ','
	;

assignment:
	  NAME '=' mustbe_exp
	  { $$ = exp_new_assign($1, $3, false); }
	| NAME assign_op mustbe_exp
	  { $$ = exp_new_assign($1, exp_new_binary($2, exp_new_name(NAME, $1), $3), false); }
	| HIDDEN '(' NAME '=' mustbe_exp ')'
	  { $$ = exp_new_assign($3, $5, true); }
	| PROVIDE '(' NAME '=' mustbe_exp ')'
	  { $$ = exp_new_provide($3, $5, false); }
	| PROVIDE_HIDDEN '(' NAME '=' mustbe_exp ')'
	  { $$ = exp_new_provide($3, $5, true); }
	;

opt_comma:
	  ','
	| %empty
	;

/* MEMORY. */

memory:
	  MEMORY '{' memory_spec_list_opt '}'
	;

memory_spec_list_opt:
	  memory_spec_list
	| %empty
	;

memory_spec_list:
	  memory_spec_list opt_comma memory_spec
	| memory_spec
	;

memory_spec:
	  NAME
	  { region = lang_memory_region_lookup($1, true); }
	  attributes_opt ':' origin_spec opt_comma length_spec
	  {}
	| INCLUDE filename
	  { qkfile_open_command_file($2); }
	  memory_spec_list_opt END
	;

origin_spec:
	  ORIGIN '=' mustbe_exp
	  { region->origin_exp = $3; }
	;

length_spec:
	  LENGTH '=' mustbe_exp
	  {
	    BACK_UP_NAME();
	    region->length_exp = $3;
	  }
	;

attributes_opt:
	  %empty
	| '('
	  { qklex_enter_attributes(); }
	  attributes_list ')'
	  { qklex_pop_state(); }
	;

attributes_list:
	  attributes_string
	| attributes_list attributes_string
	;

attributes_string:
	  NAME
	  { lang_set_flags(region, $1, 0); }
	| '!' NAME
	  { lang_set_flags(region, $2, 1); }
	;

/* Commands kept for old scripts. */

startup:
	  STARTUP '(' filename ')'
	  { lang_startup($3); }
	;

high_level_library:
	  HLL '(' high_level_library_NAME_list ')'
	| HLL '(' ')'
	  { qkemul_hll(nullptr); }
	;

high_level_library_NAME_list:
	  high_level_library_NAME_list opt_comma filename
	  { qkemul_hll(nullptr); }
	| filename
	  { qkemul_hll(nullptr); }
	;

low_level_library:
	  SYSLIB '(' low_level_library_NAME_list ')'
	;

low_level_library_NAME_list:
	  low_level_library_NAME_list opt_comma filename
	  { qkemul_syslib(nullptr); }
	| %empty
	;

floating_point_support:
	  FLOAT
	  { lang_float(true); }
	| NOFLOAT
	  { lang_float(false); }
	;

nocrossref_list:
	  %empty
	  { $$ = nullptr; }
	| NAME nocrossref_list
	  { $$ = new_name($1, $2); }
	| NAME ',' nocrossref_list
	  { $$ = new_name($1, $3); }
	;

/* Expressions. */

paren_script_name:
	  { qklex_enter_script(); }
	  '(' NAME ')'
	  {
	    qklex_pop_state();
	    $$ = $3;
	  }
	;

mustbe_exp:
	  { qklex_enter_expression(); }
	  exp
	  {
	    qklex_pop_state();
	    $$ = $2;
	  }
	;

exp:
	  '-' exp %prec UNARY
	  { $$ = exp_new_unary('-', $2); }
	| '(' exp ')'
	  { $$ = $2; }
	| NEXT '(' exp ')' %prec UNARY
	  { $$ = exp_new_unary(NEXT, $3); }
	| '!' exp %prec UNARY
	  { $$ = exp_new_unary('!', $2); }
	| '+' exp %prec UNARY
	  { $$ = $2; }
	| '~' exp %prec UNARY
	  { $$ = exp_new_unary('~', $2); }
	| exp '*' exp
	  { $$ = exp_new_binary('*', $1, $3); }
	| exp '/' exp
	  { $$ = exp_new_binary('/', $1, $3); }
	| exp '%' exp
	  { $$ = exp_new_binary('%', $1, $3); }
	| exp '+' exp
	  { $$ = exp_new_binary('+', $1, $3); }
	| exp '-' exp
	  { $$ = exp_new_binary('-', $1, $3); }
	| exp LSHIFT exp
	  { $$ = exp_new_binary(LSHIFT, $1, $3); }
	| exp RSHIFT exp
	  { $$ = exp_new_binary(RSHIFT, $1, $3); }
	| exp EQ exp
	  { $$ = exp_new_binary(EQ, $1, $3); }
	| exp NE exp
	  { $$ = exp_new_binary(NE, $1, $3); }
	| exp LE exp
	  { $$ = exp_new_binary(LE, $1, $3); }
	| exp GE exp
	  { $$ = exp_new_binary(GE, $1, $3); }
	| exp '<' exp
	  { $$ = exp_new_binary('<', $1, $3); }
	| exp '>' exp
	  { $$ = exp_new_binary('>', $1, $3); }
	| exp '&' exp
	  { $$ = exp_new_binary('&', $1, $3); }
	| exp '^' exp
	  { $$ = exp_new_binary('^', $1, $3); }
	| exp '|' exp
	  { $$ = exp_new_binary('|', $1, $3); }
	| exp '?' exp ':' exp
	  { $$ = exp_new_trinary('?', $1, $3, $5); }
	| exp ANDAND exp
	  { $$ = exp_new_binary(ANDAND, $1, $3); }
	| exp OROR exp
	  { $$ = exp_new_binary(OROR, $1, $3); }
	| DEFINED '(' NAME ')'
	  { $$ = exp_new_name(DEFINED, $3); }
	| INT
	  { $$ = exp_new_big_integer($1.integer, $1.str); }
	| SIZEOF_HEADERS
	  { $$ = exp_new_name(SIZEOF_HEADERS, nullptr); }
	| ALIGNOF paren_script_name
	  { $$ = exp_new_name(ALIGNOF, $2); }
	| SIZEOF paren_script_name
	  { $$ = exp_new_name(SIZEOF, $2); }
	| ADDR paren_script_name
	  { $$ = exp_new_name(ADDR, $2); }
	| LOADADDR paren_script_name
	  { $$ = exp_new_name(LOADADDR, $2); }
	| CONSTANT '(' NAME ')'
	  { $$ = exp_new_name(CONSTANT, $3); }
	| ABSOLUTE '(' exp ')'
	  { $$ = exp_new_unary(ABSOLUTE, $3); }
	| ALIGN_K '(' exp ')'
	  { $$ = exp_new_unary(ALIGN_K, $3); }
	| ALIGN_K '(' exp ',' exp ')'
	  { $$ = exp_new_binary(ALIGN_K, $3, $5); }
	| DATA_SEGMENT_ALIGN '(' exp ',' exp ')'
	  { $$ = exp_new_binary(DATA_SEGMENT_ALIGN, $3, $5); }
	| DATA_SEGMENT_RELRO_END '(' exp ',' exp ')'
	  { $$ = exp_new_binary(DATA_SEGMENT_RELRO_END, $5, $3); }
	| DATA_SEGMENT_END '(' exp ')'
	  { $$ = exp_new_unary(DATA_SEGMENT_END, $3); }
	| SEGMENT_START
	  { qklex_enter_script(); }
	  '(' NAME
	  { qklex_pop_state(); }
	  ',' exp ')'
	  { $$ = exp_new_binary(SEGMENT_START, $7, exp_new_name(NAME, $4)); }
	| BLOCK '(' exp ')'
	  { $$ = exp_new_unary(ALIGN_K, $3); }
	| NAME
	  { $$ = exp_new_name(NAME, $1); }
	| MAX_K '(' exp ',' exp ')'
	  { $$ = exp_new_binary(MAX_K, $3, $5); }
	| MIN_K '(' exp ',' exp ')'
	  { $$ = exp_new_binary(MIN_K, $3, $5); }
	| ASSERT_K '(' exp ',' NAME ')'
	  { $$ = exp_new_assert($3, $5); }
	| ORIGIN paren_script_name
	  { $$ = exp_new_name(ORIGIN, $2); }
	| LENGTH paren_script_name
	  { $$ = exp_new_name(LENGTH, $2); }
	| LOG2CEIL '(' exp ')'
	  { $$ = exp_new_unary(LOG2CEIL, $3); }
	;

/* Output sections, overlays and section groups. */

memspec_at_opt:
	  AT '>' NAME
	  { $$ = $3; }
	| %empty
	  { $$ = nullptr; }
	;

opt_at:
	  AT '(' exp ')'
	  { $$ = $3; }
	| %empty
	  { $$ = nullptr; }
	;

opt_align:
	  ALIGN_K '(' exp ')'
	  { $$ = $3; }
	| %empty
	  { $$ = nullptr; }
	;

opt_align_with_input:
	  ALIGN_WITH_INPUT
	  { $$ = ALIGN_WITH_INPUT; }
	| %empty
	  { $$ = 0; }
	;

opt_subalign:
	  SUBALIGN '(' exp ')'
	  { $$ = $3; }
	| %empty
	  { $$ = nullptr; }
	;

sect_constraint:
	  ONLY_IF_RO
	  { $$ = ONLY_IF_RO; }
	| ONLY_IF_RW
	  { $$ = ONLY_IF_RW; }
	| SPECIAL
	  { $$ = SPECIAL; }
	| %empty
	  { $$ = 0; }
	;

section:
	  NAME
	  { qklex_enter_expression(); }
	  opt_exp_with_type opt_at opt_align opt_align_with_input opt_subalign sect_constraint
	  {
	    qklex_pop_state();
	    qklex_enter_wildcard();
	    lang_enter_output_section_statement($1, $3, sectype, sectype_value, $5, $7, $4, $8, $6);
	  }
	  '{' statement_list_opt '}'
	  { qklex_pop_state(); }
	  memspec_opt memspec_at_opt phdr_opt fill_opt
	  {
	    BACK_UP_NAME();
	    lang_leave_output_section_statement($17, $14, $16, $15);
	  }
	  opt_comma
	| OVERLAY
	  { qklex_enter_expression(); }
	  opt_exp_without_type opt_nocrossrefs opt_at opt_subalign
	  { qklex_pop_state(); }
	  '{'
	  { lang_enter_overlay($3, $6); }
	  overlay_section '}'
	  memspec_opt memspec_at_opt phdr_opt fill_opt
	  {
	    BACK_UP_NAME();
	    lang_leave_overlay($5, $4 != 0, $15, $12, $14, $13);
	  }
	  opt_comma
	| GROUP
	  { qklex_enter_expression(); }
	  opt_exp_with_type
	  {
	    qklex_pop_state();
	    lang_add_assignment(exp_new_assign(".", $3, false));
	  }
	  '{' sec_or_group_p1 '}'
	| INCLUDE filename
	  { qkfile_open_command_file($2); }
	  sec_or_group_p1 END
	;

type:
	  NOLOAD
	  { sectype = noload_section; }
	| DSECT
	  { sectype = noalloc_section; }
	| COPY
	  { sectype = noalloc_section; }
	| INFO
	  { sectype = noalloc_section; }
	| OVERLAY
	  { sectype = noalloc_section; }
	| READONLY '(' TYPE '=' exp ')'
	  {
	    sectype = typed_readonly_section;
	    sectype_value = $5;
	  }
	| READONLY
	  { sectype = readonly_section; }
	| TYPE '=' exp
	  {
	    sectype = type_section;
	    sectype_value = $3;
	  }
	;

atype:
	  '(' type ')'
	  { $$ = 0; }
	| %empty
	  {
	    sectype = normal_section;
	    $$ = 0;
	  }
	| '(' ')'
	  {
	    sectype = normal_section;
	    $$ = 0;
	  }
	;

opt_exp_with_type:
	  exp atype ':'
	  { $$ = $1; }
	| atype ':'
	  { $$ = nullptr; }
	| BIND '(' exp ')' atype ':'
	  { $$ = $3; }
	| BIND '(' exp ')' BLOCK '(' exp ')' atype ':'
	  { $$ = $3; }
	;

opt_exp_without_type:
	  exp ':'
	  { $$ = $1; }
	| ':'
	  { $$ = nullptr; }
	;

opt_nocrossrefs:
	  %empty
	  { $$ = 0; }
	| NOCROSSREFS
	  { $$ = 1; }
	;

memspec_opt:
	  '>' NAME
	  { $$ = $2; }
	| %empty
	  { $$ = const_cast<char *>("*default*"); }
	;

phdr_opt:
	  %empty
	  { $$ = nullptr; }
	| phdr_opt ':' NAME
	  { $$ = new_phdr_name($1, $3); }
	;

overlay_section:
	  %empty
	| overlay_section NAME
	  {
	    qklex_enter_wildcard();
	    lang_enter_overlay_section($2);
	  }
	  '{' statement_list_opt '}'
	  { qklex_pop_state(); }
	  phdr_opt fill_opt
	  {
	    BACK_UP_NAME();
	    lang_leave_overlay_section($9, $8);
	  }
	  opt_comma
	;

/* PHDRS. */

phdrs:
	  PHDRS '{' phdr_list '}'
	;

phdr_list:
	  %empty
	| phdr_list phdr
	;

phdr:
	  NAME
	  { qklex_enter_expression(); }
	  phdr_type phdr_qualifiers
	  { qklex_pop_state(); }
	  ';'
	  { lang_new_phdr($1, $3, $4.filehdr, $4.phdrs, $4.at, $4.flags); }
	;

phdr_type:
	  exp
	  { $$ = phdr_type_of($1); }
	;

phdr_qualifiers:
	  %empty
	  { $$ = qk_phdr_info{}; }
	| NAME phdr_val phdr_qualifiers
	  { $$ = phdr_qualifier($3, $1, $2); }
	| AT '(' exp ')' phdr_qualifiers
	  {
	    $$ = $5;
	    $$.at = $3;
	  }
	;

phdr_val:
	  %empty
	  { $$ = nullptr; }
	| '(' exp ')'
	  { $$ = $2; }
	;

/* Dynamic lists. */

dynamic_list_file:
	  {
	    qklex_enter_version_script();
	    parser_push_error_context("dynamic list");
	  }
	  dynamic_list_nodes
	  {
	    qklex_pop_state();
	    parser_pop_error_context();
	  }
	;

dynamic_list_nodes:
	  dynamic_list_node
	| dynamic_list_nodes dynamic_list_node
	;

dynamic_list_node:
	  '{' dynamic_list_tag '}' ';'
	;

dynamic_list_tag:
	  vers_defns ';'
	  { lang_append_dynamic_list(current_dynamic_list_p, $1); }
	;

/* Version scripts, and VERSION in a linker script. */

version_script_file:
	  {
	    qklex_enter_version_script();
	    parser_push_error_context("VERSION script");
	  }
	  vers_nodes
	  {
	    qklex_pop_state();
	    parser_pop_error_context();
	  }
	;

version:
	  { qklex_enter_version_file(); }
	  VERSIONK '{' vers_nodes '}'
	  { qklex_pop_state(); }
	;

vers_nodes:
	  vers_node
	| vers_nodes vers_node
	;

vers_node:
	  '{' vers_tag '}' ';'
	  { lang_register_vers_node(nullptr, $2, nullptr); }
	| VERS_TAG '{' vers_tag '}' ';'
	  { lang_register_vers_node($1, $3, nullptr); }
	| VERS_TAG '{' vers_tag '}' verdep ';'
	  { lang_register_vers_node($1, $3, $5); }
	;

verdep:
	  VERS_TAG
	  { $$ = lang_add_vers_depend(nullptr, $1); }
	| verdep VERS_TAG
	  { $$ = lang_add_vers_depend($1, $2); }
	;

vers_tag:
	  %empty
	  { $$ = lang_new_vers_node(nullptr, nullptr); }
	| vers_defns ';'
	  { $$ = lang_new_vers_node($1, nullptr); }
	| GLOBAL ':' vers_defns ';'
	  { $$ = lang_new_vers_node($3, nullptr); }
	| LOCAL ':' vers_defns ';'
	  { $$ = lang_new_vers_node(nullptr, $3); }
	| GLOBAL ':' vers_defns ';' LOCAL ':' vers_defns ';'
	  { $$ = lang_new_vers_node($3, $7); }
	;

vers_defns:
	  VERS_IDENTIFIER
	  { $$ = lang_new_vers_pattern(nullptr, $1, vers_current_lang, false); }
	| NAME
	  { $$ = lang_new_vers_pattern(nullptr, $1, vers_current_lang, true); }
	| vers_defns ';' VERS_IDENTIFIER
	  { $$ = lang_new_vers_pattern($1, $3, vers_current_lang, false); }
	| vers_defns ';' NAME
	  { $$ = lang_new_vers_pattern($1, $3, vers_current_lang, true); }
	| vers_defns ';' EXTERN NAME '{'
	  {
	    $<cname>$ = vers_current_lang;
	    vers_current_lang = $4;
	  }
	  vers_defns opt_semicolon '}'
	  {
	    $$ = join_patterns($7, $1);
	    vers_current_lang = $<cname>6;
	  }
	| EXTERN NAME '{'
	  {
	    $<cname>$ = vers_current_lang;
	    vers_current_lang = $2;
	  }
	  vers_defns opt_semicolon '}'
	  {
	    $$ = $5;
	    vers_current_lang = $<cname>4;
	  }
	| GLOBAL
	  { $$ = lang_new_vers_pattern(nullptr, "global", vers_current_lang, false); }
	| vers_defns ';' GLOBAL
	  { $$ = lang_new_vers_pattern($1, "global", vers_current_lang, false); }
	| LOCAL
	  { $$ = lang_new_vers_pattern(nullptr, "local", vers_current_lang, false); }
	| vers_defns ';' LOCAL
	  { $$ = lang_new_vers_pattern($1, "local", vers_current_lang, false); }
	| EXTERN
	  { $$ = lang_new_vers_pattern(nullptr, "extern", vers_current_lang, false); }
	| vers_defns ';' EXTERN
	  { $$ = lang_new_vers_pattern($1, "extern", vers_current_lang, false); }
	;

opt_semicolon:
	  %empty
	| ';'
	;

/* Section-ordering files. */

section_ordering_script_file:
	  {
	    qklex_enter_script();
	    parser_push_error_context("section-ordering-file script");
	  }
	  section_ordering_list
	  {
	    qklex_pop_state();
	    parser_pop_error_context();
	  }
	;

section_ordering_list:
	  section_ordering_list section_order
	| section_ordering_list statement_anywhere
	| %empty
	;

section_order:
	  NAME ':'
	  {
	    qklex_enter_wildcard();
	    lang_enter_output_section_statement($1, nullptr, normal_section, nullptr, nullptr, nullptr,
	                                        nullptr, 0, 0);
	  }
	  '{' statement_list_opt '}'
	  {
	    qklex_pop_state();
	    lang_leave_output_section_statement(nullptr, nullptr, nullptr, nullptr);
	  }
	  opt_comma
	;

%%

// The grammar's token numbers are the ones the rest of the front end uses.
static_assert(static_cast<int>(QKTOK_INT) == INT);
static_assert(static_cast<int>(QKTOK_NAME) == NAME);
static_assert(static_cast<int>(QKTOK_LNAME) == LNAME);
static_assert(static_cast<int>(QKTOK_PLUSEQ) == PLUSEQ);
static_assert(static_cast<int>(QKTOK_MINUSEQ) == MINUSEQ);
static_assert(static_cast<int>(QKTOK_MULTEQ) == MULTEQ);
static_assert(static_cast<int>(QKTOK_DIVEQ) == DIVEQ);
static_assert(static_cast<int>(QKTOK_LSHIFTEQ) == LSHIFTEQ);
static_assert(static_cast<int>(QKTOK_RSHIFTEQ) == RSHIFTEQ);
static_assert(static_cast<int>(QKTOK_ANDEQ) == ANDEQ);
static_assert(static_cast<int>(QKTOK_OREQ) == OREQ);
static_assert(static_cast<int>(QKTOK_XOREQ) == XOREQ);
static_assert(static_cast<int>(QKTOK_OROR) == OROR);
static_assert(static_cast<int>(QKTOK_ANDAND) == ANDAND);
static_assert(static_cast<int>(QKTOK_EQ) == EQ);
static_assert(static_cast<int>(QKTOK_NE) == NE);
static_assert(static_cast<int>(QKTOK_LE) == LE);
static_assert(static_cast<int>(QKTOK_GE) == GE);
static_assert(static_cast<int>(QKTOK_LSHIFT) == LSHIFT);
static_assert(static_cast<int>(QKTOK_RSHIFT) == RSHIFT);
static_assert(static_cast<int>(QKTOK_UNARY) == UNARY);
static_assert(static_cast<int>(QKTOK_END) == END);
static_assert(static_cast<int>(QKTOK_ALIGN_K) == ALIGN_K);
static_assert(static_cast<int>(QKTOK_BLOCK) == BLOCK);
static_assert(static_cast<int>(QKTOK_BIND) == BIND);
static_assert(static_cast<int>(QKTOK_QUAD) == QUAD);
static_assert(static_cast<int>(QKTOK_SQUAD) == SQUAD);
static_assert(static_cast<int>(QKTOK_LONG) == LONG);
static_assert(static_cast<int>(QKTOK_SHORT) == SHORT);
static_assert(static_cast<int>(QKTOK_BYTE) == BYTE);
static_assert(static_cast<int>(QKTOK_ASCIZ) == ASCIZ);
static_assert(static_cast<int>(QKTOK_SECTIONS) == SECTIONS);
static_assert(static_cast<int>(QKTOK_PHDRS) == PHDRS);
static_assert(static_cast<int>(QKTOK_INSERT_K) == INSERT_K);
static_assert(static_cast<int>(QKTOK_AFTER) == AFTER);
static_assert(static_cast<int>(QKTOK_BEFORE) == BEFORE);
static_assert(static_cast<int>(QKTOK_LINKER_VERSION) == LINKER_VERSION);
static_assert(static_cast<int>(QKTOK_DATA_SEGMENT_ALIGN) == DATA_SEGMENT_ALIGN);
static_assert(static_cast<int>(QKTOK_DATA_SEGMENT_RELRO_END) == DATA_SEGMENT_RELRO_END);
static_assert(static_cast<int>(QKTOK_DATA_SEGMENT_END) == DATA_SEGMENT_END);
static_assert(static_cast<int>(QKTOK_SORT_BY_NAME) == SORT_BY_NAME);
static_assert(static_cast<int>(QKTOK_SORT_BY_ALIGNMENT) == SORT_BY_ALIGNMENT);
static_assert(static_cast<int>(QKTOK_SORT_NONE) == SORT_NONE);
static_assert(static_cast<int>(QKTOK_SORT_BY_INIT_PRIORITY) == SORT_BY_INIT_PRIORITY);
static_assert(static_cast<int>(QKTOK_REVERSE) == REVERSE);
static_assert(static_cast<int>(QKTOK_SIZEOF_HEADERS) == SIZEOF_HEADERS);
static_assert(static_cast<int>(QKTOK_OUTPUT_FORMAT) == OUTPUT_FORMAT);
static_assert(static_cast<int>(QKTOK_FORCE_COMMON_ALLOCATION) == FORCE_COMMON_ALLOCATION);
static_assert(static_cast<int>(QKTOK_OUTPUT_ARCH) == OUTPUT_ARCH);
static_assert(static_cast<int>(QKTOK_INHIBIT_COMMON_ALLOCATION) == INHIBIT_COMMON_ALLOCATION);
static_assert(static_cast<int>(QKTOK_FORCE_GROUP_ALLOCATION) == FORCE_GROUP_ALLOCATION);
static_assert(static_cast<int>(QKTOK_SEGMENT_START) == SEGMENT_START);
static_assert(static_cast<int>(QKTOK_INCLUDE) == INCLUDE);
static_assert(static_cast<int>(QKTOK_MEMORY) == MEMORY);
static_assert(static_cast<int>(QKTOK_REGION_ALIAS) == REGION_ALIAS);
static_assert(static_cast<int>(QKTOK_QK_FEATURE) == QK_FEATURE);
static_assert(static_cast<int>(QKTOK_NOLOAD) == NOLOAD);
static_assert(static_cast<int>(QKTOK_DSECT) == DSECT);
static_assert(static_cast<int>(QKTOK_COPY) == COPY);
static_assert(static_cast<int>(QKTOK_INFO) == INFO);
static_assert(static_cast<int>(QKTOK_OVERLAY) == OVERLAY);
static_assert(static_cast<int>(QKTOK_READONLY) == READONLY);
static_assert(static_cast<int>(QKTOK_TYPE) == TYPE);
static_assert(static_cast<int>(QKTOK_DEFINED) == DEFINED);
static_assert(static_cast<int>(QKTOK_TARGET_K) == TARGET_K);
static_assert(static_cast<int>(QKTOK_SEARCH_DIR) == SEARCH_DIR);
static_assert(static_cast<int>(QKTOK_MAP) == MAP);
static_assert(static_cast<int>(QKTOK_ENTRY) == ENTRY);
static_assert(static_cast<int>(QKTOK_NEXT) == NEXT);
static_assert(static_cast<int>(QKTOK_SIZEOF) == SIZEOF);
static_assert(static_cast<int>(QKTOK_ALIGNOF) == ALIGNOF);
static_assert(static_cast<int>(QKTOK_ADDR) == ADDR);
static_assert(static_cast<int>(QKTOK_LOADADDR) == LOADADDR);
static_assert(static_cast<int>(QKTOK_MAX_K) == MAX_K);
static_assert(static_cast<int>(QKTOK_MIN_K) == MIN_K);
static_assert(static_cast<int>(QKTOK_STARTUP) == STARTUP);
static_assert(static_cast<int>(QKTOK_HLL) == HLL);
static_assert(static_cast<int>(QKTOK_SYSLIB) == SYSLIB);
static_assert(static_cast<int>(QKTOK_FLOAT) == FLOAT);
static_assert(static_cast<int>(QKTOK_NOFLOAT) == NOFLOAT);
static_assert(static_cast<int>(QKTOK_NOCROSSREFS) == NOCROSSREFS);
static_assert(static_cast<int>(QKTOK_NOCROSSREFS_TO) == NOCROSSREFS_TO);
static_assert(static_cast<int>(QKTOK_ORIGIN) == ORIGIN);
static_assert(static_cast<int>(QKTOK_FILL) == FILL);
static_assert(static_cast<int>(QKTOK_LENGTH) == LENGTH);
static_assert(static_cast<int>(QKTOK_CREATE_OBJECT_SYMBOLS) == CREATE_OBJECT_SYMBOLS);
static_assert(static_cast<int>(QKTOK_INPUT) == INPUT);
static_assert(static_cast<int>(QKTOK_GROUP) == GROUP);
static_assert(static_cast<int>(QKTOK_OUTPUT) == OUTPUT);
static_assert(static_cast<int>(QKTOK_CONSTRUCTORS) == CONSTRUCTORS);
static_assert(static_cast<int>(QKTOK_ALIGNMOD) == ALIGNMOD);
static_assert(static_cast<int>(QKTOK_AT) == AT);
static_assert(static_cast<int>(QKTOK_SUBALIGN) == SUBALIGN);
static_assert(static_cast<int>(QKTOK_HIDDEN) == HIDDEN);
static_assert(static_cast<int>(QKTOK_PROVIDE) == PROVIDE);
static_assert(static_cast<int>(QKTOK_PROVIDE_HIDDEN) == PROVIDE_HIDDEN);
static_assert(static_cast<int>(QKTOK_AS_NEEDED) == AS_NEEDED);
static_assert(static_cast<int>(QKTOK_CHIP) == CHIP);
static_assert(static_cast<int>(QKTOK_LIST) == LIST);
static_assert(static_cast<int>(QKTOK_SECT) == SECT);
static_assert(static_cast<int>(QKTOK_ABSOLUTE) == ABSOLUTE);
static_assert(static_cast<int>(QKTOK_LOAD) == LOAD);
static_assert(static_cast<int>(QKTOK_NEWLINE) == NEWLINE);
static_assert(static_cast<int>(QKTOK_ENDWORD) == ENDWORD);
static_assert(static_cast<int>(QKTOK_ORDER) == ORDER);
static_assert(static_cast<int>(QKTOK_NAMEWORD) == NAMEWORD);
static_assert(static_cast<int>(QKTOK_ASSERT_K) == ASSERT_K);
static_assert(static_cast<int>(QKTOK_LOG2CEIL) == LOG2CEIL);
static_assert(static_cast<int>(QKTOK_FORMAT) == FORMAT);
static_assert(static_cast<int>(QKTOK_PUBLIC) == PUBLIC);
static_assert(static_cast<int>(QKTOK_DEFSYMEND) == DEFSYMEND);
static_assert(static_cast<int>(QKTOK_BASE) == BASE);
static_assert(static_cast<int>(QKTOK_ALIAS) == ALIAS);
static_assert(static_cast<int>(QKTOK_TRUNCATE) == TRUNCATE);
static_assert(static_cast<int>(QKTOK_REL) == REL);
static_assert(static_cast<int>(QKTOK_INPUT_SCRIPT) == INPUT_SCRIPT);
static_assert(static_cast<int>(QKTOK_INPUT_MRI_SCRIPT) == INPUT_MRI_SCRIPT);
static_assert(static_cast<int>(QKTOK_INPUT_DEFSYM) == INPUT_DEFSYM);
static_assert(static_cast<int>(QKTOK_CASE) == CASE);
static_assert(static_cast<int>(QKTOK_EXTERN) == EXTERN);
static_assert(static_cast<int>(QKTOK_START) == START);
static_assert(static_cast<int>(QKTOK_VERS_TAG) == VERS_TAG);
static_assert(static_cast<int>(QKTOK_VERS_IDENTIFIER) == VERS_IDENTIFIER);
static_assert(static_cast<int>(QKTOK_GLOBAL) == GLOBAL);
static_assert(static_cast<int>(QKTOK_LOCAL) == LOCAL);
static_assert(static_cast<int>(QKTOK_VERSIONK) == VERSIONK);
static_assert(static_cast<int>(QKTOK_INPUT_VERSION_SCRIPT) == INPUT_VERSION_SCRIPT);
static_assert(static_cast<int>(QKTOK_INPUT_SECTION_ORDERING_SCRIPT) == INPUT_SECTION_ORDERING_SCRIPT);
static_assert(static_cast<int>(QKTOK_KEEP) == KEEP);
static_assert(static_cast<int>(QKTOK_ONLY_IF_RO) == ONLY_IF_RO);
static_assert(static_cast<int>(QKTOK_ONLY_IF_RW) == ONLY_IF_RW);
static_assert(static_cast<int>(QKTOK_SPECIAL) == SPECIAL);
static_assert(static_cast<int>(QKTOK_INPUT_SECTION_FLAGS) == INPUT_SECTION_FLAGS);
static_assert(static_cast<int>(QKTOK_ALIGN_WITH_INPUT) == ALIGN_WITH_INPUT);
static_assert(static_cast<int>(QKTOK_EXCLUDE_FILE) == EXCLUDE_FILE);
static_assert(static_cast<int>(QKTOK_CONSTANT) == CONSTANT);
static_assert(static_cast<int>(QKTOK_INPUT_DYNAMIC_LIST) == INPUT_DYNAMIC_LIST);

void qkgram_reset() {
  std::free(parser_stack_block);
  parser_stack_block = nullptr;
  region = nullptr;
  keep_sections = false;
  sectype = normal_section;
  sectype_value = nullptr;
  vers_current_lang = nullptr;
  parser_clear_error_contexts();
}
